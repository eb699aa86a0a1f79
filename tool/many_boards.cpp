// A command on several boards at once, and the station: choosing the
// boards, checking the inputs once, one thread per board running the
// command as it runs on one board, their lines on the screen, the summary
// and the exit status.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
// Screen calls isatty by one name on both platforms; on Windows the function in <io.h> has a
// leading underscore.
#define isatty _isatty
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "many.h"
#include "orvane.h"
#include "stop_signals.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// How often a terminal's lines are redrawn.
const int kTickMs = 100;

bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

// Either placeholder counts as telling boards apart here. Whether the expanded names really differ
// is settled later, in run_on_boards(), by comparing them.
bool has_placeholder(const std::string &pattern) {
  return contains(pattern, "{port}") || contains(pattern, "{serial}");
}

// A serial number comes from the board: in a file name only what cannot
// name another directory or confuse a shell.
std::string file_safe(const char *text) {
  std::string safe;
  // Works byte by byte, so a character of several bytes becomes as many underscores. "A/1 b" gives
  // "A_1_b", which means two different serials can end up as the same text.
  for (; *text != '\0'; ++text) {
    char c = *text;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    safe += plain ? c : '_';
  }
  // Both names pass the test above, being made of dots alone, yet they name directories.
  return safe == "." || safe == ".." ? std::string("_") : safe;
}

// The fallback "bus:address" contains a colon, so callers that build a file name pass the result
// through file_safe(), which turns "3:7" into "3_7".
std::string port_of(const OrvaneBoard &board) {
  return board.port_path[0] != '\0'
             ? std::string(board.port_path)
             : std::to_string(board.bus) + ":" + std::to_string(board.address);
}

void replace_all(std::string &text, const std::string &from,
                 const std::string &to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A file name for one board; status 2 for {serial} on a board without one.
std::string expand(const std::string &pattern, const OrvaneBoard &board,
                   const char *what) {
  std::string name = pattern;
  // {serial} is handled before {port}. This cannot create a false {port}, because file_safe()
  // leaves no braces in the serial.
  if (contains(name, "{serial}")) {
    if (board.serial[0] == '\0')
      fail(kBadInput, std::string("the board in port ") + port_of(board) +
                          " has no serial number for {serial} in the " + what +
                          " '" + pattern + "'; use {port}");
    replace_all(name, "{serial}", file_safe(board.serial));
  }
  replace_all(name, "{port}", file_safe(port_of(board).c_str()));
  return name;
}

// The serial is cleaned here too, so control characters sent by a board cannot disturb the
// terminal lines that carry this label.
std::string label_of(const OrvaneBoard &board) {
  std::string label = port_of(board);
  if (board.serial[0] != '\0')
    label += " (" + file_safe(board.serial) + ")";
  return label;
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // strftime has no field for milliseconds, so they are taken as the remainder of the whole count
  // and appended: 1500042 ms leaves 42, written ".042".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    when.time_since_epoch())
                    .count() %
                1000;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
  char full[48];
  std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
  return full;
}

std::string rate_text(double bytes_per_second) {
  return size_text(static_cast<uint64_t>(bytes_per_second)) + "/s";
}

std::string time_text(double seconds) {
  // Rounds to the nearest second before splitting, so 89.6 becomes 90 and prints as "1:30".
  // Minutes are not split into hours: 3600 seconds print as "60:00".
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

} // namespace

// True also when the same board is named twice; chosen_boards() then drops the duplicate, and the
// command goes through the layer with one board.
bool several_boards(const std::vector<std::string> &devices) {
  return devices.size() > 1 ||
         std::find(devices.begin(), devices.end(), "all") != devices.end();
}

// ---- one board's run

class Layer;

// A board's command on its thread, and what the layer knows of it. The
// layer's lock guards everything here but what the thread alone touches.
class Run : public BoardRun {
public:
  Run(Layer &layer, const OrvaneBoard &board) : layer_(layer) {
    // The label is built once, before the thread exists, so every later line about this board
    // carries the same name even if the board is unplugged.
    chosen = board;
    label = label_of(board);
    started = Clock::now();
    started_at = std::chrono::system_clock::now();
  }

  void said(const std::string &line) override;
  void noted(const std::string &line) override;
  void result(const Json &document) override;
  void library_line(int stream, const std::string &text) override;
  void progress(const std::string &phase, uint64_t done,
                uint64_t total) override;
  void firmware(int version) override;
  void sha256(const std::string &digest) override;
  void partial_file(const std::string &path, bool add) override;
  int stopping(std::string *why) const override;

  std::string label;
  std::thread thread;
  // Set once, by end() or by stop_at_once(), together with status and ended_at. A run that has
  // ended but is not yet reported still counts as in progress.
  bool ended = false;
  bool reported = false; // its result line and log line are out
  // Stays -1 until the run ends, so it has meaning only when `ended` is true.
  int status = -1;
  bool stopped = false; // ended by a stop request or the layer's failure
  std::string phase;
  uint64_t done = 0;
  uint64_t total = 0;
  // Restarted at each change of phase, so the rate and the time left describe the current phase
  // alone.
  Clock::time_point phase_started;
  std::vector<std::string> lines; // what the command said
  Json document;
  bool has_document = false;
  std::string message; // why it failed
  // This and the digest stay JSON null until the command reports them, and the station's log then
  // shows null.
  Json firmware_version;
  Json digest;
  // Files the command has announced as unfinished. stop_at_once() deletes them, since the
  // command's own thread gets no chance to.
  std::set<std::string> partial;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point ended_at;
  Clock::time_point started;
  // The status stopping() last gave, which the command ends with when it
  // stops as asked.
  mutable std::atomic<int> asked{0};

  bool ok() const { return ended && status == kOk; }
  // The order matters: a verify that found a difference is "different" even if a stop was asked
  // for meanwhile, and `stopped` only separates the remaining failures.
  const char *outcome() const {
    if (status == kOk)
      return "ok";
    if (status == kDifferent)
      return "different";
    return stopped ? "stopped" : "failed";
  }
  std::string result_line() const {
    if (status == kOk) {
      std::string text;
      // Several lines from one command are joined into one, "a" and "b" giving "label: a; b",
      // because each board has a single line on the screen.
      for (const std::string &line : lines)
        text += (text.empty() ? "" : "; ") + line;
      return label + ": " + (text.empty() ? std::string("done") : text);
    }
    const char *outcome = status == kDifferent ? "DIFFERENT: "
                          : stopped            ? "STOPPED: "
                                               : "FAILED: ";
    return label + ": " + outcome + message;
  }
  std::string progress_line(int width) const {
    std::string line = label + "  " + (phase.empty() ? "starting" : phase);
    if (total > 0) {
      // Capped at 1 so that a count beyond the total cannot make `bar - filled` negative, which as
      // a string length would be enormous.
      double fraction = std::min(1.0, static_cast<double>(done) / total);
      const int bar = 20;
      // Adding 0.5 rounds to the nearest cell: 300 of 1000 bytes is 0.3 * 20 + 0.5 = 6.5, so 6
      // cells are filled and the text says 30.0%.
      int filled = static_cast<int>(fraction * bar + 0.5);
      char numbers[16];
      std::snprintf(numbers, sizeof numbers, " %5.1f%%", 100.0 * fraction);
      line += "  [" + std::string(filled, '#') +
              std::string(bar - filled, '.') + "]" + numbers;
      double seconds =
          std::chrono::duration<double>(Clock::now() - phase_started).count();
      // The first fifth of a second gives too little to measure a rate by. Requiring done > 0 also
      // keeps the rate above zero, as the time left is divided by it.
      if (seconds > 0.2 && done > 0) {
        double rate = done / seconds;
        line += "  " + rate_text(rate);
        // Both counts are unsigned, so the subtraction is made only when it cannot wrap around.
        if (done < total)
          line += "  " + time_text((total - done) / rate) + " left";
      }
    }
    // One column stays free. A line that wrapped would take two rows on the terminal, and the
    // cursor would then move up too few rows at the next redraw.
    if (static_cast<int>(line.size()) >= width)
      line.resize(static_cast<std::size_t>(width - 1));
    return line;
  }

private:
  Layer &layer_;
};

// ---- the screen

// Called with the layer's lock held, from any board's thread or the
// layer's: one whole line at a time, so that no board's line tears
// another's.
class Screen {
public:
  // live_ decides the whole style of output: with it, lines are redrawn in place; without it,
  // phases and results are printed once as plain lines. --quiet turns it off even on a terminal.
  Screen(const Options &options, bool station)
      : options_(options), station_(station),
        live_(!options.quiet && terminal()) {
    stdout_terminal_ = isatty(1) != 0;
  }

  bool live() const { return live_; }

  // On a live terminal draw() shows the phase, so it is printed only when standard error is, say,
  // a file or a pipe: one line per phase, without percentages.
  void phase_changed(const Run &run) {
    if (live_ || options_.quiet)
      return;
    std::fprintf(stderr, "orvane: %s: %s\n", run.label.c_str(),
                 run.phase.c_str());
    std::fflush(stderr);
  }

  // A line above the boards' lines: the layer's own note, or a board's.
  void note(const std::string &line) {
    if (options_.quiet && !live_) {
      return;
    }
    line_above("orvane: " + line);
  }
  void line_above(const std::string &line) {
    // Erases the boards' lines first, so the new line takes their place and scrolls up normally.
    // The boards' lines come back below it at the next draw().
    clear();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

  void finished(const Run &run, bool bell) {
    // The station draws only boards still running, so an ended board's result must be left above
    // them as a lasting line. Without the station the result stays among the drawn lines.
    if (live_ && station_) {
      clear();
      std::fprintf(stderr, "%s\n", run.result_line().c_str());
    }
    if (bell && live_)
      std::fputc('\a', stderr);
    std::fflush(stderr);
    // Standard output gets the result line too, unless --json reserves it for the document, or
    // both streams are terminals and the same line would appear twice. With standard error on a
    // terminal and standard output sent to a file, the file still gets each result.
    if (!options_.json && !(live_ && stdout_terminal_)) {
      std::printf("%s\n", run.result_line().c_str());
      std::fflush(stdout);
    }
  }

  // The boards in progress (with the station's counters below), or every
  // board with its result once it has one.
  void draw(const std::vector<const Run *> &runs, const std::string &footer) {
    if (!live_)
      return;
    const int width = terminal_width();
    // The whole picture is built as one string and written at once, starting from the top line of
    // the previous picture, which reduces flicker.
    std::string text = up();
    int lines = 0;
    for (const Run *run : runs) {
      std::string line =
          run->ended ? run->result_line() : run->progress_line(width);
      if (static_cast<int>(line.size()) >= width)
        line.resize(static_cast<std::size_t>(width - 1));
      // The text overwrites the old line, and the code after it erases what is left of a longer
      // one.
      text += "\r" + line + "\033[K\n";
      ++lines;
    }
    if (!footer.empty()) {
      text += "\r" + footer.substr(0, static_cast<std::size_t>(width - 1)) +
              "\033[K\n";
      ++lines;
    }
    // Erases everything below, for when fewer lines are drawn than last time: after three lines, a
    // picture of two would otherwise leave the third behind.
    text += "\033[J";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    // up() relies on this being exactly the number of rows written, with the cursor on the row
    // just below them.
    drawn_ = lines;
  }

  // Whatever comes next starts below the lines drawn last.
  void leave() { drawn_ = 0; }

private:
  // Zero needs its own case, because terminals take a count of 0 in this code as 1 and would move
  // up a row.
  std::string up() const {
    return drawn_ > 0 ? "\033[" + std::to_string(drawn_) + "A" : "";
  }
  void clear() {
    if (!live_ || drawn_ == 0)
      return;
    std::fputs((up() + "\r\033[J").c_str(), stderr);
    // With nothing drawn, the next draw() starts where the cursor is and does not climb over lines
    // printed since.
    drawn_ = 0;
  }

  const Options &options_;
  bool station_;
  bool live_;
  bool stdout_terminal_ = false;
  int drawn_ = 0;
};

// ---- the station's log

// One JSON line per board, appended and flushed as the board ends. No
// program this one starts inherits it.
class StationLog {
public:
  // An empty path is allowed and leaves file_ null; add() then succeeds without writing. A path
  // that cannot be opened fails here, before the station has taken a board.
  explicit StationLog(const std::string &path) : path_(path) {
    if (path.empty())
      return;
#ifdef _WIN32
    // 'N': not inherited by a process this one starts.
    file_ = std::fopen(path.c_str(), "abN");
#else
    // Append mode puts every write at the end of the file, so lines already in the log are kept.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    file_ = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    // If fdopen fails, the descriptor still belongs to this code and must be closed here; if it
    // succeeds, fclose closes both.
    if (fd >= 0 && file_ == nullptr)
      close(fd);
#endif
    if (file_ == nullptr)
      fail(kBadInput, "cannot open the log '" + path + "' to append to it");
  }
  ~StationLog() {
    if (file_ != nullptr)
      std::fclose(file_);
  }
  StationLog(const StationLog &) = delete;
  StationLog &operator=(const StationLog &) = delete;

  // Appends the board's line; false with *error when it cannot be written.
  bool add(const Run &run, const std::string &command, std::string *error) {
    if (file_ == nullptr)
      return true;
    Json line;
    line["start"] = iso_time(run.started_at);
    line["end"] = iso_time(run.ended_at);
    line["port"] = port_of(run.chosen);
    line["bus"] = run.chosen.bus;
    line["address"] = run.chosen.address;
    // A board without a serial is logged as null, which a reader of the log can tell from a real
    // value.
    line["serial"] =
        run.chosen.serial[0] != '\0' ? Json(run.chosen.serial) : Json(nullptr);
    line["firmware"] = run.firmware_version;
    line["command"] = command;
    line["sha256"] = run.digest;
    line["result"] = run.outcome();
    line["status"] = run.status;
    if (run.status != kOk)
      line["message"] = run.message;
    line["duration"] =
        std::chrono::duration<double>(run.ended_at - run.started_at).count();
    // Messages and serials may hold bytes that are not valid UTF-8. The default handler would
    // throw on them; this one puts in a replacement character, so the board still gets its line.
    std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    // Cleared first so that the message does not name an error left over from an earlier call.
    errno = 0;
    // The flush is part of the test: fwrite may only fill the buffer, and a full disk would then
    // show itself only at the flush.
    if (std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
        std::fflush(file_) == 0)
      return true;
    *error = "cannot write the log '" + path_ + "'" +
             (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    std::clearerr(file_);
    return false;
  }

private:
  std::string path_;
  FILE *file_ = nullptr;
};

// ---- the boards of one command or station

void request_stop() { orvane_request_stop(); }

// One thread, the one that made the layer, calls start(), pump(), draw() and summary(); the
// boards' threads come in through with(), stopping() and end(). lock_ is not recursive, so a
// method that takes it must not be called with it held. This is why fail_layer() is called only
// after a locked block has closed.
class Layer {
public:
  Layer(const Options &options, const ManyRequest &request, bool station,
        StationLog *log, bool bell)
      : options_(options), request_(request), station_(station), log_(log),
        bell_(bell), screen_(options, station) {
    for (const std::string &word : request.words)
      command_ += (command_.empty() ? "" : " ") + word;
    // The first stop request reaches every open board through the
    // library, which ends each between two slots; the boards' threads see
    // it through stopping().
    stop_signals_count(request_stop);
  }

  // The threads refer to this layer and to their Run, so neither may be destroyed before they have
  // finished.
  ~Layer() {
    // Nothing is left running: a failure of the layer's own still waits
    // for every board to end.
    for (auto &run : runs_)
      if (run->thread.joinable())
        run->thread.join();
  }

  Layer(const Layer &) = delete;
  Layer &operator=(const Layer &) = delete;

  // Whether boards may still be started.
  bool taking() const {
    std::lock_guard<std::mutex> hold(lock_);
    // A stop request and a failure of the layer have the same effect here. Neither is ever taken
    // back, so once false this stays false.
    return stop_signals_first() == 0 && failure_.empty();
  }

  // Counts runs until they are reported, not just ended, so a loop that waits for zero cannot
  // leave before the last result and log line are out.
  int in_progress() const {
    std::lock_guard<std::mutex> hold(lock_);
    int count = 0;
    for (const auto &run : runs_)
      count += run->reported ? 0 : 1;
    return count;
  }

  // Starts the board's command on a thread of its own; read's FILE and the
  // recording already named for the board.
  void start(const OrvaneBoard &board, const std::string &file,
             const std::string &record) {
    std::unique_ptr<Run> made(new Run(*this, board));
    Run &run = *made;
    run.record = record;
    run.argc = request_.argc;
    run.argv = request_.argv;
    // Each board gets its own copy of the options. The device is narrowed to bus and address, so
    // the command opens this very board even where the user wrote "all".
    Options own = options_;
    own.board = &run;
    own.device =
        std::to_string(board.bus) + ":" + std::to_string(board.address);
    own.wait = false;
    {
      // The run is stored before its thread starts, so from its first moment it is counted, drawn
      // and joined with the others.
      std::lock_guard<std::mutex> hold(lock_);
      runs_.push_back(std::move(made));
    }
    try {
      // The options and the file name are copied into the thread, as the originals go away when
      // start() returns. The run is taken by reference, which holds because runs_ keeps it at a
      // fixed address and removes nothing.
      run.thread =
          std::thread([this, &run, own, file] { body(run, own, file); });
    } catch (const std::system_error &error) {
      // Without a thread nobody else would end this run, and the wait for it would never finish.
      // It is ended here by hand, then the layer fails so that no further board is tried.
      const std::string why = "cannot start a thread for the board in port " +
                              port_of(board) + ": " + error.what();
      end(run, kBoardFailed, why, Json());
      fail_layer(why);
    }
  }

  // The layer itself failed: no more boards are started, and those in
  // progress finish the slot they are writing.
  void fail_layer(const std::string &why) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the first failure is kept and announced; later ones are often consequences of it.
    if (!failure_.empty())
      return;
    failure_ = why;
    orvane_request_stop();
    screen_.note(why + "; stopping: no more boards are started, and each "
                       "board in progress finishes the slot it is writing");
  }

  // What stopping() gives a board's thread.
  int stopping(std::string *why) const {
    // A stop request comes before a failure of the layer. The status follows the shell's custom
    // for signals: interrupt is signal 2, so 128 + 2 = 130.
    if (int signal = stop_signals_first()) {
      *why = "stopped as asked";
      return 128 + signal;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (failure_.empty())
      return 0;
    *why = "stopped: " + failure_;
    return kBoardFailed;
  }

  // Waits up to timeout_ms for boards to end, and reports each that did:
  // its result line, and its log line in the station. A second stop
  // request ends everything at once.
  void pump(int timeout_ms) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      // The wait releases the lock, so the boards' threads can go on. end() wakes it early, but a
      // signal does not, so a stop request may go unnoticed until the timeout runs out.
      ended_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        return unreported() || stop_signals_counted() > stops_told_;
      });
    }
    const int stops = stop_signals_counted();
    // stops_told_ makes the notice appear once. If two requests arrive within one wait, the count
    // goes from 0 to 2: the notice is printed and stop_at_once() follows directly.
    if (stops > stops_told_) {
      std::lock_guard<std::mutex> hold(lock_);
      if (stops_told_ == 0)
        screen_.note(station_
                         ? "stopping: no more boards are taken; the boards "
                           "in progress finish the slot they are writing "
                           "(press Ctrl-C again to stop at once)"
                         : "stopping: each board finishes the slot it is "
                           "writing (press Ctrl-C again to stop at once)");
      stops_told_ = stops;
    }
    if (stops >= 2)
      stop_at_once();
    // Reporting can take time and needs the lock itself, so ended runs are fetched one by one and
    // the lock is free in between. The join is short, as end() is the last thing body() does.
    for (;;) {
      Run *run = next_ended();
      if (run == nullptr)
        break;
      if (run->thread.joinable())
        run->thread.join();
      report(*run);
    }
  }

  // The boards in progress, or every board, on a terminal.
  void draw(bool all, const std::string &footer) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<const Run *> shown;
    for (const auto &run : runs_)
      if (all || !run->ended)
        shown.push_back(run.get());
    screen_.draw(shown, footer);
  }

  void leave() {
    std::lock_guard<std::mutex> hold(lock_);
    screen_.leave();
  }

  // These two are read without the lock because only report() changes them, and it runs on the
  // same thread as their readers. A verify that found a difference counts under failed() here,
  // while summary() lists it separately.
  int done() const { return done_; }
  int failed() const { return failed_; }

  // The exit status of what ended: a stop request's, else 1 when any board
  // failed or the layer did, else 3 when any verify found a difference,
  // else 0.
  int status() const {
    // Takes no lock, because summary() calls it with the lock held. It means something only when
    // every run has ended: a run still at -1 would be taken for a failure.
    if (stop_signals_first() != 0)
      return 128 + stop_signals_first();
    bool different = false;
    if (!failure_.empty())
      return kBoardFailed;
    for (const auto &run : runs_) {
      // A failure decides the result at once, whereas a difference is only remembered, since a
      // later board may still have failed.
      if (run->status != kOk && run->status != kDifferent)
        return kBoardFailed;
      different = different || run->status == kDifferent;
    }
    return different ? kDifferent : kOk;
  }

  // Counts, the boards that did not succeed, and with --json the document;
  // then the layer's own failure, if it had one.
  void summary() {
    std::lock_guard<std::mutex> hold(lock_);
    int ok = 0;
    int failed = 0;
    int different = 0;
    int stopped = 0;
    Json boards = Json::array();
    std::string why;
    for (const auto &run : runs_) {
      (run->status == kOk          ? ok
       : run->status == kDifferent ? different
       : run->stopped              ? stopped
                                   : failed)++;
      if (run->status != kOk)
        why += "\n  " + run->result_line();
      boards.push_back(entry(*run));
    }
    std::string text = std::to_string(runs_.size()) +
                       (runs_.size() == 1 ? " board: " : " boards: ") +
                       std::to_string(ok) + " succeeded";
    if (failed > 0)
      text += ", " + std::to_string(failed) + " failed";
    if (different > 0)
      text += ", " + std::to_string(different) + " differ";
    if (stopped > 0)
      text += ", " + std::to_string(stopped) + " stopped";
    // With --json standard output carries the document alone, so the counts go to standard error,
    // and --quiet leaves them out when every board succeeded.
    if (options_.json) {
      if (!options_.quiet || failed + different + stopped > 0)
        std::fprintf(stderr, "orvane: %s%s\n", text.c_str(), why.c_str());
      Json document;
      document["command"] = request_.command;
      document["boards"] = boards;
      if (!failure_.empty())
        document["error"] = failure_;
      document["status"] = status();
      print_json(options_, document);
    } else {
      std::fflush(stderr);
      std::printf("%s%s\n", text.c_str(), why.c_str());
      std::fflush(stdout);
    }
    if (!failure_.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "orvane: %s\n", failure_.c_str());
    }
    std::fflush(stderr);
  }

  // A board's lines, under the lock.
  template <class Change> void with(const Change &change) {
    // Runs the change with the lock held, so it must stay short and must not call a method of the
    // layer that takes the lock.
    std::lock_guard<std::mutex> hold(lock_);
    change(screen_);
  }

  // A board's command has ended.
  void end(Run &run, int status, const std::string &message,
           const Json &document) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first ending wins. After stop_at_once() has marked a run, its thread may still arrive
    // here, and must not alter what is being reported.
    if (run.ended)
      return;
    run.ended = true;
    run.status = status;
    run.ended_at = std::chrono::system_clock::now();
    // Null means the command ended without an error document, and whatever result() stored before
    // is kept.
    if (!document.is_null()) {
      run.document = document;
      run.has_document = true;
    }
    if (status != kOk) {
      // Counts as stopped only if the thread was told to stop and ended with that very status.
      // Told 130 and ending with 130 is a stop; told 130 but ending with 1 is a failure of its
      // own, and so is any error before a stop was asked for.
      run.stopped = run.asked != 0 && status == run.asked;
      run.message = message;
      if (run.lost)
        run.message += " (the board was unplugged or lost its USB connection)";
    }
    ended_.notify_all();
  }

private:
  void body(Run &run, const Options &options, const std::string &file) {
    int status = kOk;
    std::string message;
    Json document;
    // An exception that left the thread's function would end the whole program and every other
    // board with it, so each becomes a status and a message for this board.
    try {
      status = request_.run(options, file);
    } catch (const Failure &failure) {
      status = failure.status();
      message = failure.what();
    } catch (const std::bad_alloc &) {
      status = kBoardFailed;
      message = "out of memory";
    } catch (const std::exception &error) {
      status = kBoardFailed;
      message = error.what();
    }
    // As the command's document on one board has it: a verify that found a
    // difference has given its own.
    if (status != kOk && status != kDifferent) {
      document["error"] = message;
      document["status"] = status;
      if (run.lost)
        document["unplugged"] = true;
    }
    end(run, status, message, document);
  }

  // Expects the caller to hold the lock; pump() calls it inside its wait, where that is so.
  bool unreported() const {
    for (const auto &run : runs_)
      if (run->ended && !run->reported)
        return true;
    return false;
  }

  // Returns runs in the order they were started, not the order they ended. The pointer stays valid
  // after the lock is released because runs are never removed.
  Run *next_ended() {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &run : runs_)
      if (run->ended && !run->reported)
        return run.get();
    return nullptr;
  }

  void report(Run &run) {
    std::string error;
    bool logged;
    {
      std::lock_guard<std::mutex> hold(lock_);
      run.reported = true;
      (run.ok() ? done_ : failed_)++;
      // The log line is written before the result is shown. If writing fails, the board's own
      // result stands, but the layer stops, so no more boards run without a record.
      logged = log_ == nullptr || log_->add(run, command_, &error);
      screen_.finished(run, bell_);
    }
    if (!logged)
      fail_layer(error);
  }

  // A second stop request: every board in progress ends now, as a single
  // board's write cut short does, with the summary and the log lines of
  // what the layer knows, and nothing left behind.
  [[noreturn]] void stop_at_once() {
    // The boards' threads may still be running and cannot be waited for. Every run is therefore
    // closed from here, and the program leaves without returning to its callers.
    const int signal = stop_signals_first();
    {
      std::lock_guard<std::mutex> hold(lock_);
      screen_.note("stopping at once: a slot cut short must be written "
                   "again");
      for (auto &run : runs_) {
        for (const std::string &path : run->partial)
          std::remove(path.c_str());
        if (run->ended)
          continue;
        // Setting this under the lock makes a later end() from the board's thread do nothing, so
        // the status and message below are final.
        run->ended = true;
        run->stopped = true;
        run->status = 128 + signal;
        run->ended_at = std::chrono::system_clock::now();
        run->message =
            "stopped at once while it ran" +
            (run->phase.empty() ? std::string() : " (" + run->phase + ")") +
            "; a slot it was writing must be written again";
        run->document = {{"error", run->message}, {"status", run->status}};
        run->has_document = true;
      }
    }
    // report() takes the lock itself, so this comes after the block above. No thread is joined,
    // unlike in pump().
    for (auto &run : runs_)
      if (!run->reported)
        report(*run);
    draw(true, "");
    leave();
    summary();
    // _Exit runs no destructors, which would wait for the threads, and need not flush the streams,
    // so they are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(128 + signal);
  }

  // One board in the result's shape: the command's own document, with the
  // board and its exit status.
  static Json entry(const Run &run) {
    Json entry;
    entry["board"] = {{"bus", run.chosen.bus},
                      {"address", run.chosen.address},
                      {"port_path", run.chosen.port_path},
                      {"serial", run.chosen.serial[0] != '\0'
                                     ? Json(run.chosen.serial)
                                     : Json(nullptr)}};
    // The command's fields are copied one by one beside "board". The status is set last, so it is
    // the run's own even if the document carried one.
    if (run.has_document && run.document.is_object())
      for (auto it = run.document.begin(); it != run.document.end(); ++it)
        entry[it.key()] = it.value();
    if (run.status != kOk && run.status != kDifferent &&
        !entry.contains("error"))
      entry["error"] = run.message;
    entry["status"] = run.status;
    return entry;
  }

  // Held by reference, as is the request: both must outlive the layer and its threads.
  const Options &options_;
  const ManyRequest &request_;
  bool station_;
  // Null when a command runs on several boards without the station; report() then counts the line
  // as logged.
  StationLog *log_;
  bool bell_;
  std::string command_;
  mutable std::mutex lock_;
  // Signalled by end() and waited on only by pump().
  std::condition_variable ended_;
  Screen screen_;
  // Stable addresses: each board's thread holds its own.
  std::deque<std::unique_ptr<Run>> runs_;
  std::string failure_; // the layer's own failure
  // How many stop requests pump() has already dealt with; a higher count from the signal side
  // wakes its wait.
  int stops_told_ = 0;
  int done_ = 0;
  int failed_ = 0;
};

// ---- what a board's thread tells the layer

void Run::said(const std::string &line) {
  layer_.with([&](Screen &) { lines.push_back(line); });
}

void Run::noted(const std::string &line) {
  // Goes through note(), so --quiet suppresses it, whereas library_line() below prints even then.
  layer_.with([&](Screen &screen) { screen.note(label + ": " + line); });
}

void Run::result(const Json &document) {
  layer_.with([&](Screen &) {
    // The parameter hides the member of the same name, hence `this->`. Each call replaces the
    // document given before.
    this->document = document;
    has_document = true;
  });
}

void Run::library_line(int, const std::string &text) {
  std::string line = text;
  // line_above() adds its own line end, so any that came with the text are removed; text that held
  // nothing else is dropped.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.empty())
    return;
  layer_.with([&](Screen &screen) { screen.line_above(label + ": " + line); });
}

void Run::progress(const std::string &name, uint64_t bytes_done,
                   uint64_t bytes_total) {
  layer_.with([&](Screen &screen) {
    // The name alone marks a new phase. Two phases in a row with the same name would share one
    // clock and one rate.
    if (name != phase) {
      phase = name;
      phase_started = Clock::now();
      screen.phase_changed(*this);
    }
    done = bytes_done;
    total = bytes_total;
  });
}

void Run::firmware(int version) {
  layer_.with([&](Screen &) { firmware_version = version; });
}

void Run::sha256(const std::string &text) {
  layer_.with([&](Screen &) { digest = text; });
}

void Run::partial_file(const std::string &path, bool add) {
  // Kept under the lock because stop_at_once() reads this set from the layer's thread while
  // commands are still running.
  layer_.with([&](Screen &) {
    if (add)
      partial.insert(path);
    else
      partial.erase(path);
  });
}

int Run::stopping(std::string *why) const {
  // The answer is remembered for end(), which compares it with the final status. The layer's lock
  // is already free again at this point, so `asked` is atomic.
  int status = layer_.stopping(why);
  if (status != 0)
    asked = status;
  return status;
}

namespace {

// Refuses what cannot serve several boards at once, before any is touched.
void check_several(const ManyRequest &request, std::size_t boards) {
  static const std::set<std::string> commands = {
      "info", "write", "restore", "verify", "read", "start", "doctor"};
  if (commands.count(request.command) == 0)
    fail(kBadInput, "'" + request.command +
                        "' runs on one board at a time; choose it with "
                        "--device BUS:DEVICE, PORTPATH or SERIAL");
  // Starts at 1 because word 0 is the command itself.
  for (std::size_t i = 1; i < request.words.size(); ++i)
    if (is_standard_stream(request.words[i]))
      fail(kBadInput, "with several boards, FILE cannot be '-' (standard "
                      "input or output): give a file name");
  // Asked for only with more than one board: "all" that finds a single board may use a plain file
  // name.
  if (boards > 1 && !request.file.empty() && !has_placeholder(request.file))
    fail(kBadInput, "with several boards, read needs a FILE per board: put "
                    "{port} (or {serial}) in its name, e.g. "
                    "'slot-{port}.bin'");
  if (boards > 1 && !request.record.empty() && !has_placeholder(request.record))
    fail(kBadInput, "with several boards, --record needs a file per board: "
                    "put {port} (or {serial}) in its name");
}

std::vector<OrvaneBoard>
chosen_boards(const Options &options, const std::vector<std::string> &devices) {
  std::vector<OrvaneBoard> boards;
  Options one = options;
  // Every --device is checked for its form before any board is looked up, so a mistake in the last
  // one shows before a search for the first.
  for (const std::string &device : devices) {
    one.device = device == "all" ? "" : device;
    check_device(one);
  }
  for (const std::string &device : devices) {
    if (device == "all") {
      one.device = "";
      std::vector<OrvaneBoard> all = matching_boards(one);
      if (all.empty())
        fail(kBoardFailed, open_refusal(CHOOSE_NONE, ""));
      boards.insert(boards.end(), all.begin(), all.end());
    } else {
      one.device = device;
      boards.push_back(choose_board(one));
    }
  }
  // std::unique removes only neighbours that are equal, so the list is sorted by the same two
  // fields first. "all" together with "3:7" yields that board twice, and one of them is dropped
  // here. The order is also the one in which boards are started and drawn.
  std::sort(boards.begin(), boards.end(),
            [](const OrvaneBoard &a, const OrvaneBoard &b) {
              return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
            });
  boards.erase(std::unique(boards.begin(), boards.end(),
                           [](const OrvaneBoard &a, const OrvaneBoard &b) {
                             return a.bus == b.bus && a.address == b.address;
                           }),
               boards.end());
  return boards;
}

void check_inputs(const Options &options, const ManyRequest &request,
                  const std::string &file) {
  Options checking = options;
  checking.check_only = true;
  // InputsChecked is how a command that only checks reports that it got through; a Failure is not
  // caught and passes to the caller before any board's thread starts.
  try {
    request.run(checking, file);
  } catch (const InputsChecked &) {
  }
}

} // namespace

int run_on_boards(const Options &options,
                  const std::vector<std::string> &devices,
                  const ManyRequest &request) {
  // Checked first as if for one board, so a command that cannot run this way is refused before any
  // search; the tests that depend on the number of boards follow below.
  check_several(request, 1);
  std::vector<OrvaneBoard> boards = chosen_boards(options, devices);
  check_several(request, boards.size());
  // Both lists match boards by index, with an empty string where the command has no such file.
  std::vector<std::string> files(boards.size());
  std::vector<std::string> records(boards.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (!request.file.empty())
      files[i] = expand(request.file, boards[i], "FILE");
    if (!request.record.empty())
      records[i] = expand(request.record, boards[i], "recording");
    // One set holds both kinds of name, so a recording may not share a file with read's output
    // either. It also catches serials that became equal: "A/1" and "A_1" both expand to "A_1".
    for (const std::string *name : {&files[i], &records[i]})
      if (!name->empty() && !names.insert(*name).second)
        fail(kBadInput, "two boards would use the same file '" + *name +
                            "'; put {port} in its name");
  }
  // Without a FILE the inputs are the same for all boards, so checking them once is enough; with
  // one, each board's own name has to be checked.
  for (std::size_t i = 0; i < boards.size(); ++i)
    if (i == 0 || !request.file.empty())
      check_inputs(options, request, files[i]);

  Layer layer(options, request, false, nullptr, false);
  // Asked again before each board, so a stop request or a failure during the starts keeps the rest
  // from starting. Those boards do not appear in the summary.
  for (std::size_t i = 0; i < boards.size() && layer.taking(); ++i)
    layer.start(boards[i], files[i], records[i]);
  while (layer.in_progress() > 0) {
    layer.draw(true, "");
    layer.pump(kTickMs);
  }
  // Draws once more, since the last pump() may have ended runs after the previous draw; leave()
  // then keeps the summary from overwriting these lines.
  layer.draw(true, "");
  layer.leave();
  layer.summary();
  return layer.status();
}

// ---- the station

namespace {

std::string stamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  char text[32];
  // Holds no colons, unlike iso_time(), because the text becomes part of a file name and Windows
  // does not allow them there.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", std::gmtime(&seconds));
  return text;
}

} // namespace

int run_station(const Options &options, const StationOptions &station,
                const ManyRequest &request) {
  static const std::set<std::string> commands = {"write", "restore", "verify"};
  if (commands.count(request.command) == 0)
    fail(kBadInput, "the station runs write, restore or verify");
  if (!request.record.empty())
    fail(kBadInput, "the station keeps a capture per board with its own "
                    "--record DIR, after 'station'");
  check_several(request, 1);
  if (!station.record.empty()) {
    std::error_code error;
    if (!std::filesystem::is_directory(station.record, error))
      fail(kBadInput,
           "--record needs a directory: '" + station.record + "' is none");
  }
  // Done before the log is opened and any board is taken, so a bad input file stops the station at
  // once and not at every board.
  check_inputs(options, request, request.file);
  // Declared before the layer, which keeps a pointer to it, so it is destroyed after the layer has
  // joined its threads.
  StationLog log(station.log);

  // An empty device matches every attached board, as for "all". Waiting is off because the loop
  // below does the looking again itself.
  Options looking = options;
  looking.device = "";
  looking.wait = false;
  Layer layer(options, request, true, &log, !station.quiet);
  // Keeps a board that stays plugged in from being served twice. An entry goes away once a look no
  // longer finds that bus and device number.
  std::set<std::pair<int, int>> served; // bus and device number
  long started = 0;
  const auto look_every = std::chrono::milliseconds(500);
  // The first look happens at once, later ones half a second apart, while the loop itself turns at
  // least every 100 ms to redraw and report.
  Clock::time_point next_look = Clock::now();
  auto taking = [&] {
    // Any negative count means no limit. `started` counts boards begun, not boards that succeeded,
    // so failed ones use up the count too.
    return layer.taking() && (station.count < 0 || started < station.count);
  };
  for (;;) {
    if (taking() && Clock::now() >= next_look) {
      next_look = Clock::now() + look_every;
      std::vector<OrvaneBoard> attached;
      try {
        attached = matching_boards(looking);
      } catch (const Failure &failure) {
        // `attached` stays empty and taking() is false from here on, so no board is started and
        // the loop runs only until those in progress end.
        layer.fail_layer(failure.what());
      }
      std::set<std::pair<int, int>> there;
      for (const OrvaneBoard &board : attached)
        there.insert({board.bus, board.address});
      // A board pulled out may be served again when it comes back.
      for (auto it = served.begin(); it != served.end();)
        it = there.count(*it) != 0 ? std::next(it) : served.erase(it);
      for (const OrvaneBoard &board : attached) {
        // taking() comes first so that a board refused by the limit is not marked as served. With
        // a count of 2 and three boards attached, the third is skipped here.
        if (!taking() || !served.insert({board.bus, board.address}).second)
          continue;
        std::string record;
        if (!station.record.empty())
          record = (std::filesystem::path(station.record) /
                    (file_safe(port_of(board).c_str()) + "-" +
                     stamp(std::chrono::system_clock::now()) + "-" +
                     std::to_string(started + 1) + ".pcapng"))
                       .string();
        layer.start(board, request.file, record);
        ++started;
      }
    }
    const int in_progress = layer.in_progress();
    // Both are needed: boards still at work must be reported after the last one is taken, and an
    // idle station goes on while it may take more.
    if (!taking() && in_progress == 0)
      break;
    layer.draw(false, "station: " + std::to_string(in_progress) +
                          " in progress, " + std::to_string(layer.done()) +
                          " done, " + std::to_string(layer.failed()) +
                          " failed; " +
                          (taking() ? "waiting for boards (Ctrl-C to stop)"
                                    : "taking no more boards"));
    layer.pump(kTickMs);
  }
  layer.draw(false, "station: " + std::to_string(layer.done()) + " done, " +
                        std::to_string(layer.failed()) + " failed");
  layer.leave();
  layer.summary();
  return layer.status();
}

} // namespace tool

// A command on several boards at once, and the station: choosing the
// boards, checking the inputs once, one worker per board, their lines on
// the screen, the summary and the exit status.
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "many.h"
#include "orvane.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// How often a terminal's lines are redrawn.
const int kTickMs = 100;

bool contains(const std::string &text, const char *part) {
  return text.find(part) != std::string::npos;
}

bool has_placeholder(const std::string &pattern) {
  return contains(pattern, "{port}") || contains(pattern, "{serial}");
}

// A serial number comes from the board: in a file name only what cannot
// name another directory or confuse a shell.
std::string file_safe(const char *text) {
  std::string safe;
  for (; *text != '\0'; ++text) {
    char c = *text;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    safe += plain ? c : '_';
  }
  return safe == "." || safe == ".." ? std::string("_") : safe;
}

std::string port_of(const OrvaneBoard &board) {
  return board.port_path[0] != '\0'
             ? std::string(board.port_path)
             : std::to_string(board.bus) + ":" + std::to_string(board.address);
}

void replace_all(std::string &text, const std::string &from,
                 const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A file name for one board; status 2 for {serial} on a board without one.
std::string expand(const std::string &pattern, const OrvaneBoard &board,
                   const char *what) {
  std::string name = pattern;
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

std::string label_of(const OrvaneBoard &board) {
  std::string label = port_of(board);
  if (board.serial[0] != '\0')
    label += " (" + file_safe(board.serial) + ")";
  return label;
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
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
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

} // namespace

bool several_boards(const std::vector<std::string> &devices) {
  return devices.size() > 1 ||
         std::find(devices.begin(), devices.end(), "all") != devices.end();
}

// ---- one board's run

struct BoardRun {
  OrvaneBoard board;
  std::string label;
  std::vector<std::string> words;
  int worker = -1;
  bool ended = false;
  int status = -1;
  bool stopped = false; // ended by a stop request passed on to it
  std::string phase;
  uint64_t done = 0;
  uint64_t total = 0;
  Clock::time_point phase_started;
  std::vector<std::string> said;
  Json result;
  bool has_result = false;
  std::string message; // why it failed
  Json firmware;       // null until the worker tells
  Json sha256;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point ended_at;
  Clock::time_point started;

  bool ok() const { return ended && status == kOk; }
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
      for (const std::string &line : said)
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
      double fraction = std::min(1.0, static_cast<double>(done) / total);
      const int bar = 20;
      int filled = static_cast<int>(fraction * bar + 0.5);
      char numbers[16];
      std::snprintf(numbers, sizeof numbers, " %5.1f%%", 100.0 * fraction);
      line += "  [" + std::string(filled, '#') +
              std::string(bar - filled, '.') + "]" + numbers;
      double seconds =
          std::chrono::duration<double>(Clock::now() - phase_started).count();
      if (seconds > 0.2 && done > 0) {
        double rate = done / seconds;
        line += "  " + rate_text(rate);
        if (done < total)
          line += "  " + time_text((total - done) / rate) + " left";
      }
    }
    if (static_cast<int>(line.size()) >= width)
      line.resize(static_cast<std::size_t>(width - 1));
    return line;
  }
};

// ---- the screen

class Screen {
public:
  Screen(const Options &options, bool station)
      : options_(options), station_(station),
        live_(!options.quiet && workers::terminal()) {
    stdout_terminal_ = isatty(1) != 0;
  }

  bool live() const { return live_; }

  void phase_changed(const BoardRun &run) {
    if (live_ || options_.quiet)
      return;
    std::fprintf(stderr, "orvane: %s: %s\n", run.label.c_str(),
                 run.phase.c_str());
    std::fflush(stderr);
  }

  // A note of the layer's own, above the lines.
  void note(const std::string &line) {
    if (options_.quiet && !live_) {
      return;
    }
    clear();
    std::fprintf(stderr, "orvane: %s\n", line.c_str());
    std::fflush(stderr);
  }

  void finished(const BoardRun &run, bool bell) {
    if (live_ && station_) {
      clear();
      std::fprintf(stderr, "%s\n", run.result_line().c_str());
    }
    if (bell && live_)
      std::fputc('\a', stderr);
    std::fflush(stderr);
    if (!options_.json && !(live_ && stdout_terminal_)) {
      std::fflush(stderr);
      std::printf("%s\n", run.result_line().c_str());
      std::fflush(stdout);
    }
  }

  // The boards in progress (with the station's counters below), or every
  // board with its result once it has one.
  void draw(const std::vector<const BoardRun *> &runs,
            const std::string &footer) {
    if (!live_)
      return;
    const int width = workers::terminal_width();
    std::string text = up();
    int lines = 0;
    for (const BoardRun *run : runs) {
      std::string line =
          run->ended ? run->result_line() : run->progress_line(width);
      if (static_cast<int>(line.size()) >= width)
        line.resize(static_cast<std::size_t>(width - 1));
      text += "\r" + line + "\033[K\n";
      ++lines;
    }
    if (!footer.empty()) {
      text += "\r" + footer.substr(0, static_cast<std::size_t>(width - 1)) +
              "\033[K\n";
      ++lines;
    }
    text += "\033[J";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = lines;
  }

  // Whatever comes next starts below the lines drawn last.
  void leave() { drawn_ = 0; }

private:
  std::string up() const {
    return drawn_ > 0 ? "\033[" + std::to_string(drawn_) + "A" : "";
  }
  void clear() {
    if (!live_ || drawn_ == 0)
      return;
    std::fputs((up() + "\r\033[J").c_str(), stderr);
    drawn_ = 0;
  }

  const Options &options_;
  bool station_;
  bool live_;
  bool stdout_terminal_ = false;
  int drawn_ = 0;
};

// ---- the workers of one command or station

class Runner {
public:
  Runner(const Options &options, const ManyRequest &request, bool station)
      : options_(options), request_(request), station_(station),
        screen_(options, station) {}

  Screen &screen() { return screen_; }
  const std::deque<BoardRun> &runs() const { return runs_; }
  int in_progress() const { return workers::running(); }

  void start(const OrvaneBoard &board, const std::vector<std::string> &words,
             const std::string &record) {
    BoardRun run;
    run.board = board;
    run.label = label_of(board);
    run.words = words;
    run.started = Clock::now();
    run.started_at = std::chrono::system_clock::now();
    std::vector<std::string> args = {"--worker", "--expect-board",
                                     std::to_string(board.bus) + ":" +
                                         std::to_string(board.address) + ":" +
                                         board.serial,
                                     "--device", port_of(board)};
    if (options_.verbosity == 1)
      args.push_back("--verbose");
    if (options_.verbosity == 2)
      args.push_back("--debug");
    if (!options_.link.empty())
      args.insert(args.end(), {"--link", options_.link});
    if (!record.empty())
      args.insert(args.end(), {"--record", record});
    args.insert(args.end(), words.begin(), words.end());
    run.worker = workers::start(args);
    by_worker_[run.worker] = runs_.size();
    runs_.push_back(run);
  }

  // Takes in what the workers said for up to timeout_ms; the runs that
  // ended meanwhile.
  std::vector<const BoardRun *> pump(int timeout_ms) {
    std::vector<const BoardRun *> ended;
    for (const workers::Output &output : workers::wait(timeout_ms)) {
      BoardRun &run = runs_[by_worker_[output.worker]];
      if (output.ended) {
        end(run, output);
        ended.push_back(&run);
      } else {
        take(run, output.line);
      }
    }
    int stops = workers::stops();
    if (stops > stops_told_) {
      stops_told_ = stops;
      if (stops == 1)
        screen_.note(station_
                         ? "stopping: no more boards are taken; the boards "
                           "in progress finish the slot they are writing "
                           "(press Ctrl-C again to stop at once)"
                         : "stopping: each board finishes the slot it is "
                           "writing (press Ctrl-C again to stop at once)");
      else if (stops == 2)
        screen_.note("stopping at once: a slot cut short must be written "
                     "again");
    }
    return ended;
  }

  // The exit status of what ended: a stop request's, else 1 when any board
  // failed, else 3 when any verify found a difference, else 0.
  int status() const {
    if (workers::stop_signal() != 0)
      return 128 + workers::stop_signal();
    bool different = false;
    for (const BoardRun &run : runs_) {
      if (run.status != kOk && run.status != kDifferent)
        return kBoardFailed;
      different = different || run.status == kDifferent;
    }
    return different ? kDifferent : kOk;
  }

  // Counts, the boards that did not succeed, and with --json the document.
  void summary() {
    int ok = 0;
    int failed = 0;
    int different = 0;
    int stopped = 0;
    Json boards = Json::array();
    std::string why;
    for (const BoardRun &run : runs_) {
      (run.status == kOk          ? ok
       : run.status == kDifferent ? different
       : run.stopped              ? stopped
                                  : failed)++;
      if (run.status != kOk)
        why += "\n  " + run.result_line();
      boards.push_back(document(run));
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
    if (options_.json) {
      if (!options_.quiet || failed + different + stopped > 0)
        std::fprintf(stderr, "orvane: %s%s\n", text.c_str(), why.c_str());
      Json document;
      document["command"] = request_.command;
      document["boards"] = boards;
      document["status"] = status();
      print_json(options_, document);
    } else {
      std::fflush(stderr);
      std::printf("%s%s\n", text.c_str(), why.c_str());
      std::fflush(stdout);
    }
  }

  // One board in the result's shape: the command's own document, with the
  // board and its exit status.
  static Json document(const BoardRun &run) {
    Json entry;
    entry["board"] = {{"bus", run.board.bus},
                      {"address", run.board.address},
                      {"port_path", run.board.port_path},
                      {"serial", run.board.serial[0] != '\0'
                                     ? Json(run.board.serial)
                                     : Json(nullptr)}};
    if (run.has_result && run.result.is_object())
      for (auto it = run.result.begin(); it != run.result.end(); ++it)
        entry[it.key()] = it.value();
    if (run.status != kOk && run.status != kDifferent &&
        !entry.contains("error"))
      entry["error"] = run.message;
    entry["status"] = run.status;
    return entry;
  }

private:
  void take(BoardRun &run, const std::string &line) {
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_object())
      return;
    if (event.contains("progress")) {
      const Json &progress = event["progress"];
      std::string phase = progress.value("phase", "");
      if (phase != run.phase) {
        run.phase = phase;
        run.phase_started = Clock::now();
        screen_.phase_changed(run);
      }
      run.done = progress.value("done", uint64_t{0});
      run.total = progress.value("total", uint64_t{0});
    } else if (event.contains("say")) {
      run.said.push_back(event["say"].get<std::string>());
    } else if (event.contains("result")) {
      run.result = event["result"];
      run.has_result = true;
    } else if (event.contains("firmware")) {
      run.firmware = event["firmware"];
    } else if (event.contains("sha256")) {
      run.sha256 = event["sha256"];
    }
  }

  void end(BoardRun &run, const workers::Output &output) {
    run.ended = true;
    run.status = output.status;
    run.ended_at = std::chrono::system_clock::now();
    if (run.status == kOk)
      return;
    run.stopped = !output.signalled && workers::stop_signal() != 0 &&
                  run.status == 128 + workers::stop_signal();
    // The worker's own last word, as it would have printed it alone.
    std::string last;
    std::size_t start = 0;
    while (start < output.err.size()) {
      std::size_t end = output.err.find('\n', start);
      if (end == std::string::npos)
        end = output.err.size();
      std::string line = output.err.substr(start, end - start);
      if (line.rfind("orvane: ", 0) == 0 &&
          !contains(line, "unplugged or lost"))
        last = line.substr(8);
      start = end + 1;
    }
    if (run.has_result && run.result.contains("error"))
      run.message = run.result["error"].get<std::string>();
    else if (output.signalled)
      run.message = "its worker ended by " + output.how;
    else if (!last.empty())
      run.message = last;
    else
      run.message =
          "its worker ended with status " + std::to_string(output.status);
    if (run.has_result && run.result.value("unplugged", false))
      run.message += " (the board was unplugged or lost its USB connection)";
  }

  const Options &options_;
  const ManyRequest &request_;
  bool station_;
  Screen screen_;
  std::deque<BoardRun> runs_;
  std::map<int, std::size_t> by_worker_;
  int stops_told_ = 0;
};

namespace {

// The words and recording of one board, with the file names made.
void board_words(const ManyRequest &request, const OrvaneBoard &board,
                 std::vector<std::string> *words, std::string *record) {
  *words = request.words;
  if (request.file_word >= 0)
    (*words)[request.file_word] =
        expand(request.words[request.file_word], board, "FILE");
  record->clear();
  if (!request.record.empty())
    *record = expand(request.record, board, "recording");
}

// Refuses what cannot serve several boards at once, before any is touched.
void check_several(const ManyRequest &request, std::size_t boards) {
  static const std::set<std::string> commands = {
      "info", "write", "restore", "verify", "read", "start", "doctor"};
  if (commands.count(request.command) == 0)
    fail(kBadInput, "'" + request.command +
                        "' runs on one board at a time; choose it with "
                        "--device BUS:DEVICE or --device PORTPATH");
  for (std::size_t i = 1; i < request.words.size(); ++i)
    if (is_standard_stream(request.words[i]))
      fail(kBadInput, "with several boards, FILE cannot be '-' (standard "
                      "input or output): give a file name");
  if (boards > 1 && request.file_word >= 0 &&
      !has_placeholder(request.words[request.file_word]))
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
  for (const std::string &device : devices) {
    one.device = device == "all" ? "" : device;
    check_device(one);
  }
  for (const std::string &device : devices) {
    if (device == "all") {
      one.device = "";
      std::vector<OrvaneBoard> all = matching_boards(one);
      if (all.empty())
        fail(kBoardFailed, kNotFoundHint);
      boards.insert(boards.end(), all.begin(), all.end());
    } else {
      one.device = device;
      boards.push_back(choose_board(one));
    }
  }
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
                  const std::vector<std::string> &words) {
  if (!request.check)
    return;
  Options checking = options;
  checking.check_only = true;
  try {
    request.check(checking, words);
  } catch (const InputsChecked &) {
  }
}

} // namespace

int run_on_boards(const Options &options,
                  const std::vector<std::string> &devices,
                  const ManyRequest &request) {
  check_several(request, 1);
  std::vector<OrvaneBoard> boards = chosen_boards(options, devices);
  check_several(request, boards.size());
  std::vector<std::vector<std::string>> words(boards.size());
  std::vector<std::string> records(boards.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < boards.size(); ++i) {
    board_words(request, boards[i], &words[i], &records[i]);
    for (const std::string *name :
         {request.file_word >= 0 ? &words[i][request.file_word] : nullptr,
          records[i].empty() ? nullptr : &records[i]})
      if (name != nullptr && !names.insert(*name).second)
        fail(kBadInput, "two boards would use the same file '" + *name +
                            "'; put {port} in its name");
  }
  for (std::size_t i = 0; i < boards.size(); ++i)
    if (i == 0 || request.file_word >= 0)
      check_inputs(options, request, words[i]);

  workers::catch_stops();
  Runner runner(options, request, false);
  for (std::size_t i = 0; i < boards.size(); ++i)
    runner.start(boards[i], words[i], records[i]);
  auto draw = [&] {
    std::vector<const BoardRun *> all;
    for (const BoardRun &run : runner.runs())
      all.push_back(&run);
    runner.screen().draw(all, "");
  };
  while (runner.in_progress() > 0) {
    draw();
    for (const BoardRun *run : runner.pump(kTickMs))
      runner.screen().finished(*run, false);
  }
  draw();
  runner.screen().leave();
  runner.summary();
  return runner.status();
}

// ---- the station

namespace {

// The log: one JSON line per board, appended and flushed as the board ends.
class StationLog {
public:
  explicit StationLog(const std::string &path) : path_(path) {
    if (path.empty())
      return;
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr)
      fail(kBadInput, "cannot open the log '" + path + "' to append to it");
  }
  ~StationLog() {
    if (file_ != nullptr)
      std::fclose(file_);
  }
  StationLog(const StationLog &) = delete;
  StationLog &operator=(const StationLog &) = delete;

  void add(const BoardRun &run, const std::string &command) {
    if (file_ == nullptr)
      return;
    Json line;
    line["start"] = iso_time(run.started_at);
    line["end"] = iso_time(run.ended_at);
    line["port"] = port_of(run.board);
    line["bus"] = run.board.bus;
    line["address"] = run.board.address;
    line["serial"] =
        run.board.serial[0] != '\0' ? Json(run.board.serial) : Json(nullptr);
    line["firmware"] = run.firmware;
    line["command"] = command;
    line["sha256"] = run.sha256;
    line["result"] = run.outcome();
    line["status"] = run.status;
    if (run.status != kOk)
      line["message"] = run.message;
    line["duration"] =
        std::chrono::duration<double>(run.ended_at - run.started_at).count();
    std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
        std::fflush(file_) != 0)
      std::fprintf(stderr, "orvane: cannot write the log '%s'\n",
                   path_.c_str());
  }

private:
  std::string path_;
  FILE *file_ = nullptr;
};

std::string stamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  char text[32];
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
  check_inputs(options, request, request.words);
  StationLog log(station.log);
  std::string command;
  for (const std::string &word : request.words)
    command += (command.empty() ? "" : " ") + word;

  Options looking = options;
  looking.device = "";
  looking.wait = false;
  workers::catch_stops();
  Runner runner(options, request, true);
  std::set<std::pair<int, int>> served; // bus and device number
  long started = 0;
  int done = 0;
  int failed = 0;
  const auto look_every = std::chrono::milliseconds(500);
  Clock::time_point next_look = Clock::now();
  auto taking = [&] {
    return workers::stop_signal() == 0 &&
           (station.count < 0 || started < station.count);
  };
  for (;;) {
    if (taking() && Clock::now() >= next_look) {
      next_look = Clock::now() + look_every;
      std::vector<OrvaneBoard> attached = matching_boards(looking);
      std::set<std::pair<int, int>> there;
      for (const OrvaneBoard &board : attached)
        there.insert({board.bus, board.address});
      // A board pulled out may be served again when it comes back.
      for (auto it = served.begin(); it != served.end();)
        it = there.count(*it) != 0 ? std::next(it) : served.erase(it);
      for (const OrvaneBoard &board : attached) {
        if (!taking() || !served.insert({board.bus, board.address}).second)
          continue;
        std::string record;
        if (!station.record.empty())
          record = (std::filesystem::path(station.record) /
                    (file_safe(port_of(board).c_str()) + "-" +
                     stamp(std::chrono::system_clock::now()) + "-" +
                     std::to_string(started + 1) + ".pcapng"))
                       .string();
        runner.start(board, request.words, record);
        ++started;
      }
    }
    if (!taking() && runner.in_progress() == 0)
      break;
    std::vector<const BoardRun *> progress;
    for (const BoardRun &run : runner.runs())
      if (!run.ended)
        progress.push_back(&run);
    std::string footer = "station: " + std::to_string(progress.size()) +
                         " in progress, " + std::to_string(done) + " done, " +
                         std::to_string(failed) + " failed; " +
                         (taking() ? "waiting for boards (Ctrl-C to stop)"
                                   : "taking no more boards");
    runner.screen().draw(progress, footer);
    for (const BoardRun *run : runner.pump(kTickMs)) {
      (run->ok() ? done : failed)++;
      log.add(*run, command);
      runner.screen().finished(*run, !station.quiet);
    }
  }
  runner.screen().draw({}, "station: " + std::to_string(done) + " done, " +
                               std::to_string(failed) + " failed");
  runner.screen().leave();
  runner.summary();
  return runner.status();
}

} // namespace tool

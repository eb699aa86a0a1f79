// What the tool prints and the files it writes.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "input_file.h"
#include "stop_signals.h"
#include "tool.h"

#ifndef O_BINARY
// Only some platforms tell text from binary files; elsewhere a zero leaves the open() flags
// unchanged.
#define O_BINARY 0
#endif

namespace fs = std::filesystem;

namespace tool {

namespace {

// Where the JSON document goes once standard output carries the library's
// narration to standard error.
FILE *json_out = nullptr;

// Stops at 64 bytes, so a name that fills its field without a terminator is not read past its end.
std::size_t name_length(const char *name) {
  std::size_t n = 0;
  while (n < 64 && name[n] != '\0')
    ++n;
  return n;
}

// Call it before anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

} // namespace

std::string escaped_name(const char *name) {
  char text[ESCAPED_NAME_SIZE];
  orvane_escape_name(name, text);
  return std::string("\"") + text + "\"";
}

std::string raw_name(const char *name) {
  return std::string(name, name_length(name));
}

// Six digits is a minimum width, not a limit: 0x1000 becomes 0x001000, while 0x20000000 keeps its
// eight digits.
std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", value);
  return text;
}

// Units change at 1024 and 1048576: 1023 gives "1023 B" and 1536 gives "1.5 KiB". The cast in the
// last branch only sees values below 1024.
std::string size_text(uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
  return text;
}

// A board takes the line even with --json. Without one, --json drops it so that the document is
// not mixed with messages. Flushing stderr first keeps the two streams in order on a shared
// terminal.
void say(const Options &options, const std::string &line) {
  if (options.board != nullptr) {
    options.board->said(line);
    return;
  }
  if (options.json)
    return;
  std::fflush(stderr);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Unlike say(), this honours quiet, also for a board, and still prints with --json because it goes
// to standard error.
void note(const Options &options, const std::string &line) {
  if (options.quiet)
    return;
  if (options.board != nullptr) {
    options.board->noted(line);
    return;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "orvane: %s\n", line.c_str());
}

namespace {

// Standard output as it was before the library's narration was sent to
// standard error.
FILE *kept_stdout() {
  static FILE *kept = nullptr;
  if (kept != nullptr)
    return kept;
  // Text still buffered must leave while descriptor 1 is the original, or it would end up on
  // standard error.
  std::fflush(stdout);
  int saved = dup(1);
  if (saved < 0 || dup2(2, 1) < 0)
    fail(kBoardFailed, "cannot set up standard output: " + errno_text());
  kept = fdopen(saved, "wb");
  if (kept == nullptr)
    fail(kBoardFailed, "cannot set up standard output: " + errno_text());
  return kept;
}

} // namespace

// When the data itself went to standard output, the confirmation must not follow it there, so it
// becomes a note.
void say_written(const Options &options, const std::string &file,
                 const std::string &line) {
  if (is_standard_stream(file))
    note(options, line);
  else
    say(options, line);
}

void keep_stdout_for_json() { json_out = kept_stdout(); }

bool is_standard_stream(const std::string &file) { return file == "-"; }

std::string file_label(const std::string &file, bool output) {
  if (is_standard_stream(file))
    return output ? "standard output" : "standard input";
  return "'" + file + "'";
}

void print_json(const Options &options, const Json &document) {
  if (options.board != nullptr) {
    options.board->result(document);
    return;
  }
  if (!options.json)
    return;
  FILE *out = json_out != nullptr ? json_out : stdout;
  // File names may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default one would throw.
  std::string text =
      document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// Allocates the full limit at first and shrinks to the count read. The readers return either that
// count or one of the INPUT_ codes, which the switch turns into messages.
Bytes read_whole_file(const std::string &path, std::size_t limit,
                      const char *what, bool standard_input) {
  Bytes bytes(limit);
  long count;
  if (standard_input && is_standard_stream(path)) {
    if (isatty(0))
      fail(kBadInput, std::string("standard input is a terminal: give the ") +
                          what + " through a pipe or '< FILE'");
#ifdef _WIN32
    // Text mode would translate line endings and take a Ctrl-Z byte as the end of the data.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    count = read_input_stream(stdin, bytes.data(), limit);
  } else {
    count = read_input_file(path.c_str(), bytes.data(), limit);
  }
  // Without standard_input, '-' is an ordinary file name and is quoted like one.
  const std::string name =
      standard_input ? file_label(path, false) : "'" + path + "'";
  switch (count) {
  case INPUT_CANNOT_OPEN:
    fail(kBadInput, std::string("cannot open the ") + what + " " + name + ": " +
                        errno_text());
  case INPUT_READ_ERROR:
    fail(kBadInput,
         std::string("cannot read the ") + what + " " + name +
             (is_standard_stream(path) && standard_input ? ""
                                                         : " (is it a file?)"));
  case INPUT_TOO_LARGE:
    fail(kBadInput, std::string("the ") + what + " " + name +
                        " is too large (more than " + std::to_string(limit) +
                        " bytes)");
  default:
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
  }
}

// Data goes to a temporary file in the target's own directory, so the final rename stays within
// one file system. For "out/a.bin" the first name tried is "out/.a.bin.partial-0".
OutputFile::OutputFile(const Options &options, const std::string &path)
    : path_(path), board_(options.board) {
  if (is_standard_stream(path)) {
    if (options.json)
      fail(kBadInput, "with --json, standard output holds the JSON document: "
                      "give FILE as a file name, not '-'");
    stream_ = kept_stdout();
#ifdef _WIN32
    _setmode(_fileno(stream_), _O_BINARY);
#endif
    return;
  }
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty())
    dir = ".";
  std::string base = target.filename().string();
  // A path such as "out/" or ".." names a directory and leaves no usable base name.
  if (base.empty() || base == "." || base == "..")
    fail(kBadInput, "not a file name: '" + path + "'");
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_ =
        (dir / ("." + base + ".partial-" + std::to_string(attempt))).string();
    // O_EXCL refuses a name that exists, so another run's partial file is not reused; the loop
    // then tries the next suffix, up to 99. Any other error would recur, so it ends the loop.
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    if (fd_ < 0 && errno != EEXIST)
      break;
  }
  if (fd_ < 0)
    fail(kBoardFailed,
         "cannot create a file beside '" + path + "': " + errno_text());
  partial(true);
}

// An open descriptor means commit() did not get as far as closing the file, so the partial file is
// discarded. It is removed before it is unregistered, so a stop in between still covers it.
OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    close(fd_);
    std::remove(temp_.c_str());
  }
  partial(false);
}

void OutputFile::partial(bool add) {
  // Several boards write files at once: the layer removes theirs.
  if (board_ != nullptr) {
    // Output to standard output has no temporary file, hence nothing to register.
    if (!temp_.empty())
      board_->partial_file(temp_, add);
    return;
  }
  stop_signals_remove_on_stop(add ? temp_.c_str() : nullptr);
}

namespace {

// Moves a complete file into place; without `replace`, only where nothing
// has that name yet. Returns 0, or an errno value.
int move_into_place(const std::string &from, const std::string &to,
                    bool replace) {
#ifdef _WIN32
  // Without the replace flag the call fails if the target exists. Both Windows codes for that
  // become EEXIST, which commit() reports separately; the rest become EIO because they are not
  // errno values.
  if (MoveFileExA(from.c_str(), to.c_str(),
                  replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return 0;
  return GetLastError() == ERROR_ALREADY_EXISTS ||
                 GetLastError() == ERROR_FILE_EXISTS
             ? EEXIST
             : EIO;
#else
  if (replace)
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  // A hard link never replaces what is there.
  if (link(from.c_str(), to.c_str()) == 0) {
    // Both names now refer to the same file, so dropping the temporary one leaves the data under
    // its final name.
    unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST)
    return EEXIST;
  // A file system without hard links.
  struct stat existing;
  // lstat does not follow links, so even a dangling symbolic link counts as an existing name.
  if (lstat(to.c_str(), &existing) == 0)
    return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

} // namespace

// Meant to be called once with the complete contents, since it closes the descriptor. For standard
// output, replace has no effect.
void OutputFile::commit(const uint8_t *data, std::size_t size, bool replace) {
  if (stream_ != nullptr) {
    if (std::fwrite(data, 1, size, stream_) != size ||
        std::fflush(stream_) != 0)
      fail(kBoardFailed, "cannot write to standard output: " + errno_text());
    return;
  }
  std::size_t done = 0;
  while (done < size) {
    // Pieces of at most 1 GiB keep the count within an unsigned int; 2.5 GiB takes at least three
    // writes. A short write only advances done, and the loop continues from there.
    auto chunk = static_cast<unsigned>(
        std::min<std::size_t>(size - done, std::size_t{1} << 30));
    auto written = write(fd_, data + done, chunk);
    if (written <= 0)
      fail(kBoardFailed, "cannot write '" + path_ + "': " + errno_text());
    done += static_cast<std::size_t>(written);
  }
#ifndef _WIN32
  // The data is forced to disk before the rename, so that after a crash the final name does not
  // stand for contents that were never stored.
  if (fsync(fd_) != 0)
    fail(kBoardFailed, "cannot write '" + path_ + "': " + errno_text());
#endif
  // close() can still report a failed write, so its errno is kept and prevents the move.
  int result = close(fd_) == 0 ? 0 : errno;
  // Keeps the destructor from closing the descriptor again. It also stops it from removing the
  // file, which is why the failure branch below does that itself.
  fd_ = -1;
  if (result == 0)
    result = move_into_place(temp_, path_, replace);
  if (result != 0) {
    std::remove(temp_.c_str());
    if (result == EEXIST && !replace)
      fail(kBadInput, "'" + path_ + "' exists; it is not overwritten");
    fail(kBoardFailed,
         "cannot write '" + path_ + "': " + std::strerror(result));
  }
  partial(false);
}

} // namespace tool

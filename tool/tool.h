// orvane: the board tool. What the command families share: the global
// options, the one error type that carries an exit status up to main, the
// session with the board, and output.
#ifndef ORVANE_TOOL_TOOL_H
#define ORVANE_TOOL_TOOL_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane.h"

namespace tool {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kBoardFailed = 1; // the board or a transfer failed
constexpr int kBadInput = 2;    // refused before any request reached the board
constexpr int kDifferent = 3;   // a verify found a difference

struct Options {
  int verbosity = 0; // 0 quiet, 1 --verbose, 2 --debug
  bool json = false;
  bool quiet = false;
  std::string device;    // --device: BUS:DEVICE or a port path
  bool wait = false;     // --wait
  int wait_seconds = -1; // --wait=SECONDS; -1: until interrupted
  // A worker of a command on several boards (hidden): output goes to the
  // layer that started it as JSON lines (worker_event), and the board in
  // --device must still be this one: BUS:DEVICE:SERIAL.
  bool worker = false;
  std::string expect_board;
  // Only the command's inputs are checked: Session throws InputsChecked
  // where it would open the board.
  bool check_only = false;
  // --link as given (empty: not given); the form itself is the library's.
  std::string link;
};

// Ends a command: main prints the message on standard error and exits with
// the status.
class Failure : public std::runtime_error {
public:
  Failure(int status, const std::string &message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

[[noreturn]] inline void fail(int status, const std::string &message) {
  throw Failure(status, message);
}

// ---- arguments (args.cpp)

// A number in decimal or with 0x in hex; a leading zero is still decimal.
// Refused with status 2, naming `what`, when it is neither or above max.
uint64_t parse_number(const std::string &text, const char *what, uint64_t max);
uint32_t parse_slot(const std::string &text);
// The link's form (orvane_set_link_form): --link when given, else
// ORVANE_LINK when set, else plain. Refused with status 2, naming where it
// came from, when it is neither plain nor posted.
int choose_link_form(const std::string &option, bool option_given);

// ---- output (output.cpp)

// The record's name as text: at most 64 bytes, up to the first zero byte,
// quoted, with backslash escapes for anything but printable ASCII.
std::string escaped_name(const char *name);
// The name for JSON: up to the first zero byte, at most 64 bytes; bytes that
// are not UTF-8 become U+FFFD when the document is written.
std::string raw_name(const char *name);
std::string hex32(uint32_t value);
// Human-readable size: "1.0 MiB", "16.0 KiB", "512 B".
std::string size_text(uint64_t bytes);

// Text on standard output, unless --json (then nothing: the JSON document
// is the whole of standard output).
void say(const Options &options, const std::string &line);
// Notes and warnings on standard error (not with --quiet).
void note(const Options &options, const std::string &line);
// What a command that wrote `file` did: said, or, when standard output
// carried the data (FILE "-"), a note.
void say_written(const Options &options, const std::string &file,
                 const std::string &line);
// With --json, prints the document; call once per command. A worker sends
// it as its result.
void print_json(const Options &options, const Json &document);
// A worker's channel to the layer that started it: from now on standard
// output carries one JSON object a line (say, progress, result, ...).
void start_worker_channel();
// One line on that channel; nothing outside a worker.
void worker_event(const Json &event);
// Sends what the library prints on standard output to standard error, so
// that standard output holds the JSON document alone.
void keep_stdout_for_json();

// FILE "-" stands for standard input or output.
bool is_standard_stream(const std::string &file);
// How messages name FILE: quoted, or "standard input" / "standard output".
std::string file_label(const std::string &file, bool output);

// A whole file, refused (status 2) when it cannot be read or is over limit.
// With `standard_input`, FILE "-" is standard input, read to its end; a
// terminal there is refused.
Bytes read_whole_file(const std::string &path, std::size_t limit,
                      const char *what, bool standard_input = false);

// An output file that appears under its name only when complete: written
// to a temporary file beside it, renamed at the end, removed on failure and
// on Ctrl-C. FILE "-" is standard output instead (not with --json, whose
// document it is): the bytes go there once complete, and whatever the
// library prints goes to standard error.
class OutputFile {
public:
  // Creates the temporary file; a failure is status 1.
  OutputFile(const Options &options, const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Writes the bytes and moves the file into place; status 1 on failure.
  // Without `replace` an existing file is kept and the commit refused
  // (status 2).
  void commit(const uint8_t *data, std::size_t size, bool replace = true);

private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  FILE *stream_ = nullptr; // standard output, for FILE "-"
};

// ---- which board (devices_command.cpp)

// Refuses (status 2) a --device that is neither BUS:DEVICE nor a port path.
void check_device(const Options &options);
// The seconds of --wait=SECONDS; status 2 for anything but a whole number.
int parse_wait(const std::string &text);
// The attached board that --device means, after waiting for it with
// --wait; refuses to pick one of several (status 2) and fails when none is
// there (status 1), listing what is attached.
OrvaneBoard choose_board(const Options &options);
// The attached boards that --device means (all without it), in the order
// of bus and device number, after waiting for one with --wait.
std::vector<OrvaneBoard> matching_boards(const Options &options);

// ---- the board (session.cpp)

// What to check when no board can be opened: the platform's (set-up
// advice lives beside the doctor's checks, doctor_linux.cpp and
// doctor_windows.cpp).
extern const char kNotFoundHint[];

// The link to the board for one command. Opening it is the first request
// that reaches the board, so every refusal of bad input comes before.
class Session {
public:
  explicit Session(const Options &options);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  struct Version {
    int firmware = 0;
    bool sd_card = false;
  };
  Version version();
  // Refuses (status 1) while an SD card is inserted: the board must not be
  // written to then.
  void require_no_sd_card();
  // Bus and device number of the open board.
  void location(int *bus, int *address);
  // The first flash access resets the FPGA and so stops the running core;
  // tells the user once.
  void note_core_stopped();

private:
  bool told_stopped_ = false;
};

// ---- progress (progress_bar.cpp)

// A bar on standard error (a terminal, not --quiet) for the library's long
// operations. Each reset of the library's meter starts the next phase.
class ProgressBar {
public:
  struct Phase {
    std::string name;
    uint64_t total;      // bytes
    uint64_t unit_bytes; // bytes per position step (a sector while erasing)
  };
  ProgressBar(const Options &options, std::vector<Phase> phases);
  ~ProgressBar();
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;
  // The operation is complete: the bar's line ends at 100%.
  void finish();
};

// Phases of the flash writer for a region of `size` bytes.
std::vector<ProgressBar::Phase> write_phases(uint32_t size);
// Phases of the slot writer for `count` slots from `first`.
std::vector<ProgressBar::Phase> slot_phases(uint32_t first, uint32_t count);

// ---- commands (one file per family)

int command_devices(const Options &options);
int command_doctor(const Options &options);
// Times version queries and block reads of slot (default 15) in each of
// the link's forms; reads only.
int command_bench(const Options &options, const std::string &slot);
int command_info(const Options &options);
int command_read(const Options &options, bool all,
                 const std::vector<std::string> &args);
int command_write(const Options &options, const std::string &slot,
                  const std::string &core, const std::string &rom,
                  const std::string &name, bool name_given, bool verify);
int command_restore(const Options &options, bool all,
                    const std::vector<std::string> &args, bool verify);
int command_verify(const Options &options, bool all,
                   const std::vector<std::string> &args);
int command_extract(const Options &options, const std::string &slot,
                    const std::string &dir);
int command_start(const Options &options, const std::string &slot);
int command_jtag(const Options &options, const std::string &slot);
int command_bootloader(const Options &options);
int command_mem_read(const Options &options, const std::string &address,
                     const std::string &length, const std::string &file);
int command_mem_write(const Options &options, const std::string &address,
                      const std::string &file);

} // namespace tool

#endif

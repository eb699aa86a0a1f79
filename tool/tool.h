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

struct BoardRun;

struct Options {
  int verbosity = 0; // 0 quiet, 1 --verbose, 2 --debug
  bool json = false;
  bool quiet = false;
  std::string device;    // --device: BUS:DEVICE or a port path
  bool wait = false;     // --wait
  int wait_seconds = -1; // --wait=SECONDS; -1: until interrupted
  // Only the command's inputs are checked: Session throws InputsChecked
  // where it would open the board.
  bool check_only = false;
  // --link as given (empty: not given); the form itself is the library's.
  std::string link;
  int link_form = ORVANE_LINK_PLAIN; // what --link or ORVANE_LINK chose
  // One board of several, run on a thread of the layer (many_boards.cpp):
  // the board is opened through a handle of its own and what the command
  // says goes to the layer; null for a command on one board.
  BoardRun *board = nullptr;
};

// What a command on one board of several tells the layer that runs it, and
// what it asks of it. Called from the board's own thread.
struct BoardRun {
  virtual ~BoardRun() = default;
  // The command's lines (say), notes (note) and --json document.
  virtual void said(const std::string &line) = 0;
  virtual void noted(const std::string &line) = 0;
  virtual void result(const Json &document) = 0;
  // The library's lines for this board (its handle's output).
  virtual void library_line(int stream, const std::string &text) = 0;
  // The phase under way and the bytes done of it.
  virtual void progress(const std::string &phase, uint64_t done,
                        uint64_t total) = 0;
  // Facts for the station's log.
  virtual void firmware(int version) = 0;
  virtual void sha256(const std::string &digest) = 0;
  // An output file not yet complete, removed if the layer must end at once;
  // `add` false once it is complete or gone.
  virtual void partial_file(const std::string &path, bool add) = 0;
  // 0 while the board may go on; else the status the command ends with
  // once what it is writing is complete (128 + a stop request's signal, or
  // 1 when the layer itself failed), with the reason in *why.
  virtual int stopping(std::string *why) const = 0;

  OrvaneBoard chosen = {}; // as the layer listed it
  std::string record;      // --record for this board, or empty
  int argc = 0;            // this program's command line, for the recording
  const char *const *argv = nullptr;
  OrvaneHandle *handle = nullptr; // while the command has the board open
  bool lost = false;              // the board was found gone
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
// With --json, prints the document; call once per command. On one board
// of several it goes to the layer as the board's result.
void print_json(const Options &options, const Json &document);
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
  void partial(bool add);

  std::string path_;
  std::string temp_;
  BoardRun *board_ = nullptr;
  int fd_ = -1;
  FILE *stream_ = nullptr; // standard output, for FILE "-"
};

// ---- which board (devices_command.cpp)

// Refuses (status 2) a --device that is none of the library's forms
// (BUS:DEVICE, a port path, a serial number).
void check_device(const Options &options);
// The library's line for a refusal of opening or choosing the board
// `device` names (orvane_open_message).
std::string open_refusal(int result, const std::string &device);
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

// Where to look when no board is attached or none opens: the platform's
// (set-up advice lives beside the doctor's checks, doctor_linux.cpp and
// doctor_windows.cpp).
extern const char kOpenAdvice[];

// Thrown by Session in place of opening the board when the command's
// inputs are only being checked (Options::check_only).
struct InputsChecked {};

// The link to the board for one command. Opening it is the first request
// that reaches the board, so every refusal of bad input comes before. On
// one board of several the board is a handle of its own, else the
// library's default board; the operations below act on whichever it is.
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

  // The library's operations on this board, as orvane.h has them.
  int readflash(uint8_t *buffer, uint32_t count, uint32_t address);
  int restoreflash(const uint8_t *data, uint32_t size, uint32_t address);
  int writeflash_slots(const uint8_t *data, uint32_t first, uint32_t count,
                       uint32_t *written);
  int verifyflash(const uint8_t *expected, uint32_t count, uint32_t address,
                  uint32_t *first_difference, uint32_t *differing);
  int readslotinfo(uint32_t slot, CoreInfo *info);
  int extract_info(uint32_t slot, CoreInfo *info);
  int extract(uint32_t slot, const CoreInfo *info, uint8_t *image,
              uint8_t *core);
  int startcore(int32_t slot);
  int setjtagslot(int32_t slot);
  int start_bootloader();
  int read_memory(uint8_t *destination, uint32_t size, uint32_t address);
  int write_memory(const uint8_t *source, uint32_t size, uint32_t address);

private:
  const Options &options_;
  OrvaneHandle *handle_ = nullptr; // null: the default board
  bool told_stopped_ = false;
};

// The status a command ends with when a stop request ended an operation
// early (OP_STOPPED): only on one board of several, whose layer asks the
// library to stop; with the reason in *why.
int stopped_status(const Options &options, std::string *why);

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

  struct State;

private:
  State *state_ = nullptr;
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

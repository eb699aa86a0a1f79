// orvane on several boards at once: `--device all`, `--device` given more
// than once, and `orvane station`. A layer above the commands: it chooses
// the boards, checks the command's inputs once, runs this program again
// for each board as a worker (one process per board, since the library
// keeps one link per process) and draws the workers' progress and results.
#ifndef ORVANE_TOOL_MANY_H
#define ORVANE_TOOL_MANY_H

#include <functional>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

// A command as each board's worker runs it.
struct ManyRequest {
  std::string command; // info, write, read, ...
  // The command and its arguments, as the worker's command line has them.
  std::vector<std::string> words;
  // The index in words of read's FILE, which names a file per board
  // through {port} and {serial}; -1 for none.
  int file_word = -1;
  // --record FILE, with {port} and {serial} too; empty for none.
  std::string record;
  // Runs the command's own checks of its inputs on `words` (one board's),
  // up to the point where it would open the board.
  std::function<void(const Options &, const std::vector<std::string> &)> check;
};

// Every --device given ("all" among them) when they choose more than one
// board, else false: then the command runs on one board, as always.
bool several_boards(const std::vector<std::string> &devices);

// Runs the request on every board that `devices` choose; the exit status.
int run_on_boards(const Options &options,
                  const std::vector<std::string> &devices,
                  const ManyRequest &request);

struct StationOptions {
  bool quiet = false; // no terminal bell
  long count = -1;    // stop after this many boards; -1: until interrupted
  std::string log;    // JSON lines, appended
  std::string record; // a directory for one capture per board
};

// Serves each board attached now and each one plugged in later.
int run_station(const Options &options, const StationOptions &station,
                const ManyRequest &request);

// Thrown by Session in place of opening the board when the command's
// inputs are only being checked (Options::check_only).
struct InputsChecked {};

std::string sha256_hex(const uint8_t *data, std::size_t size);

// ---- the worker processes, a platform's part (workers_linux.cpp,
// workers_windows.cpp)

namespace workers {

struct Output {
  int worker;
  bool ended = false;
  std::string line; // a line of the worker's standard output
  int status = 0;   // once ended: the exit status, or 128 + a signal
  bool signalled = false;
  std::string how; // once signalled: "signal 9", or what else ended it
  std::string err; // once ended: what it wrote on standard error
};

// Starts this program with `args`; the worker's number.
int start(const std::vector<std::string> &args);
// Waits up to timeout_ms for output of the workers and their ends.
std::vector<Output> wait(int timeout_ms);
int running();

// Ctrl-C and the other stop requests while workers run: counted here and
// passed on to the workers, which finish the slot they are writing.
void catch_stops();
// The first request's signal, or 0.
int stop_signal();
int stops();

// In a worker: a layer that went away leaves the worker writing into a
// closed pipe, which must not end it in the middle of a slot.
void become_worker();

// Whether standard error is a terminal, and its width.
bool terminal();
int terminal_width();

} // namespace workers

} // namespace tool

#endif

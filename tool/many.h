// orvane on several boards at once: `--device all`, `--device` given more
// than once, and `orvane station`. A layer above the commands: it chooses
// the boards, checks the command's inputs once, runs the command for each
// board on a thread of its own, through a handle of its own, and draws the
// boards' progress and results.
#ifndef ORVANE_TOOL_MANY_H
#define ORVANE_TOOL_MANY_H

#include <functional>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

// A command as each board runs it.
struct ManyRequest {
  std::string command; // info, write, read, ...
  // The command and its arguments, as the log and the checks name them.
  std::vector<std::string> words;
  // read's FILE, which names a file per board through {port} and
  // {serial}; empty for none.
  std::string file;
  // --record FILE, with {port} and {serial} too; empty for none.
  std::string record;
  // Runs the command with these options (Options::board set for a board,
  // or check_only set to check its inputs), read's FILE being `file`.
  std::function<int(const Options &, const std::string &file)> run;
  // This program's command line, for the recordings.
  int argc = 0;
  const char *const *argv = nullptr;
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

std::string sha256_hex(const uint8_t *data, std::size_t size);

// Whether standard error is a terminal that takes the codes that redraw
// lines in place, and its width (terminal_linux.cpp, terminal_windows.cpp).
bool terminal();
int terminal_width();

} // namespace tool

#endif

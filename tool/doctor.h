// orvane doctor: the checks as the command prints them, and the part of
// them that only the platform can make (doctor_linux.cpp,
// doctor_windows.cpp). Nothing here writes to a board or changes the
// machine.
#ifndef ORVANE_TOOL_DOCTOR_H
#define ORVANE_TOOL_DOCTOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane.h"

namespace tool {
namespace doctor {

enum class Status { Ok, Problem, Skipped };

struct Check {
  std::string name;
  std::string board; // BUS:DEVICE, or empty for the machine as a whole
  Status status = Status::Ok;
  std::string detail;
  std::string fix; // what to do; empty when there is nothing to do
};

// What the platform sees of one board. Taken before the library opens it,
// so that nothing of this program holds the board meanwhile.
class BoardLook {
public:
  explicit BoardLook(const OrvaneBoard &board);
  ~BoardLook();
  BoardLook(const BoardLook &) = delete;
  BoardLook &operator=(const BoardLook &) = delete;

  // The platform's checks of the board, in their order, given what the
  // library found.
  void add_checks(const OrvaneInspection &found,
                  std::vector<Check> *checks) const;
  // Whether this failure to open the board means that another program has
  // it open.
  bool in_use_at_open(int open) const;
  // The programs that hold the board, as far as the platform can tell
  // ("orvane (pid 1234)"), or empty.
  std::string holders() const;

private:
  struct Facts;
  std::unique_ptr<Facts> facts_;
  std::string board_;
};

// The platform's checks that need no board (where the rule that would let
// this user open one is), for a machine with none attached.
void add_checks_without_board(std::vector<Check> *checks);
// What to do when no board shows on the bus.
std::string no_board_fix();

} // namespace doctor
} // namespace tool

#ifdef __linux__
// What the Linux checks are made of, for their tests.
#include "doctor_access_linux.h"
#include "doctor_rules_linux.h"
#endif

#endif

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

#ifdef __linux__
// What a udev rule file does for the board.
struct RuleFile {
  std::string path;
  bool read_by_udev = false; // in a folder udev reads, and not overridden
  bool uaccess = false;      // TAG+="uaccess": the user at the seat
  std::string group;         // GROUP="..."
  std::string mode;          // MODE="..."
  std::string owner;         // OWNER="..."
};

// The rule files in `read` (folders udev reads, the first one winning over
// same-named files in later ones) and in `unread` (folders udev does not
// read) that name the board's vendor and product.
std::vector<RuleFile> find_rules(const std::vector<std::string> &read,
                                 const std::vector<std::string> &unread,
                                 uint16_t vendor, uint16_t product);

// One entry of a file's access list.
struct AclEntry {
  int tag;  // ACL_USER, ACL_GROUP, ACL_MASK, ...
  int perm; // ACL_READ | ACL_WRITE | ACL_EXECUTE
  unsigned id;
};
// The file's access list; empty when it has none beyond its mode.
std::vector<AclEntry> read_acl(const std::string &path);

// A device node as the doctor sees it.
struct NodeFacts {
  bool exists = false;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0; // permission bits
  std::string group; // the name of gid
  std::vector<AclEntry> acl;
};

// The user who asks: this login's groups, and those the group database
// lists the user in (more, for a group added since the login began).
struct Asker {
  unsigned uid = 0;
  std::string name;
  std::vector<unsigned> gids;
  std::vector<std::string> group_names; // of gids
  std::vector<std::string> listed_in;
  static Asker self();
};

// Why `asker` may read and write the node, as the kernel decides it
// ("as a member of the group plugdev"); empty when it may not.
std::string why_allowed(const NodeFacts &node, const Asker &asker);
// What would let `asker` open the node, from what the rules say.
std::string access_fix(const NodeFacts &node, const Asker &asker,
                       const std::vector<RuleFile> &rules);
#endif

} // namespace doctor
} // namespace tool

#endif

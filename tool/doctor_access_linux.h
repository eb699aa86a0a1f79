// orvane doctor on Linux: who may open the board's device node and why,
// from its owner, group, mode and access list and this user's groups
// (doctor_access_linux.cpp).
#ifndef ORVANE_TOOL_DOCTOR_ACCESS_LINUX_H
#define ORVANE_TOOL_DOCTOR_ACCESS_LINUX_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "doctor_rules_linux.h"

namespace tool {
namespace doctor {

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

// A user's or a group's name, or its number when it has none.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);
// "this user (NAME, uid N)"
std::string user_text();
// The node's owner, group, mode and access list.
std::string node_text(const std::string &path, const NodeFacts &node);

} // namespace doctor
} // namespace tool

#endif

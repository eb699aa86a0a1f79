// orvane doctor on Linux: the device node's owner, group, mode and access
// list, this user's groups, and from them whether and why the kernel lets
// this user open the node, or what would. Everything here only looks.
#include <endian.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "doctor_access_linux.h"

namespace tool {
namespace doctor {

// Collects what decides access to a device node and turns it into sentences for the report.
// read_acl decodes the node's access list, and Asker::self gathers the user's ids, groups and the
// groups the database lists. why_allowed weighs both in the kernel's permission order and gives an
// empty string when reading and writing are not both granted. access_fix takes the same facts plus
// the udev rules and picks one step to take. Name lookups fall back to the number, so a text can
// still name an owner or group.
std::string user_name(uid_t uid) {
  passwd *entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  group *entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

namespace {

std::string mode_text(mode_t mode) {
  char text[32];
  std::snprintf(text, sizeof text, "%04o (%c%c%c%c%c%c%c%c%c)", mode & 07777,
                mode & S_IRUSR ? 'r' : '-', mode & S_IWUSR ? 'w' : '-',
                mode & S_IXUSR ? 'x' : '-', mode & S_IRGRP ? 'r' : '-',
                mode & S_IWGRP ? 'w' : '-', mode & S_IXGRP ? 'x' : '-',
                mode & S_IROTH ? 'r' : '-', mode & S_IWOTH ? 'w' : '-',
                mode & S_IXOTH ? 'x' : '-');
  return text;
}

std::string perm_text(int perm) {
  std::string text;
  text += perm & ACL_READ ? 'r' : '-';
  text += perm & ACL_WRITE ? 'w' : '-';
  text += perm & ACL_EXECUTE ? 'x' : '-';
  return text;
}

bool read_write(int perm) {
  return (perm & (ACL_READ | ACL_WRITE)) == (ACL_READ | ACL_WRITE);
}

// Reloading makes udev read the rule files again but leaves existing nodes as they are; plugging
// in makes a new node, to which the rules are then applied.
const char kReplug[] =
    "sudo udevadm control --reload, then unplug the board and plug it in "
    "again";

} // namespace

std::vector<AclEntry> read_acl(const std::string &path) {
  std::vector<AclEntry> entries;
  unsigned char buffer[4096];
  ssize_t size =
      getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  // A failed getxattr gives -1. The cast keeps the comparison signed; against an unsigned sizeof,
  // -1 would become a huge size and pass.
  if (size < static_cast<ssize_t>(sizeof(posix_acl_xattr_header)))
    return entries;
  uint32_t version;
  std::memcpy(&version, buffer, sizeof version);
  if (le32toh(version) != POSIX_ACL_XATTR_VERSION)
    return entries;
  // Entries of 8 bytes follow a 4-byte header, in little-endian order: 44 bytes hold five entries,
  // at 4, 12, 20, 28 and 36. The bound leaves out a partial entry at the end.
  for (std::size_t at = sizeof(posix_acl_xattr_header);
       at + sizeof(posix_acl_xattr_entry) <= static_cast<std::size_t>(size);
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry raw;
    std::memcpy(&raw, buffer + at, sizeof raw);
    AclEntry entry;
    entry.tag = le16toh(raw.e_tag);
    entry.perm = le16toh(raw.e_perm);
    entry.id = le32toh(raw.e_id);
    entries.push_back(entry);
  }
  // The owner, group and other entries alone repeat the mode.
  bool beyond_mode = false;
  for (const AclEntry &entry : entries)
    beyond_mode = beyond_mode || entry.tag == ACL_USER ||
                  entry.tag == ACL_GROUP || entry.tag == ACL_MASK;
  if (!beyond_mode)
    entries.clear();
  return entries;
}

std::string user_text() {
  return "this user (" + user_name(getuid()) + ", uid " +
         std::to_string(getuid()) + ")";
}

std::string node_text(const std::string &path, const NodeFacts &node) {
  std::string text = path + ": owner " + user_name(node.uid) + ", group " +
                     node.group + ", mode " + mode_text(node.mode);
  if (node.acl.empty())
    return text + ", no access list";
  text += ", access list:";
  for (const AclEntry &entry : node.acl) {
    if (entry.tag == ACL_USER)
      text += " user " + user_name(entry.id) + " " + perm_text(entry.perm);
    else if (entry.tag == ACL_GROUP)
      text += " group " + group_name(entry.id) + " " + perm_text(entry.perm);
    else if (entry.tag == ACL_MASK)
      text += " mask " + perm_text(entry.perm);
  }
  return text;
}

Asker Asker::self() {
  Asker asker;
  asker.uid = geteuid();
  asker.name = user_name(getuid());
  std::vector<gid_t> groups(static_cast<std::size_t>(
      std::max(0, static_cast<int>(getgroups(0, nullptr)))));
  int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  // getgroups may or may not include the effective group, so it is added here. A duplicate does no
  // harm, as the lists are only searched.
  groups.push_back(getegid());
  for (gid_t gid : groups) {
    asker.gids.push_back(gid);
    asker.group_names.push_back(group_name(gid));
  }
  // The database may list more than this login has: a group added since.
  passwd *self = getpwuid(getuid());
  setgrent();
  while (group *entry = getgrent()) {
    // A user's primary group is set in the passwd entry and often missing from the group's member
    // list, so it is compared by number first.
    bool listed = self != nullptr && self->pw_gid == entry->gr_gid;
    for (char **member = entry->gr_mem; !listed && *member != nullptr; ++member)
      listed = asker.name == *member;
    if (listed)
      asker.listed_in.push_back(entry->gr_name);
  }
  endgrent();
  return asker;
}

namespace {

bool has(const std::vector<unsigned> &list, unsigned value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool has(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

int acl_perm(const std::vector<AclEntry> &acl, int tag, int otherwise) {
  for (const AclEntry &entry : acl)
    if (entry.tag == tag)
      return entry.perm;
  return otherwise;
}

} // namespace

// Gives the reason as a phrase, or an empty string when access is not both read and write. An
// owner or named user who matches ends the search even when refused: an owner under mode 0460 gets
// 4, read only, and so an empty string, although the group has 6.
std::string why_allowed(const NodeFacts &node, const Asker &asker) {
  if (asker.uid == 0)
    return "as root";
  const int all = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  // The kernel's order: owner, named user, the groups, the others; the
  // first class the user falls in decides.
  if (node.uid == asker.uid)
    return read_write((node.mode >> 6) & all) ? "as its owner" : "";
  // Without a mask entry this is 7, which leaves the permissions it is combined with unchanged.
  // With one, it limits named users and groups: an entry of 6 under a mask of 4 gives 4, which is
  // refused.
  const int mask = acl_perm(node.acl, ACL_MASK, all);
  for (const AclEntry &entry : node.acl)
    if (entry.tag == ACL_USER && entry.id == asker.uid)
      return read_write(entry.perm & mask)
                 ? "through the node's access list, which names this user"
                 : "";
  // The groups are tried one after another until one grants both rights. Once a group has matched,
  // the others' bits no longer count: under mode 0606 a member of the node's group is refused
  // though others may read and write.
  bool in_a_group = false;
  if (has(asker.gids, node.gid)) {
    in_a_group = true;
    // With an access list the mode's group bits are its mask.
    const int perm = node.acl.empty()
                         ? (node.mode >> 3) & all
                         : acl_perm(node.acl, ACL_GROUP_OBJ, 0) & mask;
    if (read_write(perm))
      return "as a member of the group " + node.group;
  }
  for (const AclEntry &entry : node.acl)
    if (entry.tag == ACL_GROUP && has(asker.gids, entry.id)) {
      in_a_group = true;
      if (read_write(entry.perm & mask))
        return "as a member of the group " + group_name(entry.id) +
               ", through the node's access list";
    }
  if (in_a_group)
    return "";
  return read_write(node.mode & all) ? "as the node's mode lets every user"
                                     : "";
}

// Tries the causes in the order they must be cured: no rule in use, a rule not yet applied to the
// node, then a user outside the rule's group. Only the first one found is reported.
std::string access_fix(const NodeFacts &node, const Asker &asker,
                       const std::vector<RuleFile> &rules) {
  const RuleFile *rule = applied_rule(rules);
  if (rule == nullptr) {
    if (const RuleFile *elsewhere = unread_rule(rules))
      return "link the rule where udev reads it: sudo ln -s " +
             elsewhere->path + " /etc/udev/rules.d/, then " + kReplug;
    return std::string("install the udev rule (the orvane package puts it "
                       "in ") +
           kPackageRule + "; see ACCESS RIGHTS in 'man orvane'), then " +
           kReplug;
  }
  // Once applied, the rule's group shows on the node.
  if (node.exists && !rule->group.empty() && node.group != rule->group)
    return std::string("the rule has not been applied to the board: ") +
           kReplug;
  if (!rule->group.empty()) {
    // A process keeps the groups it got at login, so a group that the database lists but this
    // process lacks calls for a new login, not for another usermod.
    if (has(asker.listed_in, rule->group) &&
        !has(asker.group_names, rule->group))
      return asker.name + " is in the group " + rule->group +
             " since this login began: log out and in again";
    return "add this user to the group " + rule->group + " (sudo usermod -aG " +
           rule->group + " " + asker.name + ") and log in again" +
           (rule->uaccess ? ", or work logged in at the machine itself" : "");
  }
  if (rule->uaccess)
    return "log in at the machine itself: the rule gives access to the user "
           "at the seat only";
  return "the rule grants this user nothing: see ACCESS RIGHTS in 'man "
         "orvane'";
}

} // namespace doctor
} // namespace tool

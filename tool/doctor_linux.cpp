// orvane doctor on Linux: the board's device node, who may open it and why,
// the udev rule that would let this user, a kernel driver on interface 0
// and the programs that hold the node. Everything here only looks.
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <linux/usbdevice_fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "doctor.h"
#include "tool.h"

namespace tool {

const char kNotFoundHint[] =
    "no board could be opened. Check the cable and that the board shows up "
    "on the USB bus ('lsusb'); if it does, this user may lack the right to "
    "open it: see ACCESS RIGHTS in 'man orvane'. 'orvane doctor' checks "
    "each step and says what to do.";

namespace doctor {

namespace {

// Where udev reads rules, the first winning over same-named files in the
// others; and where an install under /usr/local puts the rule, which udev
// does not read.
const std::vector<std::string> kRuleFolders = {
    "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
    "/lib/udev/rules.d"};
const std::vector<std::string> kUnreadRuleFolders = {
    "/usr/local/lib/udev/rules.d"};
const char kPackageRule[] = "/usr/lib/udev/rules.d/60-orvane.rules";

std::string user_name(uid_t uid) {
  passwd *entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  group *entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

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

std::string trim(const std::string &text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos)
    return "";
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The rule's lines, continuations joined, comments dropped.
std::vector<std::string> rule_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    joined += line;
    std::string text = trim(joined);
    joined.clear();
    if (!text.empty() && text[0] != '#')
      lines.push_back(text);
  }
  return lines;
}

// The value a key is given or compared with in one rule line, e.g.
// value(line, "GROUP", "=") for GROUP="plugdev".
bool find_value(const std::string &line, const std::string &key,
                const std::string &op, std::string *value) {
  for (std::size_t at = line.find(key); at != std::string::npos;
       at = line.find(key, at + 1)) {
    // A key starts the line or follows a separator.
    if (at > 0 && line[at - 1] != ',' && line[at - 1] != ' ' &&
        line[at - 1] != '\t')
      continue;
    std::size_t next = at + key.size();
    while (next < line.size() && line[next] == ' ')
      ++next;
    if (line.compare(next, op.size(), op) != 0)
      continue;
    next += op.size();
    while (next < line.size() && line[next] == ' ')
      ++next;
    if (next >= line.size() || line[next] != '"')
      continue;
    std::size_t close = line.find('"', next + 1);
    if (close == std::string::npos)
      return false;
    *value = line.substr(next + 1, close - next - 1);
    return true;
  }
  return false;
}

bool same_hex(const std::string &text, uint16_t value) {
  char expected[8];
  std::snprintf(expected, sizeof expected, "%04x", value);
  return text.size() == 4 && strncasecmp(text.c_str(), expected, 4) == 0;
}

bool matches_board(const std::string &line, uint16_t vendor, uint16_t product) {
  // Only lines for the USB device itself grant its node (not, say, those
  // for the hidraw device of an HID-class board).
  std::string subsystem;
  if (find_value(line, "SUBSYSTEM", "==", &subsystem) && subsystem != "usb")
    return false;
  std::string found_vendor;
  std::string found_product;
  return (find_value(line, "ATTR{idVendor}", "==", &found_vendor) ||
          find_value(line, "ATTRS{idVendor}", "==", &found_vendor)) &&
         (find_value(line, "ATTR{idProduct}", "==", &found_product) ||
          find_value(line, "ATTRS{idProduct}", "==", &found_product)) &&
         same_hex(found_vendor, vendor) && same_hex(found_product, product);
}

// What a rule file does for the board, or false when it does not name it.
bool read_rule(const std::string &path, uint16_t vendor, uint16_t product,
               RuleFile *rule) {
  bool names = false;
  for (const std::string &line : rule_lines(path)) {
    if (!matches_board(line, vendor, product))
      continue;
    names = true;
    std::string value;
    if ((find_value(line, "TAG", "+=", &value) ||
         find_value(line, "TAG", "=", &value)) &&
        value == "uaccess")
      rule->uaccess = true;
    if (find_value(line, "GROUP", "=", &value))
      rule->group = value;
    if (find_value(line, "MODE", "=", &value))
      rule->mode = value;
    if (find_value(line, "OWNER", "=", &value))
      rule->owner = value;
  }
  return names;
}

// The names of the rule files in a folder, in order.
std::vector<std::string> rule_names(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0)
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder seen before under another name (/lib and /usr/lib are often
// one).
bool seen_folder(const std::string &folder, std::set<std::string> *seen) {
  char real[4096];
  std::string key =
      realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
  return !seen->insert(key).second;
}

std::string rule_grants(const RuleFile &rule) {
  std::vector<std::string> parts;
  if (rule.uaccess)
    parts.push_back("the user logged in at the machine (uaccess)");
  if (!rule.group.empty())
    parts.push_back("the group " + rule.group +
                    (rule.mode.empty() ? "" : " (mode " + rule.mode + ")"));
  else if (!rule.mode.empty())
    parts.push_back("mode " + rule.mode);
  if (!rule.owner.empty())
    parts.push_back("the user " + rule.owner);
  if (parts.empty())
    return "nothing (it names the board but grants no access)";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : ", ") + parts[i];
  return text;
}

} // namespace

std::vector<RuleFile> find_rules(const std::vector<std::string> &read,
                                 const std::vector<std::string> &unread,
                                 uint16_t vendor, uint16_t product) {
  std::vector<RuleFile> rules;
  std::set<std::string> taken; // names that an earlier folder decides
  std::set<std::string> folders;
  for (const std::string &folder : read) {
    if (seen_folder(folder, &folders))
      continue;
    for (const std::string &name : rule_names(folder)) {
      const bool overridden = !taken.insert(name).second;
      RuleFile rule;
      rule.path = folder + "/" + name;
      if (read_rule(rule.path, vendor, product, &rule)) {
        rule.read_by_udev = !overridden;
        rules.push_back(rule);
      }
    }
  }
  for (const std::string &folder : unread) {
    if (seen_folder(folder, &folders))
      continue;
    for (const std::string &name : rule_names(folder)) {
      RuleFile rule;
      rule.path = folder + "/" + name;
      if (read_rule(rule.path, vendor, product, &rule))
        rules.push_back(rule);
    }
  }
  return rules;
}

std::vector<AclEntry> read_acl(const std::string &path) {
  std::vector<AclEntry> entries;
  unsigned char buffer[4096];
  ssize_t size =
      getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  if (size < static_cast<ssize_t>(sizeof(posix_acl_xattr_header)))
    return entries;
  uint32_t version;
  std::memcpy(&version, buffer, sizeof version);
  if (le32toh(version) != POSIX_ACL_XATTR_VERSION)
    return entries;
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

struct BoardLook::Facts {
  std::string node;
  std::string port_path;
  NodeFacts info;
  int stat_errno = 0;
  // What the node's own query says is bound to interface 0 ("usbfs" when
  // a program has claimed it); empty when nothing is. Unknown when the node
  // does not open for this user.
  std::string driver;
  bool driver_known = false;
  std::vector<RuleFile> rules;
};

BoardLook::BoardLook(const OrvaneBoard &board)
    : facts_(new Facts),
      board_(std::to_string(board.bus) + ":" + std::to_string(board.address)) {
  Facts &facts = *facts_;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", board.bus,
                board.address);
  facts.node = node;
  facts.port_path = board.port_path;
  struct stat info;
  facts.info.exists = stat(node, &info) == 0;
  facts.stat_errno = facts.info.exists ? 0 : errno;
  if (facts.info.exists) {
    facts.info.uid = info.st_uid;
    facts.info.gid = info.st_gid;
    facts.info.mode = info.st_mode & 07777;
    facts.info.group = group_name(info.st_gid);
    facts.info.acl = read_acl(node);
  }
  // The driver's name is the node's to tell; libusb only says whether there
  // is one.
  int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    usbdevfs_getdriver query;
    std::memset(&query, 0, sizeof query);
    query.interface = 0;
    if (ioctl(fd, USBDEVFS_GETDRIVER, &query) == 0) {
      query.driver[sizeof query.driver - 1] = '\0';
      facts.driver = query.driver;
      facts.driver_known = true;
    } else {
      facts.driver_known = errno == ENODATA;
    }
    close(fd);
  }
  facts.rules =
      find_rules(kRuleFolders, kUnreadRuleFolders, ORVANE_VID, ORVANE_PID);
}

BoardLook::~BoardLook() = default;

namespace {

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

// The rule that udev applies, if any.
const RuleFile *applied_rule(const std::vector<RuleFile> &rules) {
  for (const RuleFile &rule : rules)
    if (rule.read_by_udev)
      return &rule;
  return nullptr;
}

const RuleFile *unread_rule(const std::vector<RuleFile> &rules) {
  for (const RuleFile &rule : rules)
    if (!rule.read_by_udev)
      return &rule;
  return nullptr;
}

std::string rules_text(const std::vector<RuleFile> &rules) {
  if (rules.empty())
    return "no rule names the board in /etc/udev/rules.d or "
           "/usr/lib/udev/rules.d";
  std::string text;
  for (const RuleFile &rule : rules) {
    if (!text.empty())
      text += "; ";
    text += rule.path +
            (rule.read_by_udev ? " grants "
                               : " (not read by udev: "
                                 "it would grant ") +
            rule_grants(rule) + (rule.read_by_udev ? "" : ")");
  }
  return text;
}

const char kReplug[] =
    "sudo udevadm control --reload, then unplug the board and plug it in "
    "again";

} // namespace

Asker Asker::self() {
  Asker asker;
  asker.uid = geteuid();
  asker.name = user_name(getuid());
  std::vector<gid_t> groups(static_cast<std::size_t>(
      std::max(0, static_cast<int>(getgroups(0, nullptr)))));
  int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(0, count)));
  groups.push_back(getegid());
  for (gid_t gid : groups) {
    asker.gids.push_back(gid);
    asker.group_names.push_back(group_name(gid));
  }
  // The database may list more than this login has: a group added since.
  passwd *self = getpwuid(getuid());
  setgrent();
  while (group *entry = getgrent()) {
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

std::string why_allowed(const NodeFacts &node, const Asker &asker) {
  if (asker.uid == 0)
    return "as root";
  const int all = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  // The kernel's order: owner, named user, the groups, the others; the
  // first class the user falls in decides.
  if (node.uid == asker.uid)
    return read_write((node.mode >> 6) & all) ? "as its owner" : "";
  const int mask = acl_perm(node.acl, ACL_MASK, all);
  for (const AclEntry &entry : node.acl)
    if (entry.tag == ACL_USER && entry.id == asker.uid)
      return read_write(entry.perm & mask)
                 ? "through the node's access list, which names this user"
                 : "";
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

void BoardLook::add_checks(const OrvaneInspection &found,
                           std::vector<Check> *checks) const {
  const Facts &facts = *facts_;
  auto add = [&](const char *name, Status status, const std::string &detail,
                 const std::string &fix = "") {
    Check made;
    made.name = name;
    made.board = board_;
    made.status = status;
    made.detail = detail;
    made.fix = fix;
    checks->push_back(made);
  };
  const bool opened = found.open == 0;
  const bool refused = found.open == -3;

  // The device node.
  if (facts.info.exists)
    add("device node", Status::Ok, node_text(facts.node, facts.info));
  else if (opened)
    add("device node", Status::Ok,
        "libusb opened the board; its node " + facts.node +
            " cannot be looked at here (" + std::strerror(facts.stat_errno) +
            ")");
  else
    add("device node", Status::Problem,
        facts.node + " is missing (" + std::strerror(facts.stat_errno) + ")",
        "udev has not made the board's node: unplug the board and plug it in "
        "again; if it stays missing, see that udev (systemd-udevd) runs");

  // Whether this user may open it.
  if (opened) {
    const std::string why =
        facts.info.exists ? why_allowed(facts.info, Asker::self()) : "";
    add("access", Status::Ok,
        user_text() + " can open the board" +
            (why.empty() ? std::string() : " (" + why + ")"));
  } else if (refused) {
    add("access", Status::Problem,
        user_text() + " may not read and write " + facts.node,
        access_fix(facts.info, Asker::self(), facts.rules));
  } else {
    add("access", Status::Problem,
        std::string("libusb could not open the board: ") +
            orvane_usb_error_text(found.open),
        "unplug the board and plug it in again");
  }

  // The rule.
  if (applied_rule(facts.rules) != nullptr)
    add("udev rule", Status::Ok, rules_text(facts.rules));
  else if (refused)
    add("udev rule", Status::Problem, rules_text(facts.rules),
        access_fix(facts.info, Asker::self(), facts.rules));
  else
    add("udev rule", Status::Ok,
        rules_text(facts.rules) +
            "; this user opens the board without one (other users need it: "
            "see ACCESS RIGHTS in 'man orvane')");

  // A kernel driver on interface 0.
  const std::string driver =
      facts.driver_known && !facts.driver.empty() && facts.driver != "usbfs"
          ? "the kernel driver '" + facts.driver + "'"
          : std::string("a kernel driver");
  if (!opened) {
    add("kernel driver", Status::Skipped, "not known without opening the board",
        "see the problems above");
  } else if (found.kernel_driver == 0) {
    add("kernel driver", Status::Ok,
        facts.driver == "usbfs"
            ? "none is bound to interface 0 (a program has claimed it "
              "through usbfs)"
            : "none is bound to interface 0");
  } else if (found.kernel_driver != 1) {
    add("kernel driver", Status::Skipped,
        std::string("libusb could not tell: ") +
            orvane_usb_error_text(found.kernel_driver),
        "unplug the board and plug it in again");
  } else if (found.detach != 0) {
    add("kernel driver", Status::Problem,
        driver + " is bound to interface 0 and could not be detached (" +
            orvane_usb_error_text(found.detach) + ")",
        "unbind it: echo -n " +
            (facts.port_path.empty() ? std::string("BUS-PORT")
                                     : facts.port_path) +
            ":1.0 | sudo tee /sys/bus/usb/drivers/" +
            (facts.driver_known && !facts.driver.empty() ? facts.driver
                                                         : "DRIVER") +
            "/unbind");
  } else {
    add("kernel driver", Status::Ok,
        driver +
            " is bound to interface 0; orvane and update detach it when "
            "they open the board" +
            (found.attach == 0
                 ? std::string(", and the doctor bound it again after its "
                               "look")
                 : ", and it could not be bound again after the doctor's "
                   "look (" +
                       std::string(orvane_usb_error_text(found.attach)) +
                       "): plugging the board in again brings it back"));
  }
}

bool BoardLook::in_use_at_open(int) const { return false; }

std::string BoardLook::holders() const {
  struct stat node;
  if (stat(facts_->node.c_str(), &node) != 0)
    return "";
  std::string found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr)
    return "";
  const std::string self = std::to_string(getpid());
  while (dirent *entry = readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid == self ||
        pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string fds = "/proc/" + pid + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
      continue; // another user's, or gone
    bool holds = false;
    while (dirent *fd = readdir(dir)) {
      struct stat target;
      if (fd->d_name[0] != '.' &&
          stat((fds + "/" + fd->d_name).c_str(), &target) == 0 &&
          target.st_dev == node.st_dev && target.st_ino == node.st_ino) {
        holds = true;
        break;
      }
    }
    closedir(dir);
    if (!holds)
      continue;
    std::string name;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::getline(comm, name);
    found += (found.empty() ? "" : ", ") + (name.empty() ? "?" : name) +
             " (pid " + pid + ")";
  }
  closedir(proc);
  return found;
}

void add_checks_without_board(std::vector<Check> *checks) {
  std::vector<RuleFile> rules =
      find_rules(kRuleFolders, kUnreadRuleFolders, ORVANE_VID, ORVANE_PID);
  Check made;
  made.name = "udev rule";
  made.detail = rules_text(rules);
  if (applied_rule(rules) != nullptr) {
    made.status = Status::Ok;
  } else {
    // Root opens the board without it; whether this user needs it shows
    // only with a board.
    made.status = Status::Skipped;
    const RuleFile *elsewhere = unread_rule(rules);
    made.fix =
        (elsewhere != nullptr
             ? "link the rule where udev reads it (sudo ln -s " +
                   elsewhere->path + " /etc/udev/rules.d/)"
             : std::string("install the udev rule (the orvane package "
                           "puts it in ") +
                   kPackageRule + "; see ACCESS RIGHTS in 'man orvane')") +
        " and run sudo udevadm control --reload before plugging the "
        "board in";
  }
  checks->push_back(made);
}

std::string no_board_fix() {
  char id[16];
  std::snprintf(id, sizeof id, "%04x:%04x", ORVANE_VID, ORVANE_PID);
  return std::string("check the cable (some carry power only) and try "
                     "another port; 'lsusb -d ") +
         id + "' lists the board once the machine sees it";
}

} // namespace doctor
} // namespace tool

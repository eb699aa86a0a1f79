// orvane doctor on Linux: the checks of one board (its device node, who may
// open it, the udev rule, a kernel driver on interface 0) and the programs
// that hold the node. The rules are read in doctor_rules_linux.cpp, the
// access rights in doctor_access_linux.cpp. Everything here only looks.
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "doctor.h"
#include "doctor_access_linux.h"
#include "doctor_rules_linux.h"
#include "tool.h"

namespace tool {

// Turns what the system shows about one board into a list of checks, each with a status, a detail
// and, where needed, a fix. The BoardLook constructor takes the snapshot: node, access list, bound
// driver and rules. add_checks then joins it with the libusb result it is handed and adds one
// check each for the node, the access, the rule and the kernel driver, without opening the node
// again. holders looks at the live system instead, matching other processes' open files to the
// node. The last two functions serve the case where no board is present.
const char kOpenAdvice[] = "see ACCESS RIGHTS in 'man orvane'; 'orvane "
                           "doctor' checks each step and says what to do";

namespace doctor {

struct BoardLook::Facts {
  std::string node;
  std::string port_path;
  NodeFacts info;
  int stat_errno = 0;
  // What the node's own query says is bound to interface 0 ("usbfs" when
  // a program has claimed it); empty when nothing is. Unknown when the node
  // does not open for this user.
  std::string driver;
  // Kept apart from the name because an empty driver has two meanings: true here says that nothing
  // is bound, false that the question got no answer.
  bool driver_known = false;
  std::vector<RuleFile> rules;
};

BoardLook::BoardLook(const OrvaneBoard &board)
    : facts_(new Facts),
      board_(std::to_string(board.bus) + ":" + std::to_string(board.address)) {
  Facts &facts = *facts_;
  char node[64];
  // The node's path pads both numbers to three digits: bus 1, address 7 gives
  // /dev/bus/usb/001/007, while board_ stays 1:7.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", board.bus,
                board.address);
  facts.node = node;
  facts.port_path = board.port_path;
  struct stat info;
  facts.info.exists = stat(node, &info) == 0;
  // errno is saved at once, since the calls below may change it before add_checks prints the
  // reason.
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
  // usbfs answers this query only on a descriptor open for writing, hence O_RDWR. For a user who
  // may not open the node, driver_known stays false.
  if (fd >= 0) {
    usbdevfs_getdriver query;
    std::memset(&query, 0, sizeof query);
    query.interface = 0;
    if (ioctl(fd, USBDEVFS_GETDRIVER, &query) == 0) {
      query.driver[sizeof query.driver - 1] = '\0';
      facts.driver = query.driver;
      facts.driver_known = true;
    } else {
      // ENODATA is the kernel's answer that no driver is bound, so the empty name counts as known.
      // Other errors leave it unknown.
      facts.driver_known = errno == ENODATA;
    }
    close(fd);
  }
  facts.rules = board_rules();
}

BoardLook::~BoardLook() = default;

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
  // These split the outcome three ways: opened, refused for lack of rights, and any other error.
  // Only a refusal brings in access_fix, since advice on rights would not cure the rest.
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
    // The reason comes from this program's own reading of the node, separate from libusb's result.
    // If it finds none, the check still passes and only the bracketed reason is left out.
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
    // The name in sysfs is the port path plus ":1.0", for configuration 1 and interface 0: a port
    // path of 1-4 gives 1-4:1.0. Where the port or the driver's name is not known, the text has
    // BUS-PORT or DRIVER for the reader to replace.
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

// usbfs lets several programs hold a node open at once and guards the interfaces separately, so a
// failed open does not point to another program.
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
    // Only the all-digit names in /proc are processes. This process is skipped, as it may hold the
    // node itself.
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
      // stat follows the link in fd to the open file, and equal device and inode numbers mean the
      // same node, whatever path it was opened by.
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
    // The process may have ended since its descriptors were read, which can leave the name empty
    // and shows as "?", as in "orvane (pid 812), ? (pid 900)".
    found += (found.empty() ? "" : ", ") + (name.empty() ? "?" : name) +
             " (pid " + pid + ")";
  }
  closedir(proc);
  return found;
}

void add_checks_without_board(std::vector<Check> *checks) {
  std::vector<RuleFile> rules = board_rules();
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
    // With no board attached, a reload before plugging in is enough: the new node then gets the
    // rule, so the unplugging that access_fix asks for is not needed here.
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
  // lsusb -d takes vendor:product in hex; four digits each and the colon make 9 characters, within
  // the 16.
  std::snprintf(id, sizeof id, "%04x:%04x", ORVANE_VID, ORVANE_PID);
  return std::string("check the cable (some carry power only) and try "
                     "another port; 'lsusb -d ") +
         id + "' lists the board once the machine sees it";
}

} // namespace doctor
} // namespace tool

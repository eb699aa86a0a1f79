// orvane doctor against the in-process board: each problem it can pose,
// the status it ends with, and that it sends nothing but the version query;
// on Linux also the rule files and access lists it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor_advice.h"
#include "run_process.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>

#include "other_user.h"
#endif

#ifdef __linux__
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "doctor.h"
#endif

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

#ifndef _WIN32
std::string user_name() { return getpwuid(getuid())->pw_name; }
#endif

struct DoctorRun {
  ProcessResult process;
  Json checks;
  std::string log;
  // The first check of that name.
  Json check(const std::string &name) const {
    for (const Json &one : checks)
      if (one["check"] == name)
        return one;
    return Json();
  }
  std::string status(const std::string &name) const {
    Json one = check(name);
    return one.is_null() ? "absent" : one["status"].get<std::string>();
  }
  std::string detail(const std::string &name) const {
    Json one = check(name);
    return one.is_null() ? "" : one["detail"].get<std::string>();
  }
  std::string fix(const std::string &name) const {
    Json one = check(name);
    return one.is_null() || one["fix"].is_null()
               ? ""
               : one["fix"].get<std::string>();
  }
};

class DoctorTest : public ::testing::Test {
protected:
  // As this user, or with `as` (a program and its options) as another.
  DoctorRun doctor(const std::string &board, bool json = true,
                   std::vector<std::string> as = {},
                   std::string program = ORVANE_INPROC) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ORVANE_EMU"] = "--log " + dir_.path() + "/log.txt " + board;
    DoctorRun run;
    fs::remove(dir_.path() + "/log.txt");
    std::vector<std::string> args =
        json ? std::vector<std::string>{"--json", "doctor"}
             : std::vector<std::string>{"doctor"};
    if (!as.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), as.begin() + 1, as.end());
      program = as.front();
    }
    run.process = run_process(program, args, options);
    run.log = dir_.read("log.txt");
    if (json) {
      try {
        run.checks = Json::parse(run.process.out);
      } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << "\n" << run.process.out;
      }
    }
    return run;
  }

  TempDir dir_;
};

// The checks in their order, by platform.
#ifdef _WIN32
const std::vector<std::string> kBoardChecks = {"driver", "in use", "firmware",
                                               "sd card"};
#else
const std::vector<std::string> kBoardChecks = {
    "device node", "access",   "udev rule", "kernel driver",
    "in use",      "firmware", "sd card"};
#endif

TEST_F(DoctorTest, AReadyBoardPassesEveryCheckWithTheVersionQueryAlone) {
  DoctorRun run = doctor("--firmware 0x31");
  EXPECT_EQ(run.process.status, 0) << run.process.err << run.process.out;
  ASSERT_TRUE(run.checks.is_array()) << run.process.out;
  std::vector<std::string> names;
  for (const Json &one : run.checks) {
    EXPECT_EQ(one.size(), 5u) << one;
    for (const char *key : {"check", "board", "status", "detail", "fix"})
      EXPECT_TRUE(one.contains(key)) << one;
    EXPECT_EQ(one["status"], "ok") << one;
    EXPECT_TRUE(one["fix"].is_null()) << one;
    names.push_back(one["check"]);
  }
  std::vector<std::string> expected = {"libusb", "boards"};
  expected.insert(expected.end(), kBoardChecks.begin(), kBoardChecks.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(run.checks[2]["board"], "1:2");
  EXPECT_TRUE(run.checks[1]["board"].is_null());
  EXPECT_TRUE(contains(run.detail("libusb"), "in-process stand-in"));
  EXPECT_TRUE(contains(run.detail("boards"), "bus 001 device 002"));
  EXPECT_TRUE(contains(run.detail("firmware"), "firmware 0x31"));
  // One request, the version query: no reset, nothing written.
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '>'), 1) << run.log;
  EXPECT_TRUE(contains(run.log, " > status=0 op=f0#1")) << run.log;

  DoctorRun text = doctor("", false);
  EXPECT_EQ(text.process.status, 0);
  EXPECT_TRUE(contains(text.process.out, "ok       libusb: "))
      << text.process.out;
  EXPECT_TRUE(
      contains(text.process.out, "\nready: nothing stands in the way\n"))
      << text.process.out;
}

TEST_F(DoctorTest, EachProblemIsNamedWithWhatToDo) {
  struct Case {
    const char *board;
    std::string check;                         // the problem
    std::string detail;                        // part of its detail
    std::string fix;                           // its fix, word for word
    std::map<std::string, std::string> others; // other checks' statuses
  };
  const std::vector<Case> cases = {
      {"--appear-after 600000",
       "boards",
       "no board with the USB ID 1209:4f56",
       doctor_advice::no_board(),
       {}},
      {"--fault 0xf0#1/reply:timeout",
       "firmware",
       "did not answer",
       "unplug the board and plug it in again, which restarts its firmware; "
       "if it still does not answer, report it with what 'orvane --debug "
       "info' prints",
       {{"sd card", "skipped"}, {"in use", "ok"}}},
      {"--sd 0",
       "sd card",
       "an SD card is inserted",
       "take it out before writing: update, orvane write and orvane restore "
       "refuse to write while a card is in",
       {{"firmware", "ok"}}},
      {"--link-fault claim",
       "in use",
       "another program holds the board",
       "wait until that program is done, or end it, and try again",
       {{"firmware", "skipped"}}},
#ifdef _WIN32
      {"--no-winusb",
       "driver",
       "no driver that libusb can use",
       doctor_advice::kWinUsbStep,
       {{"in use", "skipped"}, {"firmware", "skipped"}}},
      // WinUSB lets one program at a time open the board.
      {"--link-fault open",
       "in use",
       "another program holds the board",
       "wait until that program is done, or end it, and try again",
       {{"driver", "ok"}}},
#else
      // What to do depends on the machine's rules (below, also for a user
      // who is not root; the end-to-end test with a node to look at).
      {"--link-fault open",
       "access",
       "this user (" + user_name() + ", uid " + std::to_string(getuid()) +
           ") may not read and write /dev/bus/usb/001/002",
       doctor_advice::kInstallTheRule,
       {{"kernel driver", "skipped"}, {"firmware", "skipped"}}},
#endif
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.board);
#ifdef _WIN32
    const bool fix_known = true;
#else
    const bool fix_known = one.fix != doctor_advice::kInstallTheRule ||
                           !doctor_advice::board_rule_installed();
#endif
    DoctorRun run = doctor(one.board);
    EXPECT_EQ(run.process.status, 1) << run.process.out;
    EXPECT_EQ(run.status(one.check), "problem") << run.process.out;
    EXPECT_TRUE(contains(run.detail(one.check), one.detail))
        << run.detail(one.check);
    if (fix_known) {
      EXPECT_EQ(run.fix(one.check), one.fix);
    }
    for (const auto &other : one.others)
      EXPECT_EQ(run.status(other.first), other.second) << other.first;
    EXPECT_FALSE(contains(run.log, "op=07")) << "the FPGA was reset";
    for (const Json &check : run.checks) {
      if (check["status"] != "ok") {
        EXPECT_FALSE(check["fix"].is_null()) << check;
      }
    }
#ifdef _WIN32
    EXPECT_FALSE(contains(run.process.out, "udev")) << run.process.out;
#endif
  }
}

#ifndef _WIN32
// A user who is not root, refused the node, is told the same: as the user
// nobody when the tests run as root (where setpriv can make them so), else
// as the user who runs them. nobody runs a copy of the program, as the
// build tree may be out of its reach.
TEST_F(DoctorTest, AUserWhoIsNotRootIsToldWhatToDo) {
  std::vector<std::string> as;
  std::string user = user_name();
  uid_t uid = getuid();
  OtherUserCopies copies;
  std::string program = ORVANE_INPROC;
  if (uid == 0) {
    passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || !fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "running as root, with no user nobody or no setpriv "
                      "to run the doctor as another user";
    if (!copies.unreachable().empty())
      GTEST_SKIP() << "nobody could not run the program: "
                   << copies.unreachable();
    user = nobody->pw_name;
    uid = nobody->pw_uid;
    as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    program = copies.copy(ORVANE_INPROC);
    // The board's log is written there.
    fs::permissions(dir_.path(), fs::perms::all);
  }
  if (doctor_advice::board_rule_installed())
    GTEST_SKIP() << "a udev rule for the board is installed: the advice "
                    "follows from it";
  DoctorRun run = doctor("--link-fault open", true, as, program);
  EXPECT_EQ(run.process.status, 1) << run.process.out << run.process.err;
  EXPECT_EQ(run.detail("access"), "this user (" + user + ", uid " +
                                      std::to_string(uid) +
                                      ") may not read and write "
                                      "/dev/bus/usb/001/002");
  EXPECT_EQ(run.fix("access"), doctor_advice::kInstallTheRule);
  EXPECT_EQ(run.status("udev rule"), "problem");
  EXPECT_EQ(run.fix("udev rule"), doctor_advice::kInstallTheRule);
}
#endif

// A kernel driver is what the programs detach; the doctor names it and
// binds it again after its look.
TEST_F(DoctorTest, AKernelDriverIsToldAndPutBack) {
  DoctorRun run = doctor("--kernel-driver");
#ifdef _WIN32
  EXPECT_EQ(run.status("kernel driver"), "absent");
#else
  EXPECT_EQ(run.process.status, 0) << run.process.out;
  EXPECT_EQ(run.status("kernel driver"), "ok");
  EXPECT_TRUE(contains(run.detail("kernel driver"),
                       "is bound to interface 0; orvane and update detach "
                       "it"))
      << run.detail("kernel driver");
  EXPECT_TRUE(contains(run.detail("kernel driver"), "bound it again"))
      << run.detail("kernel driver");
#endif
}

// The hint of a command that finds no board points to what an installed
// user has: the manual and the doctor; on Windows to the WinUSB step.
TEST_F(DoctorTest, TheNoBoardHintPointsToTheManualAndTheDoctor) {
  ProcessOptions options;
  options.cwd = dir_.path();
  for (const char *board : {"--appear-after 600000", "--link-fault open"}) {
    SCOPED_TRACE(board);
    options.env["ORVANE_EMU"] = board;
    ProcessResult run = run_process(ORVANE_INPROC, {"info"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "'orvane doctor'")) << run.err;
    EXPECT_FALSE(contains(run.err, "README\"")) << run.err;
#ifdef _WIN32
    EXPECT_TRUE(contains(run.err, "WinUSB")) << run.err;
    EXPECT_TRUE(contains(run.err, "WINUSB.txt")) << run.err;
    EXPECT_FALSE(contains(run.err, "udev")) << run.err;
#else
    EXPECT_TRUE(contains(run.err, "'man orvane'")) << run.err;
    EXPECT_TRUE(contains(run.err, "ACCESS RIGHTS")) << run.err;
#endif
  }
}

#ifdef __linux__

using tool::doctor::AclEntry;
using tool::doctor::find_rules;
using tool::doctor::read_acl;
using tool::doctor::RuleFile;

// Rules as udev reads them: the board's lines only, continued lines, the
// first folder winning over a same-named file in a later one, and folders
// udev does not read told apart.
TEST(DoctorRules, WhatEachRuleFileGrantsTheBoard) {
  TempDir dir;
  dir.write("etc/60-orvane.rules", "# masks the packaged one\n");
  dir.write("lib/60-orvane.rules",
            "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1209\", "
            "ATTR{idProduct}==\"4f56\", TAG+=\"uaccess\"\n");
  dir.write("lib/70-other.rules",
            "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1209\", "
            "ATTR{idProduct}==\"0001\", MODE=\"0666\"\n"
            "ATTR{idVendor}==\"dead\", ATTR{idProduct}==\"4F56\", "
            "GROUP=\"wrong\"\n");
  dir.write("lib/80-mine.rules",
            "# a comment ATTR{idVendor}==\"1209\"\n"
            "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1209\", "
            "ATTRS{idProduct}==\"4f56\", MODE=\"0666\", OWNER=\"bob\"\n"
            "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"1209\", \\\n"
            "  ATTRS{idProduct}==\"4F56\", MODE=\"0660\", GROUP=\"dialout\"\n");
  dir.write("local/60-orvane.rules",
            "ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"4f56\", "
            "OWNER=\"alice\"\n");
  dir.write("lib/not-a-rule.txt",
            "ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"4f56\", "
            "MODE=\"0666\"\n");
  const std::string root = dir.path() + "/";
  std::vector<RuleFile> rules =
      find_rules({root + "etc", root + "missing", root + "lib"},
                 {root + "local"}, 0x1209, 0x4f56);
  ASSERT_EQ(rules.size(), 3u);
  // The packaged rule is masked by the empty one of the same name.
  EXPECT_EQ(rules[0].path, root + "lib/60-orvane.rules");
  EXPECT_FALSE(rules[0].read_by_udev);
  EXPECT_TRUE(rules[0].uaccess);
  EXPECT_EQ(rules[1].path, root + "lib/80-mine.rules");
  EXPECT_TRUE(rules[1].read_by_udev);
  EXPECT_FALSE(rules[1].uaccess);
  EXPECT_EQ(rules[1].group, "dialout");
  EXPECT_EQ(rules[1].mode, "0660");
  EXPECT_EQ(rules[1].owner, "") << "a hidraw line counted for the node";
  EXPECT_EQ(rules[2].path, root + "local/60-orvane.rules");
  EXPECT_FALSE(rules[2].read_by_udev);
  EXPECT_EQ(rules[2].owner, "alice");
  // The same folder under a second name is read once.
  EXPECT_EQ(
      find_rules({root + "lib", root + "lib/."}, {}, 0x1209, 0x4f56).size(),
      2u);
}

// The access list as the kernel keeps it, set and read back through the
// file system; a file without one has none beyond its mode.
TEST(DoctorRules, AccessListOfANode) {
  TempDir dir;
  dir.write("node", "");
  const std::string node = dir.path() + "/node";
  EXPECT_TRUE(read_acl(node).empty());
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{ACL_USER_OBJ, 6, 0},  {ACL_USER, 6, 1234},
                           {ACL_GROUP_OBJ, 6, 0}, {ACL_GROUP, 4, 46},
                           {ACL_MASK, 6, 0},      {ACL_OTHER, 0, 0}};
  std::string blob(sizeof(posix_acl_xattr_header), '\0');
  const uint32_t version = POSIX_ACL_XATTR_VERSION;
  std::memcpy(&blob[0], &version, sizeof version);
  for (const Entry &entry : entries) {
    posix_acl_xattr_entry raw;
    raw.e_tag = entry.tag;
    raw.e_perm = entry.perm;
    raw.e_id = entry.tag == ACL_USER || entry.tag == ACL_GROUP
                   ? entry.id
                   : static_cast<uint32_t>(ACL_UNDEFINED_ID);
    blob.append(reinterpret_cast<const char *>(&raw), sizeof raw);
  }
  if (setxattr(node.c_str(), "system.posix_acl_access", blob.data(),
               blob.size(), 0) != 0)
    GTEST_SKIP() << "no access lists on " << dir.path() << ": "
                 << std::strerror(errno);
  std::vector<AclEntry> acl = read_acl(node);
  ASSERT_EQ(acl.size(), 6u);
  EXPECT_EQ(acl[1].tag, ACL_USER);
  EXPECT_EQ(acl[1].id, 1234u);
  EXPECT_EQ(acl[1].perm, ACL_READ | ACL_WRITE);
  EXPECT_EQ(acl[3].tag, ACL_GROUP);
  EXPECT_EQ(acl[3].id, 46u);
  EXPECT_EQ(acl[3].perm, ACL_READ);
  EXPECT_EQ(acl[4].tag, ACL_MASK);
}

// Who may open a node, as the kernel decides it: owner, named user, the
// groups, the others, the first class the user falls in deciding; with an
// access list its mask limits all but the owner.
TEST(DoctorRules, WhyThisUserMayOpenTheNode) {
  tool::doctor::Asker alice;
  alice.uid = 1000;
  alice.name = "alice";
  alice.gids = {1000, 46};
  alice.group_names = {"alice", "plugdev"};
  tool::doctor::Asker root = alice;
  root.uid = 0;
  auto node = [](unsigned uid, unsigned gid, unsigned mode,
                 std::vector<AclEntry> acl = {}) {
    tool::doctor::NodeFacts facts;
    facts.exists = true;
    facts.uid = uid;
    facts.gid = gid;
    facts.mode = mode;
    facts.group = gid == 46 ? "plugdev" : "root";
    facts.acl = acl;
    return facts;
  };
  const int rw = ACL_READ | ACL_WRITE;
  struct Case {
    const char *what;
    tool::doctor::NodeFacts node;
    tool::doctor::Asker asker;
    std::string why; // empty: may not
  };
  const std::vector<Case> cases = {
      {"root", node(0, 0, 0000), root, "as root"},
      {"the owner", node(1000, 0, 0600), alice, "as its owner"},
      {"the owner without write, whatever the others get", node(1000, 0, 0466),
       alice, ""},
      {"the group", node(0, 46, 0660), alice,
       "as a member of the group plugdev"},
      {"a group without write, whatever the others get", node(0, 46, 0646),
       alice, ""},
      {"the others", node(0, 0, 0666), alice,
       "as the node's mode lets every user"},
      {"nobody", node(0, 0, 0664), alice, ""},
      {"named in the access list (uaccess)",
       node(0, 0, 0664,
            {{ACL_USER_OBJ, rw, 0},
             {ACL_USER, rw, 1000},
             {ACL_GROUP_OBJ, rw, 0},
             {ACL_MASK, rw, 0},
             {ACL_OTHER, ACL_READ, 0}}),
       alice, "through the node's access list, which names this user"},
      {"named, but the mask takes write away",
       node(0, 0, 0644,
            {{ACL_USER_OBJ, rw, 0},
             {ACL_USER, rw, 1000},
             {ACL_GROUP_OBJ, ACL_READ, 0},
             {ACL_MASK, ACL_READ, 0},
             {ACL_OTHER, ACL_READ, 0}}),
       alice, ""},
      {"a group named in the access list",
       node(0, 0, 0660,
            {{ACL_USER_OBJ, rw, 0},
             {ACL_GROUP_OBJ, ACL_READ, 0},
             {ACL_GROUP, rw, 46},
             {ACL_MASK, rw, 0},
             {ACL_OTHER, 0, 0}}),
       alice, "as a member of the group "},
      // The mode's group bits are the mask: the owning group has read only.
      {"the owning group's entry, not the mask",
       node(0, 46, 0660,
            {{ACL_USER_OBJ, rw, 0},
             {ACL_USER, rw, 2000},
             {ACL_GROUP_OBJ, ACL_READ, 0},
             {ACL_MASK, rw, 0},
             {ACL_OTHER, 0, 0}}),
       alice, ""},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.what);
    std::string why = tool::doctor::why_allowed(one.node, one.asker);
    if (one.why.empty())
      EXPECT_EQ(why, "");
    else
      EXPECT_EQ(why.rfind(one.why, 0), 0u) << why;
  }
}

// What to do about a node this user may not open follows from the rules.
TEST(DoctorRules, WhatToDoFollowsFromTheRules) {
  tool::doctor::Asker alice;
  alice.uid = 1000;
  alice.name = "alice";
  alice.gids = {1000};
  alice.group_names = {"alice"};
  tool::doctor::NodeFacts as_made;
  as_made.exists = true;
  as_made.mode = 0664;
  as_made.group = "root";
  tool::doctor::NodeFacts as_ruled = as_made;
  as_ruled.mode = 0660;
  as_ruled.group = "plugdev";
  RuleFile packaged;
  packaged.path = "/usr/lib/udev/rules.d/60-orvane.rules";
  packaged.read_by_udev = true;
  packaged.uaccess = true;
  packaged.group = "plugdev";
  packaged.mode = "0660";
  RuleFile local = packaged;
  local.path = "/usr/local/lib/udev/rules.d/60-orvane.rules";
  local.read_by_udev = false;
  RuleFile seat_only;
  seat_only.path = "/etc/udev/rules.d/70-mine.rules";
  seat_only.read_by_udev = true;
  seat_only.uaccess = true;
  tool::doctor::Asker added = alice;
  added.listed_in = {"plugdev"};
  struct Case {
    const char *what;
    tool::doctor::NodeFacts node;
    tool::doctor::Asker asker;
    std::vector<RuleFile> rules;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {"no rule", as_made, alice, {}, "install the udev rule"},
      {"a rule udev does not read",
       as_made,
       alice,
       {local},
       "link the rule where udev reads it: sudo ln -s " + local.path +
           " /etc/udev/rules.d/, then sudo udevadm control --reload"},
      {"a rule not applied yet",
       as_made,
       alice,
       {packaged},
       "the rule has not been applied to the board: sudo udevadm control "
       "--reload, then unplug the board and plug it in again"},
      {"not in the group",
       as_ruled,
       alice,
       {packaged},
       "add this user to the group plugdev (sudo usermod -aG plugdev alice) "
       "and log in again, or work logged in at the machine itself"},
      {"in the group since the login began",
       as_ruled,
       added,
       {packaged},
       "alice is in the group plugdev since this login began: log out and "
       "in again"},
      {"a rule for the seat only",
       as_made,
       alice,
       {seat_only},
       "log in at the machine itself"},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.what);
    std::string fix = tool::doctor::access_fix(one.node, one.asker, one.rules);
    EXPECT_EQ(fix.rfind(one.fix, 0), 0u) << fix;
  }
}

#endif

} // namespace

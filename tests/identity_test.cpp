// The program may be installed setuid root to reach the board. It must
// still list ./UPDATE and read the input files with its user's rights only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "run_process.h"

namespace {

namespace fs = std::filesystem;

// Each test runs a root-owned setuid copy of the program as an unprivileged user, so its real user
// is nobody while its effective user starts as root. The tests then tighten or open file modes
// under UPDATE and check the exit status and output, which differ depending on whose rights were
// used.
const char kSetpriv[] = "/usr/bin/setpriv";

class SetuidProgram : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0 || access(kSetpriv, X_OK) != 0)
      GTEST_SKIP() << "needs root and setpriv to run a setuid copy";
    // Nobody needs search permission on this directory to reach the program and UPDATE inside it.
    chmod(dir_.path().c_str(), 0755);
    program_ = dir_.path() + "/update";
    fs::copy_file(UPDATE_INPROC, program_);
    ASSERT_EQ(chown(program_.c_str(), 0, 0), 0);
    // This must follow the chown, because Linux clears the setuid bit when an executable changes
    // owner.
    ASSERT_EQ(chmod(program_.c_str(), 04755), 0);
    dir_.write("UPDATE/core.rbf", std::string(5000, '\x42'));
    dir_.write("UPDATE/rom-menu.bin", std::string(100, '\x17'));
  }

  // Runs the setuid copy as the unprivileged user nobody.
  ProcessResult run_as_nobody(const std::string &keys) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.input = keys;
    options.env["ORVANE_EMU"] = "--sd 1";
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return run_process(
        kSetpriv,
        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program_},
        options);
  }

  void set_mode(const std::string &relative, mode_t mode) {
    ASSERT_EQ(chmod((dir_.path() + "/" + relative).c_str(), mode), 0);
  }

  TempDir dir_;
  std::string program_;
};

TEST_F(SetuidProgram, ListsTheDirectoryWithTheUsersRights) {
  // Root owns the directory, so 0700 shuts nobody out while effective root could still list it;
  // the error therefore shows which rights applied.
  set_mode("UPDATE", 0700);
  ProcessResult result = run_as_nobody("x");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "error opening: './UPDATE'\n");
  EXPECT_EQ(result.out, "\npress any key.\n");
}

TEST_F(SetuidProgram, StillOpensTheBoardAfterTheScan) {
  set_mode("UPDATE", 0755);
  ProcessResult result = run_as_nobody("x");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Press u to update"), std::string::npos);
}

TEST_F(SetuidProgram, ReadsTheInputFilesWithTheUsersRights) {
  set_mode("UPDATE", 0755);
  // The directory stays listable, so the scan passes and the failure comes only when u makes the
  // program open the file.
  set_mode("UPDATE/core.rbf", 0600);
  ProcessResult result = run_as_nobody("u");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "error opening: './UPDATE/core.rbf'\n");
}

} // namespace

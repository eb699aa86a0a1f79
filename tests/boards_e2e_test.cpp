// The built `orvane` with several emulated boards through the system's
// libusb, under orvane-emu: boards listed and chosen, one plugged in while
// the program waits, one pulled out in the middle of a write, a second
// program started while the first holds the board, and a program stopped
// on one board while another goes on with the other, and programs that
// start at once each seeing every board.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected_image.h"
#include "launcher.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using testbytes::Bytes;
using testbytes::random_bytes;
using testbytes::read_bytes;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSlotSize = 1u << 20;

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

bool erased(const Bytes &flash) {
  return flash.size() == kFlashSize &&
         std::all_of(flash.begin(), flash.end(),
                     [](uint8_t byte) { return byte == 0xFF; });
}

class BoardsEndToEnd : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(path("tmp")); }

  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }

  // orvane-emu with `emu` options, running `command`.
  ProcessResult run(std::vector<std::string> emu,
                    const std::vector<std::string> &command) const {
    emu.push_back("--");
    emu.insert(emu.end(), command.begin(), command.end());
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["TMPDIR"] = path("tmp");
    options.env["ASAN_OPTIONS"] = testbytes::asan_options();
    return run_process(ORVANE_EMU_PATH, emu, options);
  }

  // Two boards, each dumping its flash.
  std::vector<std::string> two_boards(const std::string &first = "",
                                      const std::string &second = "") const {
    std::vector<std::string> emu = {"--boards", "2",      "--board",
                                    "1",        "--dump", path("one.bin")};
    if (!first.empty())
      emu.insert(emu.end(), {first.substr(0, first.find(' ')),
                             first.substr(first.find(' ') + 1)});
    emu.insert(emu.end(), {"--board", "2", "--dump", path("two.bin")});
    if (!second.empty())
      emu.insert(emu.end(), {second.substr(0, second.find(' ')),
                             second.substr(second.find(' ') + 1)});
    return emu;
  }

  TempDir dir_;
};

TEST_F(BoardsEndToEnd, BoardsAreListedAndOnlyTheChosenOneIsWritten) {
  ProcessResult listed = run(two_boards("", "--serial E2E-0002"),
                             {ORVANE_PATH, "--json", "devices"});
  ASSERT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ(Json::parse(listed.out), Json::parse(R"({"boards":[
              {"bus":1,"address":2,"port_path":"1-1","serial":null},
              {"bus":1,"address":3,"port_path":"1-2","serial":"E2E-0002"}]})"))
      << listed.out;

  ProcessResult refused = run(two_boards(), {ORVANE_PATH, "info"});
  EXPECT_EQ(2, refused.status);
  EXPECT_TRUE(contains(refused.err, "2 boards are attached")) << refused.err;
  EXPECT_TRUE(erased(read_bytes(path("one.bin"))));
  EXPECT_TRUE(erased(read_bytes(path("two.bin"))));

  const Bytes core = random_bytes(2500, 1);
  dir_.write("pick.rbf", std::string(core.begin(), core.end()));
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, Bytes(), "pick");
  std::copy(image.begin(), image.end(), expected.begin() + 2 * kSlotSize);
  for (const char *device : {"1:3", "1-1"}) {
    SCOPED_TRACE(device);
    const bool second = std::string(device) == "1:3";
    ProcessResult written = run(two_boards(), {ORVANE_PATH, "--device", device,
                                               "write", "2", "pick.rbf"});
    EXPECT_EQ(0, written.status) << written.err;
    EXPECT_TRUE(read_bytes(path(second ? "two.bin" : "one.bin")) == expected);
    EXPECT_TRUE(erased(read_bytes(path(second ? "one.bin" : "two.bin"))));
  }
}

TEST_F(BoardsEndToEnd, WaitRunsTheCommandWhenTheBoardComes) {
  const auto start = Clock::now();
  ProcessResult result = run({"--appear-after", "1000"},
                             {ORVANE_PATH, "--wait=20", "--json", "info"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_TRUE(contains(result.err, "orvane: waiting for a board to be plugged "
                                   "in (for up to 20 s)\n"))
      << result.err;
  EXPECT_EQ(Json::parse(result.out)["address"], 2);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

TEST_F(BoardsEndToEnd, BoardPulledOutMidWriteEndsTheWriteAtOnce) {
  const Bytes core = random_bytes(200000, 2);
  dir_.write("big.rbf", std::string(core.begin(), core.end()));
  // A write that never gave up would be ended at run_process's limit,
  // without a status of its own.
  ProcessResult result =
      run(two_boards("--unplug-after 3000"),
          {ORVANE_PATH, "--device", "1-1", "write", "6", "big.rbf"});
  EXPECT_EQ(1, result.status) << result.err;
  EXPECT_TRUE(contains(result.err, "orvane: writing slot 6 failed: slot 6 "
                                   "must be written again\n"
                                   "orvane: the board was unplugged or lost "
                                   "its USB connection\n"))
      << result.err;
  EXPECT_TRUE(erased(read_bytes(path("two.bin"))));
}

// The first program writes for a while: once the board's log shows its
// first erase request, that erase and two more, 1.5 s each, are still to
// come. The second comes in meanwhile and is refused; the first one's
// flash is exact.
TEST_F(BoardsEndToEnd, SecondProgramOnABoardInUseIsRefused) {
  const Bytes core = random_bytes(150000, 3);
  dir_.write("first.rbf", std::string(core.begin(), core.end()));
  const std::string orvane = ORVANE_PATH;
  const std::string script =
      "'" + orvane + "' write 1 first.rbf >first.out 2>first.err & " +
      "while kill -0 $! 2>/dev/null && ! grep -q 'op=03#1' board.log; do " +
      "sleep 0.05; done; '" + orvane +
      "' info >second.out 2>second.err; echo $? >second.status; wait $!; " +
      "echo $? >first.status";
  ProcessResult result = run({"--erase-time", "1500", "--dump",
                              path("flash.bin"), "--log", path("board.log")},
                             {"/bin/sh", "-c", script});
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("1\n", dir_.read("second.status"));
  EXPECT_TRUE(contains(dir_.read("second.err"), "is in use by another program"))
      << dir_.read("second.err");
  EXPECT_EQ("", dir_.read("second.out"));
  EXPECT_EQ("0\n", dir_.read("first.status")) << dir_.read("first.err");
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, Bytes(), "first");
  std::copy(image.begin(), image.end(), expected.begin() + kSlotSize);
  EXPECT_TRUE(read_bytes(path("flash.bin")) == expected);
}

// Each board answers on its own port whatever happens to the program on
// another: a program stopped by a signal, perhaps in the middle of a
// request, holds up nothing but its own board. Two programs read the whole
// flash, one board apiece; the first is stopped and continued 40 times
// (now and then the stop lands in the middle of a request), and
// each time the second board's log must grow while the first program is
// stopped.
TEST_F(BoardsEndToEnd, ProgramStoppedOnOneBoardHoldsUpNoOther) {
  const std::string orvane = ORVANE_PATH;
  const std::string script =
      "'" + orvane + "' --device 1-1 read --all one.bin >/dev/null 2>&1 & " +
      "echo $! >one.pid; '" + orvane +
      "' --device 1-2 read --all two.bin >/dev/null 2>&1 & echo $! >two.pid; "
      "wait";
  const pid_t launched = fork();
  if (launched == 0) {
    if (chdir(dir_.path().c_str()) != 0)
      _exit(126);
    launcher::exec_launcher({"--boards", "2", "--board", "1", "--log",
                             path("log1.txt"), "--board", "2", "--log",
                             path("log2.txt"), "--", "/bin/sh", "-c", script});
  }
  ASSERT_GT(launched, 0);
  auto size_of = [&](const std::string &name) -> long long {
    struct stat info;
    return stat(path(name).c_str(), &info) == 0 ? info.st_size : -1;
  };
  auto wait_for = [](const std::function<bool()> &done) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  auto pid_in = [&](const std::string &name) -> pid_t {
    std::ifstream in(path(name));
    long pid = 0;
    return in >> pid ? static_cast<pid_t>(pid) : -1;
  };
  // Both programs are reading.
  bool reading = wait_for([&] {
    return size_of("log1.txt") > 20000 && size_of("log2.txt") > 20000 &&
           pid_in("one.pid") > 0 && pid_in("two.pid") > 0;
  });
  const pid_t one = pid_in("one.pid");
  const pid_t two = pid_in("two.pid");
  int stalled = 0;
  for (int round = 0; reading && stalled == 0 && round < 40; ++round) {
    ASSERT_EQ(kill(one, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long long before = size_of("log2.txt");
    // A few dozen transfers of the second board.
    if (!wait_for([&] { return size_of("log2.txt") > before + 5000; }))
      ++stalled;
    ASSERT_EQ(kill(one, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : {one, two})
    if (pid > 0)
      kill(pid, SIGKILL);
  int status = 0;
  waitpid(launched, &status, 0);
  ASSERT_TRUE(reading) << "the programs did not start reading";
  EXPECT_EQ(stalled, 0) << "the second board stood still while the program "
                           "on the first was stopped";
}

// Programs that start at once on the emulated bus, as the workers for
// several boards do: each one sees every board. (umockdev names each
// program's stand-in for the uevent socket after its descriptor's number,
// the same in programs started alike, and one program's bind failed while
// another's held the name: libusb_init failed.) Eight listings at once,
// five times over.
TEST_F(BoardsEndToEnd, ProgramsStartedAtOnceEachListEveryBoard) {
  const std::string orvane = ORVANE_PATH;
  const std::string script =
      "for round in 1 2 3 4 5; do for n in 1 2 3 4 5 6 7 8; do ('" + orvane +
      "' devices >out-$round-$n 2>&1; echo $? >>statuses) & done; wait; done";
  ProcessResult result = run({"--boards", "2"}, {"/bin/sh", "-c", script});
  ASSERT_EQ(0, result.status) << result.err;
  std::string every_one_succeeded;
  for (int i = 0; i < 40; ++i)
    every_one_succeeded += "0\n";
  EXPECT_EQ(every_one_succeeded, dir_.read("statuses"));
  for (int round = 1; round <= 5; ++round)
    for (int n = 1; n <= 8; ++n) {
      const std::string out =
          dir_.read("out-" + std::to_string(round) + "-" + std::to_string(n));
      EXPECT_TRUE(contains(out, "port 1-1") && contains(out, "port 1-2"))
          << round << "-" << n << ": " << out;
    }
}

} // namespace

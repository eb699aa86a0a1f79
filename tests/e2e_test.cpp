// The built `update`, unmodified, against the emulated board through the
// system's libusb, run under orvane-emu: what reaches the flash, what the
// user sees, and how the launcher itself ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_status.h"
#include "expected_image.h"
#include "program_texts.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using testbytes::asan_options;
using testbytes::random_bytes;
using testbytes::read_bytes;

using texts::kFinalKey;
using texts::kPrompt;

using Bytes = std::vector<uint8_t>;

constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSectorSize = 64u << 10;

// One line of the transport, with the three handles as the platform prints
// them.
const char kLinkLine[] =
    R"(: ctx:0x[0-9a-f]+ dev:0x[0-9a-f]+ hdl:0x[0-9a-f]+ )";

// Never 0xFF in its first `size` bytes, so that an erased or untouched
// sector shows.
Bytes seeded_flash(size_t size) {
  Bytes flash(kFlashSize, 0xFF);
  for (size_t i = 0; i < size; ++i)
    flash[i] = static_cast<uint8_t>(i % 251);
  return flash;
}

size_t count(const std::string &haystack, const std::string &needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The first differing address, so that a failure says where.
::testing::AssertionResult same_flash(const Bytes &expected,
                                      const Bytes &actual) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << "dump holds " << actual.size() << " bytes";
  auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin());
  if (diff.first == expected.end())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at 0x" << std::hex
         << (diff.first - expected.begin()) << ": expected 0x"
         << int(*diff.first) << ", got 0x" << int(*diff.second);
}

class EndToEnd : public ::testing::Test {
protected:
  // A working directory with UPDATE/, and a temporary directory of its own
  // for the launcher, so that anything it leaves behind shows.
  void SetUp() override {
    fs::create_directories(fs::path(dir.path()) / "tmp");
    fs::create_directories(fs::path(dir.path()) / "work/UPDATE");
  }

  std::string path(const std::string &relative) const {
    return dir.path() + "/" + relative;
  }

  void put(const std::string &relative, const Bytes &bytes) const {
    std::ofstream out(path(relative), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  ProcessResult run(std::vector<std::string> board_options,
                    const std::string &keys,
                    std::vector<std::string> update_args = {}) const {
    std::vector<std::string> args = std::move(board_options);
    args.push_back("--");
    args.push_back(UPDATE_PATH);
    args.insert(args.end(), update_args.begin(), update_args.end());
    ProcessOptions options;
    options.cwd = path("work");
    options.input = keys;
    options.env["TMPDIR"] = path("tmp");
    options.env["ASAN_OPTIONS"] = asan_options();
    return run_process(ORVANE_EMU_PATH, args, options);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(path("tmp")))
      names.push_back(entry.path().filename().string());
    return names;
  }

  TempDir dir;
};

TEST_F(EndToEnd, CompleteUpdateWritesTheImageAndTellsTheUser) {
  // A run of erased bytes inside the core, passed over with address
  // commands instead of blocks.
  Bytes core = random_bytes(3000, 1);
  std::fill_n(core.begin() + 1000, 600, 0xFF);
  const Bytes rom = random_bytes(2000, 2);
  put("work/UPDATE/e2e_core.rbf", core);
  put("work/UPDATE/rom-menu.bin", rom);
  // Sector 0 must be erased and rewritten, sector 1 left alone.
  const Bytes before = seeded_flash(2 * kSectorSize);
  put("flash-before.bin",
      Bytes(before.begin(), before.begin() + 2 * kSectorSize));

  ProcessResult result =
      run({"--flash", path("flash-before.bin"), "--dump", path("flash.bin")},
          "u\n");

  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_EQ("", result.err);
  Bytes expected = before;
  const Bytes image = expected::image(core, rom, "e2e core");
  ASSERT_EQ(kSectorSize, image.size());
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(same_flash(expected, read_bytes(path("flash.bin"))));

  const std::string head =
      std::string(kPrompt) + "using core name: 'e2e core'\n" +
      "flashing core from './UPDATE/e2e_core.rbf' (3000 bytes to "
      "00000000.)...\n"
      "flashing roms from './UPDATE/rom-menu.bin' (2000 bytes to "
      "00000bb8.)...\n"
      // The erase phase of one sector shows only its reset.
      "\rFlashing: 0.0% (0 bytes).\rFlashing: 0.0% (0 bytes).";
  const std::string tail = "\rFlashing: 100.0% (65536 bytes).\n"
                           "Started Core in Slot 0 (Size: 3099)\n" +
                           std::string(kFinalKey);
  ASSERT_GT(result.out.size(), head.size() + tail.size());
  EXPECT_EQ(head, result.out.substr(0, head.size()));
  EXPECT_EQ(tail, result.out.substr(result.out.size() - tail.size()));
  const std::string progress = result.out.substr(
      head.size(), result.out.size() - head.size() - tail.size());
  EXPECT_TRUE(std::regex_match(
      progress,
      std::regex(R"((\rFlashing: [0-9]{1,2}\.[0-9]% \([0-9]+ bytes\)\.)+)")))
      << progress;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EndToEnd, AskedTwiceToRemoveTheCardThenUpdates) {
  const Bytes core = random_bytes(500, 3);
  const Bytes rom = random_bytes(100, 4);
  put("work/UPDATE/card.rbf", core);
  put("work/UPDATE/rom-menu.bin", rom);

  ProcessResult result = run({"--sd", "0,0,1", "--dump", path("flash.bin"),
                              "--log", path("board.log")},
                             "uab\n", {"--verbose"});

  EXPECT_EQ(0, result.status) << result.err;
  EXPECT_NE(std::string::npos, result.out.find("sd card detected: yes\n"));
  EXPECT_EQ("please remove the sd card before flashing.\n"
            "please remove the sd card before flashing.\n",
            result.err);
  const std::string loop = std::string(kPrompt) + "press any key to continue.\n"
                                                  "press any key to continue.\n"
                                                  "using core name: 'card'\n";
  EXPECT_NE(std::string::npos, result.out.find(loop)) << result.out;
  // The first query, then one after each key.
  std::ifstream log(path("board.log"));
  std::stringstream lines;
  lines << log.rdbuf();
  EXPECT_EQ(3u, count(lines.str(), "> status=0 op=f0#"));
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, rom, "card");
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(same_flash(expected, read_bytes(path("flash.bin"))));
}

// The version query of a board that does not answer: libusb waits its real
// time-out of 2000 ms, and gives up the transfer.
TEST_F(EndToEnd, SilentBoardTimesOutAfterTheRealTimeout) {
  put("work/UPDATE/core.rbf", random_bytes(100, 5));
  put("work/UPDATE/rom-menu.bin", random_bytes(10, 6));

  auto start = std::chrono::steady_clock::now();
  ProcessResult result = run({"--fault", "0xF0#1/reply:timeout"}, "\n");
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(255, result.status);
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex(std::string("orvane_readdata") + kLinkLine +
                 R"(\(-7\) LIBUSB_ERROR_TIMEOUT - Operation timed out
orvane_getversion timeout
getversion failed.
)"))) << result.err;
  EXPECT_EQ(kFinalKey, result.out);
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_TRUE(leftovers().empty());
}

// Each code travels as a URB status through the kernel interface and comes
// back out of libusb as itself.
TEST_F(EndToEnd, TransferErrorsReachTheProgramAsTheirLibusbCodes) {
  put("work/UPDATE/core.rbf", random_bytes(100, 7));
  put("work/UPDATE/rom-menu.bin", random_bytes(10, 8));
  const struct {
    const char *code;
    const char *text;
  } cases[] = {
      {"-1", "LIBUSB_ERROR_IO - Input/output error"},
      {"-4", "LIBUSB_ERROR_NO_DEVICE - No such device \\(it may have been "
             "disconnected\\)"},
      {"-8", "LIBUSB_ERROR_OVERFLOW"},
      {"-9", "LIBUSB_ERROR_PIPE - Pipe error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    ProcessResult result =
        run({"--fault", std::string("0xF0#1/reply:error=") + c.code}, "\n");
    EXPECT_EQ(255, result.status);
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex(std::string("orvane_readdata") + kLinkLine +
                               "\\(" + c.code + "\\) " + c.text +
                               "\norvane_getversion timeout\n"
                               "getversion failed.\n")))
        << result.err;
  }
  // A request the kernel refuses for want of memory fails at submission.
  ProcessResult result = run({"--fault", "0xF0#1:error=-11"}, "\n");
  EXPECT_EQ(255, result.status);
  EXPECT_TRUE(std::regex_search(
      result.err,
      std::regex(std::string("^orvane_writedata") + kLinkLine +
                 R"(\(-11\) LIBUSB_ERROR_NO_MEM - Insufficient memory
)"))) << result.err;
}

TEST_F(EndToEnd, BoundKernelDriverIsDetachedBeforeTheClaim) {
  const Bytes core = random_bytes(300, 9);
  const Bytes rom = random_bytes(50, 10);
  put("work/UPDATE/driver.rbf", core);
  put("work/UPDATE/rom-menu.bin", rom);
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, rom, "driver");
  std::copy(image.begin(), image.end(), expected.begin());

  // A driver bound to the vendor interface, and the HID class driver that
  // takes the interface of a board that declares the HID class.
  const std::vector<std::vector<std::string>> boards = {
      {"--kernel-driver"}, {"--interface-class", "hid"}};
  for (const std::vector<std::string> &board : boards) {
    std::vector<std::string> options = board;
    options.insert(options.end(), {"--dump", path("flash.bin")});
    fs::remove(path("flash.bin"));
    ProcessResult bound = run(options, "u\n");

    EXPECT_EQ(0, bound.status) << board.back() << ": " << bound.err;
    EXPECT_EQ("", bound.err) << board.back();
    EXPECT_TRUE(same_flash(expected, read_bytes(path("flash.bin"))))
        << board.back();
  }

  // A node the user may not open reads as no board at all.
  ProcessResult closed = run({"--link-fault", "open"}, "\n");
  EXPECT_EQ(255, closed.status);
  EXPECT_EQ("No Orvane found on Bus\ninitialization failed.\n", closed.err);
}

TEST_F(EndToEnd, EraseFailurePartWayStopsTheWriteAndStillStartsTheCore) {
  // Three sectors; erased bytes keep the write short.
  Bytes core(140000, 0xFF);
  std::copy_n(random_bytes(100, 11).begin(), 100, core.begin());
  const Bytes rom = random_bytes(64, 12);
  put("work/UPDATE/three.rbf", core);
  put("work/UPDATE/rom-menu.bin", rom);
  const Bytes before = seeded_flash(4 * kSectorSize);
  put("flash-before.bin",
      Bytes(before.begin(), before.begin() + 4 * kSectorSize));

  ProcessResult result = run({"--flash", path("flash-before.bin"), "--dump",
                              path("flash.bin"), "--erase-fail", "1"},
                             "u\n");

  // The failure is no success, though the sequence runs to its end, and the
  // program says so where the writer itself is silent.
  EXPECT_EQ(255, result.status);
  EXPECT_EQ("\nflash write failed; run the update again.\n", result.err);
  // Sector 0 erased and never written, so its prefix reads 0xFFFFFF.
  const std::string tail =
      "\rFlashing: 0.0% (0 bytes).Started Core in Slot 0 (Size: 16777215)\n" +
      std::string(kFinalKey);
  ASSERT_GE(result.out.size(), tail.size());
  EXPECT_EQ(tail, result.out.substr(result.out.size() - tail.size()));
  Bytes expected = before;
  std::fill_n(expected.begin(), kSectorSize, 0xFF);
  EXPECT_TRUE(same_flash(expected, read_bytes(path("flash.bin"))));
}

// Two programs on one board, as a user would start them: the second one
// finds the interface claimed, is refused, and leaves the first one's
// exchange alone.
TEST_F(EndToEnd, SecondProgramIsRefusedTheClaimedBoard) {
  const Bytes core = random_bytes(2000, 13);
  const Bytes rom = random_bytes(300, 14);
  put("work/UPDATE/first.rbf", core);
  put("work/UPDATE/rom-menu.bin", rom);
  // The first one erases for 1.5 s; the second comes in meanwhile.
  const std::string script =
      "printf 'u\\n' | '" + std::string(UPDATE_PATH) +
      "' >first.out 2>first.err & sleep 0.5; printf 'u\\n' | '" + UPDATE_PATH +
      "' >second.out 2>second.err; echo $? >second.status; wait";
  ProcessOptions options;
  options.cwd = path("work");
  options.env["TMPDIR"] = path("tmp");
  options.env["ASAN_OPTIONS"] = asan_options();
  ProcessResult result =
      run_process(ORVANE_EMU_PATH,
                  {"--erase-time", "1500", "--dump", path("flash.bin"), "--",
                   "/bin/sh", "-c", script},
                  options);
  ASSERT_EQ(0, result.status) << result.err;
  EXPECT_EQ("255\n", dir.read("work/second.status"));
  EXPECT_EQ("could not claim interface.\ninitialization failed.\n",
            dir.read("work/second.err"));
  EXPECT_EQ("", dir.read("work/first.err"));
  EXPECT_NE(std::string::npos,
            dir.read("work/first.out").find("Started Core in Slot 0"));
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, rom, "first");
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(same_flash(expected, read_bytes(path("flash.bin"))));
}

class Launcher : public EndToEnd {};

TEST_F(Launcher, WrongOrContradictoryOptionsAreRefusedWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "--", "true"},
      {"--firmware", "300", "--", "true"},
      {"--sd", "1"},
      {"--sd", "1", "--"},
      {"--sd", "1", "--sd", "0", "--", "true"},
      {"--dump", "same", "--log", "same", "--", "true"},
      {"--fault", "3:timeout", "--fault", "3:short", "--", "true"},
      {"--fault", "0xF0#1/reply:error=-3", "--", "true"},
      {"--fault", "0x07#1/reply:timeout", "--", "true"},
      {"--link-fault", "init", "--", "true"},
      {"--link-fault", "descriptor", "--", "true"},
      {"--boards", "9", "--", "true"},
      {"--boards", "2", "--board", "3", "--", "true"},
      {"--board", "2", "--serial", "x", "--", "true"},
      {"--boards", "2", "--dump", "same", "--", "true"},
      {"--boards", "2", "--link-fault", "open", "--", "true"},
      {"--unplug-after", "0", "--", "true"},
      {"--interface-class", "usb", "--", "true"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ProcessOptions options;
    options.env["TMPDIR"] = path("tmp");
    ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(0u, result.err.find("orvane-emu: ")) << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find("usage: orvane-emu [options] -- COMMAND"));
    EXPECT_EQ("", result.out);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Launcher, CommandThatCannotStartIsNamed) {
  ProcessOptions options;
  options.env["TMPDIR"] = path("tmp");
  const std::string missing = path("no/such/program");
  ProcessResult result =
      run_process(ORVANE_EMU_PATH, {"--", missing, "--verbose"}, options);
  EXPECT_EQ(127, result.status);
  EXPECT_EQ("orvane-emu: cannot run '" + missing +
                "': No such file or directory\n",
            result.err);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Launcher, PassesTheChildStatusOn) {
  ProcessOptions options;
  options.env["TMPDIR"] = path("tmp");
  EXPECT_EQ(0,
            run_process(ORVANE_EMU_PATH, {"--", "/bin/true"}, options).status);
  EXPECT_EQ(3, run_process(ORVANE_EMU_PATH, {"--", "/bin/sh", "-c", "exit 3"},
                           options)
                   .status);
  EXPECT_EQ(128 + SIGKILL,
            run_process(ORVANE_EMU_PATH,
                        {"--", "/bin/sh", "-c", "kill -KILL $$"}, options)
                .status);
  EXPECT_TRUE(leftovers().empty());
}

// An ended launcher ends its child and takes its testbed with it. The
// child's status tells how it ended: by the signal passed on, not at its
// own end (status 0) nor forced after the grace period (SIGKILL).
TEST_F(Launcher, StopSignalEndsTheChildAndRemovesTheTestbed) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string marker = path("child-ran");
    fs::remove(marker);
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      setenv("TMPDIR", path("tmp").c_str(), 1);
      std::string script = "touch '" + marker + "'; exec sleep 30";
      execl(ORVANE_EMU_PATH, ORVANE_EMU_PATH, "--", "/bin/sh", "-c",
            script.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(1u, leftovers().size());
    kill(launcher, signal);
    int status = 0;
    ASSERT_EQ(launcher, waitpid(launcher, &status, 0));
    EXPECT_EQ(exit_status(status), 128 + signal);
    EXPECT_TRUE(leftovers().empty());
  }
}

} // namespace

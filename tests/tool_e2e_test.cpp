// The built `orvane`, unmodified, against the emulated board through the
// system's libusb under orvane-emu; Ctrl-C during a write, for `orvane` and
// `update`; the progress bar on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected_image.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using testbytes::asan_options;
using testbytes::random_bytes;
using testbytes::read_bytes;

using Bytes = std::vector<uint8_t>;

constexpr size_t kSlotSize = 1u << 20;

std::string read_text(const std::string &path) {
  Bytes bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

class ToolEndToEnd : public ::testing::Test {
protected:
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }
  void put(const std::string &name, const Bytes &bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> command(std::vector<std::string> board,
                                   const std::string &program,
                                   const std::vector<std::string> &args) {
    board.push_back("--");
    board.push_back(program);
    board.insert(board.end(), args.begin(), args.end());
    return board;
  }
  ProcessResult run(const std::vector<std::string> &board,
                    const std::vector<std::string> &args) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ASAN_OPTIONS"] = asan_options();
    // A whole slot is 32,768 round trips through umockdev's socket.
    options.timeout_s = 300;
    return run_process(ORVANE_EMU_PATH, command(board, ORVANE_PATH, args),
                       options);
  }

  // Starts the launcher in the background, output to files.
  pid_t spawn(const std::vector<std::string> &args, const std::string &input) {
    put("stdin", Bytes(input.begin(), input.end()));
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0)
        _exit(126);
      int in = open("stdin", O_RDONLY);
      int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("ASAN_OPTIONS", asan_options().c_str(), 1);
      std::vector<std::string> text = {ORVANE_EMU_PATH};
      text.insert(text.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string &arg : text)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(ORVANE_EMU_PATH, argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits until the board's log shows `needle`; false after 30 s.
  bool wait_for_log(const std::string &needle) {
    for (int i = 0; i < 3000; ++i) {
      if (contains(read_text(path("board.log")), needle))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int wait_status(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }

  Bytes slot_of(const Bytes &flash, size_t slot, size_t length) const {
    if (flash.size() < (slot + 1) * kSlotSize)
      return {};
    return Bytes(flash.begin() + slot * kSlotSize,
                 flash.begin() + slot * kSlotSize + length);
  }

  TempDir dir_;
};

TEST_F(ToolEndToEnd, WriteWithVerifyThenInfoAndBackup) {
  Bytes core = random_bytes(40000, 1);
  Bytes rom = random_bytes(3000, 2);
  put("e2e_core.rbf", core);
  put("rom.bin", rom);
  ProcessResult write =
      run({"--dump", path("flash.bin")},
          {"write", "2", "e2e_core.rbf", "--rom", "rom.bin", "--verify"});
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_TRUE(contains(write.out, "verified")) << write.out;
  Bytes image = expected::image(core, rom, "e2e core");
  Bytes flash = read_bytes(path("flash.bin"));
  EXPECT_EQ(slot_of(flash, 2, image.size()), image);

  ProcessResult info = run({"--flash", path("flash.bin")}, {"--json", "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  nlohmann::json doc = nlohmann::json::parse(info.out);
  EXPECT_EQ(doc["bus"], 1);
  EXPECT_EQ(doc["address"], 2);
  EXPECT_EQ(doc["slots"][2]["name"], "e2e core");
  EXPECT_EQ(doc["slots"][2]["core_length"], 40000);
  EXPECT_EQ(doc["slots"][1]["valid"], false);

  ProcessResult read =
      run({"--flash", path("flash.bin")}, {"read", "2", "backup.bin"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read_bytes(path("backup.bin")), slot_of(flash, 2, kSlotSize));
}

TEST_F(ToolEndToEnd, NoBoardIsStatusOneWithTheHint) {
  ProcessResult result = run({"--link-fault", "open"}, {"info"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "No Orvane found on Bus")) << result.err;
  EXPECT_TRUE(contains(result.err, "udev rule")) << result.err;
}

// Ctrl-C reaches the program through the launcher, which passes it on.
TEST_F(ToolEndToEnd, FirstCtrlCDuringAWriteFinishesTheSlot) {
  // Small enough that the write ends well within the launcher's grace.
  Bytes core = random_bytes(20000, 3);
  put("core.rbf", core);
  pid_t pid =
      spawn(command({"--erase-time", "300", "--dump", path("flash.bin"),
                     "--log", path("board.log")},
                    ORVANE_PATH, {"write", "4", "core.rbf", "--verify"}),
            "");
  ASSERT_TRUE(wait_for_log("op=03#1"));
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  std::string err = read_text(path("stderr"));
  EXPECT_TRUE(contains(err, "unusable")) << err;
  Bytes image = expected::image(core, Bytes(), "core");
  EXPECT_EQ(slot_of(read_bytes(path("flash.bin")), 4, image.size()), image);
  // Ended right after the write: nothing read back.
  EXPECT_FALSE(contains(read_text(path("board.log")), "op=01#"));
}

TEST_F(ToolEndToEnd, SecondCtrlCStopsAtOnce) {
  Bytes core = random_bytes(300000, 4);
  put("core.rbf", core);
  pid_t pid = spawn(command({"--erase-time", "300", "--dump", path("flash.bin"),
                             "--log", path("board.log")},
                            ORVANE_PATH, {"write", "4", "core.rbf"}),
                    "");
  ASSERT_TRUE(wait_for_log("op=03#1"));
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  EXPECT_FALSE(contains(read_text(path("board.log")), "op=02#"))
      << "the write went on after the second Ctrl-C";
}

TEST_F(ToolEndToEnd, UpdateFinishesItsWriteOnCtrlC) {
  fs::create_directories(path("UPDATE"));
  Bytes core = random_bytes(20000, 5);
  Bytes rom = random_bytes(1000, 6);
  put("UPDATE/ctrl_c.rbf", core);
  put("UPDATE/rom-menu.bin", rom);
  pid_t pid = spawn(command({"--erase-time", "300", "--dump", path("flash.bin"),
                             "--log", path("board.log")},
                            UPDATE_PATH, {}),
                    "u\n");
  ASSERT_TRUE(wait_for_log("op=03#1"));
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  EXPECT_TRUE(contains(read_text(path("stderr")), "slot 0 unusable"));
  Bytes image = expected::image(core, rom, "ctrl c");
  EXPECT_EQ(slot_of(read_bytes(path("flash.bin")), 0, image.size()), image);
  // Stopped before the core start and the final key.
  EXPECT_FALSE(contains(read_text(path("board.log")), "op=06#"));
  EXPECT_FALSE(contains(read_text(path("stdout")), "press any key"));
}

// The bar is drawn on a terminal only, and not with --quiet.
TEST_F(ToolEndToEnd, ProgressBarOnATerminal) {
  put("core.rbf", random_bytes(200000, 7));
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0)
        _exit(126);
      setenv("ORVANE_EMU", "", 1);
      setenv("ASAN_OPTIONS", asan_options().c_str(), 1);
      if (quiet)
        execl(ORVANE_INPROC, ORVANE_INPROC, "--quiet", "write", "1", "core.rbf",
              "--verify", static_cast<char *>(nullptr));
      else
        execl(ORVANE_INPROC, ORVANE_INPROC, "write", "1", "core.rbf",
              "--verify", static_cast<char *>(nullptr));
      _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (;;) {
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0)
        break;
      screen.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    for (const char *phase : {"erasing", "writing", "verifying"})
      EXPECT_EQ(contains(screen, std::string("\r") + phase), !quiet)
          << phase << "\n"
          << screen;
    EXPECT_EQ(contains(screen, "100.0%  256.0 KiB / 256.0 KiB"), !quiet)
        << screen;
  }
}

} // namespace

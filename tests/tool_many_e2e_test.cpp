// The built `orvane` on several emulated boards at once through the
// system's libusb, under orvane-emu: one worker process per board, each
// board written exactly, a file per board for read, one board pulled out
// and one worker stopped and killed while the others go on, and a Ctrl-C
// typed on the terminal that lets every board finish its slot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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

#include "child_status.h"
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

constexpr size_t kSlotSize = 1u << 20;

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

Bytes slot_of(const Bytes &flash, size_t slot, size_t length) {
  if (flash.size() < slot * kSlotSize + length)
    return {};
  return Bytes(flash.begin() + slot * kSlotSize,
               flash.begin() + slot * kSlotSize + length);
}

class ManyEndToEnd : public ::testing::Test {
protected:
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }
  std::string text(const std::string &name) const {
    Bytes bytes = read_bytes(path(name));
    return std::string(bytes.begin(), bytes.end());
  }
  void put(const std::string &name, const Bytes &bytes) const {
    dir_.write(name, std::string(bytes.begin(), bytes.end()));
  }

  // orvane-emu with `boards` boards, board K dumping its flash into
  // flashK.bin, then each board's own options.
  std::vector<std::string> boards(int count,
                                  const std::vector<std::string> &own = {},
                                  const std::vector<std::string> &all = {}) {
    std::vector<std::string> emu = {"--boards", std::to_string(count)};
    emu.insert(emu.end(), all.begin(), all.end());
    for (int k = 1; k <= count; ++k) {
      std::string n = std::to_string(k);
      emu.insert(emu.end(), {"--board", n, "--dump", path("flash" + n + ".bin"),
                             "--log", path("log" + n + ".txt")});
      if (k <= static_cast<int>(own.size()) && !own[k - 1].empty()) {
        std::string options = own[k - 1];
        for (size_t start = 0; start < options.size();) {
          size_t end = options.find(' ', start);
          if (end == std::string::npos)
            end = options.size();
          emu.push_back(options.substr(start, end - start));
          start = end + 1;
        }
      }
    }
    emu.push_back("--");
    emu.push_back(ORVANE_PATH);
    return emu;
  }

  ProcessResult run(std::vector<std::string> emu,
                    const std::vector<std::string> &args) const {
    emu.insert(emu.end(), args.begin(), args.end());
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ASAN_OPTIONS"] = testbytes::asan_options();
    // A slot read is 32,768 round trips through umockdev's socket on each
    // board, and the boards share the launcher.
    options.timeout_s = 900;
    return run_process(ORVANE_EMU_PATH, emu, options);
  }

  TempDir dir_;
};

TEST_F(ManyEndToEnd, EveryBoardIsWrittenAtOnce) {
  const Bytes core = random_bytes(70000, 1);
  put("many.rbf", core);
  const Bytes image = expected::image(core, Bytes(), "many");
  ProcessResult all =
      run(boards(3, {"", "--serial SN-0002"}),
          {"--device", "all", "--json", "write", "3", "many.rbf", "--verify"});
  ASSERT_EQ(all.status, 0) << all.err;
  Json document = Json::parse(all.out);
  EXPECT_EQ(document["command"], "write");
  EXPECT_EQ(document["status"], 0);
  ASSERT_EQ(document["boards"].size(), 3u) << document;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Json &board = document["boards"][k];
    EXPECT_EQ(board["board"]["port_path"], "1-" + std::to_string(k + 1));
    EXPECT_EQ(board["board"]["address"], k + 2);
    EXPECT_EQ(board["board"]["serial"], k == 1 ? Json("SN-0002") : Json());
    EXPECT_EQ(board["status"], 0);
    EXPECT_EQ(board["command"], "write");
    EXPECT_EQ(board["equal"], true);
    Bytes flash = read_bytes(path("flash" + std::to_string(k + 1) + ".bin"));
    EXPECT_EQ(slot_of(flash, 3, image.size()), image);
    // A line on standard error for each of the board's phases.
    const std::string label =
        "orvane: 1-" + std::to_string(k + 1) + (k == 1 ? " (SN-0002)" : "");
    for (const char *phase : {": erasing\n", ": writing\n", ": verifying\n"})
      EXPECT_TRUE(contains(all.err, label + phase)) << all.err;
  }

  // Two boards named: those two, and nothing sent to the third.
  ProcessResult two =
      run(boards(3), {"--device", "1-3", "--device", "1:2", "start", "5"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_TRUE(contains(two.out, "1-1: done\n")) << two.out;
  EXPECT_TRUE(contains(two.out, "1-3: done\n")) << two.out;
  EXPECT_TRUE(contains(two.out, "2 boards: 2 succeeded\n")) << two.out;
  EXPECT_TRUE(contains(text("log1.txt"), "op=06#1")) << text("log1.txt");
  EXPECT_EQ(text("log2.txt"), "");
  EXPECT_TRUE(contains(text("log3.txt"), "op=06#1")) << text("log3.txt");
}

// read: {port} and {serial} name a file per board, each with its board's
// flash.
TEST_F(ManyEndToEnd, ReadNamesAFilePerBoard) {
  const Bytes one = random_bytes(kSlotSize, 2);
  const Bytes two = random_bytes(kSlotSize, 3);
  put("one.bin", one);
  put("two.bin", two);
  ProcessResult read = run(
      boards(2, {"--flash " + path("one.bin"), "--flash " + path("two.bin")},
             {"--serial", "X"}),
      {"--device", "all", "read", "0", "slot0-{port}-{serial}.bin"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(read_bytes(path("slot0-1-1-X.bin")) == one);
  EXPECT_TRUE(read_bytes(path("slot0-1-2-X.bin")) == two);
}

// Board 2 is pulled out part-way, and board 3's worker is stopped (as a
// worker that hangs) once every board is writing: boards 1 and 4 finish
// all the same. The stopped worker, killed, fails alone too.
TEST_F(ManyEndToEnd, PulledBoardAndHungWorkerFailAlone) {
  const Bytes core = random_bytes(70000, 4);
  put("big.rbf", core);
  std::vector<std::string> emu =
      boards(4, {"", "--unplug-after 3000"}, {"--erase-time", "200"});
  emu.insert(emu.end(), {"--device", "all", "write", "6", "big.rbf"});
  int status = 0;
  bool ended = false;
  const pid_t launched = fork();
  const pid_t pid = launched;
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0)
      _exit(126);
    int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    launcher::exec_launcher(emu);
  }
  ASSERT_GT(pid, 0);
  pid_t hung = -1;
  // A failed assertion leaves nothing running, nor a worker stopped.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (hung > 0)
      kill(hung, SIGKILL);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }};
  // Until `done` holds, or the launcher has ended (when its end is not
  // what is awaited, nothing more can come).
  auto wait_for = [&](const std::function<bool()> &done) {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (std::chrono::steady_clock::now() < limit) {
      if (done())
        return true;
      if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        return done();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The worker of a port: the grandchild of the launcher whose command
  // line names the port.
  auto parent_of = [](const std::string &pid) -> std::string {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
      return "";
    // ") STATE PPID ..."
    size_t start = stat.find(' ', end + 2);
    return stat.substr(start + 1, stat.find(' ', start + 1) - start - 1);
  };
  auto worker_of = [&](const std::string &port) -> pid_t {
    for (const auto &entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos ||
          parent_of(parent_of(pid)) != std::to_string(launched))
        continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string line((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      if (contains(line, std::string("--worker") + '\0') &&
          contains(line, std::string("--device") + '\0' + port + '\0'))
        return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
  };
  ASSERT_TRUE(wait_for([&] {
    return contains(text("log3.txt"), "op=02#1") &&
           contains(text("log1.txt"), "op=02#1");
  })) << text("stdout")
      << text("stderr");
  hung = worker_of("1-3");
  ASSERT_GT(hung, 0);
  ASSERT_EQ(kill(hung, SIGSTOP), 0);
  EXPECT_TRUE(wait_for([&] {
    return contains(text("stdout"), "1-1: wrote") &&
           contains(text("stdout"), "1-4: wrote") &&
           contains(text("stdout"), "1-2: FAILED");
  })) << text("stdout");
  EXPECT_FALSE(contains(text("stdout"), "1-3:")) << text("stdout");
  ASSERT_EQ(kill(hung, SIGKILL), 0);
  hung = -1;
  ASSERT_TRUE(wait_for([&] { return ended; }));
  EXPECT_EQ(exit_status(status), 1) << text("stderr");
  const std::string out = text("stdout");
  EXPECT_TRUE(contains(out, "4 boards: 2 succeeded, 2 failed\n"
                            "  1-2: FAILED: writing slot 6 failed: slot 6 "
                            "must be written again (the board was unplugged "
                            "or lost its USB connection)\n"
                            "  1-3: FAILED: its worker ended by signal 9\n"))
      << out;
  const Bytes image = expected::image(core, Bytes(), "big");
  for (const char *done : {"flash1.bin", "flash4.bin"})
    EXPECT_EQ(slot_of(read_bytes(path(done)), 6, image.size()), image) << done;
}

// A Ctrl-C typed on the terminal: each board finishes the slot it is
// writing, and the lines drawn in place end with each board's outcome.
TEST_F(ManyEndToEnd, TypedCtrlCLetsEveryBoardFinishItsSlot) {
  const Bytes core = random_bytes(70000, 5);
  put("core.rbf", core);
  std::vector<std::string> emu = boards(3, {}, {"--erase-time", "400"});
  emu.insert(emu.end(), {"--device", "all", "write", "2", "core.rbf"});
  launcher::Terminal terminal(dir_.path(), emu);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for([&] {
    return contains(text("log1.txt"), "op=03#1") &&
           contains(text("log2.txt"), "op=03#1") &&
           contains(text("log3.txt"), "op=03#1");
  }));
  terminal.type("\x03");
  EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.screen();
  EXPECT_TRUE(contains(terminal.screen(),
                       "orvane: stopping: each board finishes the slot it is "
                       "writing (press Ctrl-C again to stop at once)\r\n"))
      << terminal.screen();
  EXPECT_TRUE(contains(terminal.screen(),
                       "3 boards: 0 succeeded, 3 stopped\r\n"
                       "  1-1: STOPPED: slot 2 was written completely; "
                       "stopped as asked\r\n"))
      << terminal.screen();
  const Bytes image = expected::image(core, Bytes(), "core");
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(slot_of(read_bytes(path("flash" + std::to_string(k) + ".bin")), 2,
                      image.size()),
              image)
        << "board " << k;
}

} // namespace

// The built `orvane` on several emulated boards at once through the
// system's libusb, under orvane-emu: a thread per board, each board written
// exactly, a file per board for read, one board pulled out and one that
// stops answering while the others go on, and a Ctrl-C typed on the
// terminal that lets every board finish its slot.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected_image.h"
#include "launcher.h"
#include "run_process.h"
#include "test_bytes.h"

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

// Board 2 is pulled out part-way, and board 3 stops answering in the
// middle of its write: each fails alone, board 3 at the reply's time-out,
// while boards 1 and 4 finish all the same.
TEST_F(ManyEndToEnd, PulledBoardAndSilentBoardFailAlone) {
  const Bytes core = random_bytes(70000, 4);
  put("big.rbf", core);
  ProcessResult run = this->run(
      boards(4, {"", "--unplug-after 3000", "--fault 02#5/reply:timeout"}),
      {"--device", "all", "write", "6", "big.rbf"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.out, "1-1: wrote")) << run.out;
  EXPECT_TRUE(contains(run.out, "1-4: wrote")) << run.out;
  EXPECT_TRUE(contains(run.out, "4 boards: 2 succeeded, 2 failed\n"
                                "  1-2: FAILED: writing slot 6 failed: slot 6 "
                                "must be written again (the board was "
                                "unplugged or lost its USB connection)\n"
                                "  1-3: FAILED: writing slot 6 failed: slot 6 "
                                "must be written again\n"))
      << run.out;
  // The library's own account of the time-out, on board 3's line.
  EXPECT_TRUE(contains(run.err, "1-3: ")) << run.err;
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

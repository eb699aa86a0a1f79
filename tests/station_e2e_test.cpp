// `orvane station` under orvane-emu: boards served as they come, each once,
// with a line appended to the log and a capture kept for each; a board
// already served is left alone, and Ctrl-C ends the waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// A slot's number times this size is its place in a flash dump: slot 4 starts at 4 * 0x100000 =
// 0x400000.
constexpr size_t kSlotSize = 1u << 20;

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// A line counts once its newline is there; text after the last newline is dropped, so "a\nb" gives
// just "a" and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class StationEndToEnd : public ::testing::Test {
protected:
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }
  // read_bytes returns nothing for a file that can't be read, so a missing log shows up as a
  // failed check on its content and not as an exception.
  std::string text(const std::string &name) const {
    Bytes bytes = read_bytes(path(name));
    return std::string(bytes.begin(), bytes.end());
  }
  TempDir dir_;
};

// Three boards, two of them plugged in while the station runs; --count 3
// ends it. The log had a line before: it is kept, and each board adds one.
TEST_F(StationEndToEnd, ServesEachBoardAsItComesAndLogsIt) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  const Bytes core = random_bytes(70000, 1);
  dir_.write("golden.rbf", std::string(core.begin(), core.end()));
  // The reference image is built without a ROM and with the name "golden", the file's name without
  // its suffix, as the command below gives neither a ROM nor another name.
  const Bytes image = expected::image(core, Bytes(), "golden");
  dir_.write("image.bin", std::string(image.begin(), image.end()));
  // The log's hash is that of the image written to the slot, not of golden.rbf, so the image goes
  // to a file for sha256sum. The first 64 characters are the digest in hexadecimal; the file's
  // name follows them.
  const std::string sha256 =
      run_process("/usr/bin/sha256sum", {path("image.bin")}).out.substr(0, 64);
  // The newline matters: the station's first entry must begin on a line of its own for the split
  // below to work.
  const std::string earlier = "{\"an earlier\":\"line\"}\n";
  dir_.write("station.log", earlier);
  fs::create_directories(path("captures"));

  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  options.timeout_s = 300;
  // Options after "--board K" belong to board K, so the serial number is board 2's and firmware
  // 0x29 is board 3's alone. Everything after "--" is the program to run and its arguments; the
  // relative names there are resolved in the temporary directory.
  ProcessResult result = run_process(ORVANE_EMU_PATH,
                                     {"--boards",
                                      "3",
                                      "--board",
                                      "1",
                                      "--dump",
                                      path("flash1.bin"),
                                      "--board",
                                      "2",
                                      "--serial",
                                      "ST-2",
                                      "--appear-after",
                                      "1500",
                                      "--dump",
                                      path("flash2.bin"),
                                      "--board",
                                      "3",
                                      "--appear-after",
                                      "3000",
                                      "--dump",
                                      path("flash3.bin"),
                                      "--firmware",
                                      "0x29",
                                      "--",
                                      ORVANE_PATH,
                                      "station",
                                      "--count",
                                      "3",
                                      "--log",
                                      "station.log",
                                      "--record",
                                      "captures",
                                      "write",
                                      "4",
                                      "golden.rbf",
                                      "--verify"},
                                     options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "3 boards: 3 succeeded\n")) << result.out;
  for (const char *flash : {"flash1.bin", "flash2.bin", "flash3.bin"}) {
    Bytes bytes = read_bytes(path(flash));
    // Just the image's own length is compared, from the start of slot 4; the rest of the slot and
    // the flash isn't looked at.
    EXPECT_TRUE(
        std::equal(image.begin(), image.end(), bytes.begin() + 4 * kSlotSize))
        << flash;
  }

  const std::string log = text("station.log");
  // The earlier line must still be the first bytes of the file, which fails if the station
  // truncates or rewrites its log. What follows it is then exactly the new entries.
  ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0) << log;
  std::vector<std::string> lines = lines_of(log.substr(earlier.size()));
  ASSERT_EQ(lines.size(), 3u) << log;
  std::vector<std::string> ports;
  // Entries may come in another order than the ports, so what is expected of a line is picked by
  // the port it names.
  for (const std::string &line : lines) {
    Json entry = Json::parse(line);
    SCOPED_TRACE(line);
    const std::string port = entry["port"];
    ports.push_back(port);
    // A default-constructed Json is null: a board without a serial number is logged with null, not
    // with an empty string.
    EXPECT_EQ(entry["serial"], port == "1-2" ? Json("ST-2") : Json());
    EXPECT_EQ(entry["firmware"], port == "1-3" ? 0x29 : 0x25);
    // The command is logged as it was typed after the station's own options, with the file's
    // relative name.
    EXPECT_EQ(entry["command"], "write 4 golden.rbf --verify");
    EXPECT_EQ(entry["sha256"], sha256);
    EXPECT_EQ(entry["result"], "ok");
    EXPECT_EQ(entry["status"], 0);
    EXPECT_GT(entry["duration"].get<double>(), 0.0);
    // The times are compared as text, which works for stamps written from the largest unit to the
    // smallest. The comparison is strict, so they must be fine enough to differ within one short
    // run.
    EXPECT_LT(entry["start"].get<std::string>(),
              entry["end"].get<std::string>());
  }
  // Sorted, the list no longer depends on which board finished first, and the comparison also
  // shows that no port was served twice.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"1-1", "1-2", "1-3"}));
  int captures = 0;
  for (const auto &entry : fs::directory_iterator(path("captures"))) {
    // The size rules out a capture that was created but got no transfers.
    EXPECT_GT(fs::file_size(entry.path()), 1000u) << entry.path();
    ++captures;
  }
  EXPECT_EQ(captures, 3);
}

// A board pulled out part-way through its write comes back as a new device
// (--replug-after): the station serves it again, and the other board, left
// in, only once. --count 3 ends it.
TEST_F(StationEndToEnd, BoardThatComesBackIsServedAgain) {
  const Bytes core = random_bytes(70000, 3);
  dir_.write("core.rbf", std::string(core.begin(), core.end()));
  const Bytes image = expected::image(core, Bytes(), "core");
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  options.timeout_s = 300;
  // Both plug options follow "--board 1", so board 2 stays in throughout. No --record here: the
  // log and the flash are enough to tell the servings apart.
  ProcessResult result = run_process(ORVANE_EMU_PATH,
                                     {"--boards",
                                      "2",
                                      "--board",
                                      "1",
                                      "--dump",
                                      path("flash1.bin"),
                                      "--unplug-after",
                                      "300",
                                      "--replug-after",
                                      "500",
                                      "--board",
                                      "2",
                                      "--dump",
                                      path("flash2.bin"),
                                      "--",
                                      ORVANE_PATH,
                                      "station",
                                      "--count",
                                      "3",
                                      "--log",
                                      "station.log",
                                      "write",
                                      "4",
                                      "core.rbf",
                                      "--verify"},
                                     options);
  // One failed serving is enough for status 1, even though the same board succeeded later. The "3
  // boards" of the summary counts servings, as there are two boards here.
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(
      contains(result.out + result.err, "3 boards: 2 succeeded, 1 failed"))
      << result.out << result.err;
  // An entry becomes "port address result". Board 1 comes back in the same port, 1-1, but under a
  // new address: it had 2, board 2 has 3, so it returns as 4. The address is what tells its two
  // servings apart.
  std::vector<std::string> served;
  for (const std::string &line : lines_of(text("station.log"))) {
    Json entry = Json::parse(line);
    served.push_back(entry["port"].get<std::string>() + " " +
                     std::to_string(entry["address"].get<int>()) + " " +
                     entry["result"].get<std::string>());
  }
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served,
            (std::vector<std::string>{"1-1 2 failed", "1-1 4 ok", "1-2 3 ok"}))
      << text("station.log");
  // The write pulled out part-way at 300 transfers could not have written
  // the image: board 1 holds it from its second write.
  for (const char *flash : {"flash1.bin", "flash2.bin"}) {
    Bytes bytes = read_bytes(path(flash));
    EXPECT_TRUE(
        std::equal(image.begin(), image.end(), bytes.begin() + 4 * kSlotSize))
        << flash;
  }
}

// A board stays attached after it is served: the station leaves it alone
// while it waits for the next, and a Ctrl-C ends the waiting.
TEST_F(StationEndToEnd, ServedBoardIsLeftAloneAndCtrlCEndsTheWait) {
  dir_.write("core.rbf", std::string(3000, 'c'));
  // The two --log options go to different programs: the one before "--" is the emulator's record
  // of what reached the board, the one after "station" is the station's log. Without --count the
  // station has no end of its own.
  std::vector<std::string> emu = {
      "--log", path("board.log"), "--",    ORVANE_PATH, "station",
      "--log", "station.log",     "write", "1",         "core.rbf"};
  // A terminal is needed here because Ctrl-C is typed as a character, which the terminal turns
  // into SIGINT for the program running in it.
  launcher::Terminal terminal(dir_.path(), emu);
  ASSERT_TRUE(terminal.started());
  // Ctrl-C must wait for this text: sent earlier, it could interrupt the write instead of the
  // waiting.
  ASSERT_TRUE(terminal.wait_for([&] {
    return contains(terminal.screen(), "1 done, 0 failed; waiting for boards");
  })) << terminal.screen();
  // Several looks at the bus go by.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  terminal.type("\x03");
  // The shell's convention for a program ended by a signal: 128 + 2 = 130 for SIGINT. The logs are
  // read after this, when nothing writes to them any more.
  EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.screen();
  EXPECT_EQ(lines_of(text("station.log")).size(), 1u) << text("station.log");
  const std::string board = text("board.log");
  // The number after '#' counts the uses of an operation, so a first 03 without a second means the
  // board was written once, however often the station looked at the bus.
  EXPECT_TRUE(contains(board, "op=03#1")) << board;
  EXPECT_FALSE(contains(board, "op=03#2")) << "the board was written again";
  EXPECT_TRUE(contains(terminal.screen(), "1-1: wrote \"core\" into slot 1"))
      << terminal.screen();
  EXPECT_TRUE(contains(terminal.screen(), "\a")) << "no bell";
}

} // namespace

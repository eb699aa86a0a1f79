// `orvane` with several boards on the in-process bus, run as a process:
// listing them, choosing one, refusing to guess, waiting for one to be
// plugged in, and one pulled out in the middle of a command; a command on
// several boards refused before any is touched, each board run on a thread
// of its own with the options as given, a verify that finds one board
// different, and the station's log of a board that failed and of its own
// failure. (Under orvane-emu, through the system's libusb:
// tool_many_e2e_test and station_e2e_test.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_forms.h"
#include "expected_image.h"
#include "many.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using testbytes::Bytes;
using testbytes::random_bytes;
using testbytes::read_bytes;
using Json = nlohmann::json;

constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSlotSize = 1u << 20;

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string joined(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &arg : args)
    text += arg + " ";
  return text;
}

struct ToolRun {
  ProcessResult process;
  std::vector<Bytes> flash; // each board's, after the run
  std::vector<std::string> logs;
  int status() const { return process.status; }
};

#define EXPECT_STATUS(run, expected)                                           \
  EXPECT_EQ((run).status(), expected) << "stdout:\n"                           \
                                      << (run).process.out << "\nstderr:\n"    \
                                      << (run).process.err

class ToolBoardsTest : public ::testing::Test {
protected:
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }

  // Runs orvane with `boards` boards, each dumping its flash and logging
  // its transfers; `board_options` are those of every board, then
  // --board K and board K's own.
  ToolRun orvane(const std::vector<std::string> &args, int boards,
                 const std::string &board_options = "",
                 const std::map<std::string, std::string> &env = {}) {
    // The options for all boards first: each --board K takes what follows.
    std::string emu =
        "--boards " + std::to_string(boards) + " " + board_options;
    for (int k = 1; k <= boards; ++k) {
      std::string n = std::to_string(k);
      fs::remove(path("dump" + n + ".bin"));
      fs::remove(path("log" + n + ".txt"));
      emu += " --board " + n + " --dump " + path("dump" + n + ".bin") +
             " --log " + path("log" + n + ".txt");
    }
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env = env;
    options.env["ORVANE_EMU"] = emu;
    ToolRun run;
    run.process = run_process(ORVANE_INPROC, args, options);
    for (int k = 1; k <= boards; ++k) {
      std::string n = std::to_string(k);
      run.flash.push_back(read_bytes(path("dump" + n + ".bin")));
      run.logs.push_back(dir_.read("log" + n + ".txt"));
    }
    return run;
  }

  TempDir dir_;
};

bool erased(const Bytes &flash) {
  return flash.size() == kFlashSize &&
         std::all_of(flash.begin(), flash.end(),
                     [](uint8_t byte) { return byte == 0xFF; });
}

TEST_F(ToolBoardsTest, DevicesListsTheAttachedBoards) {
  // Board 3 is plugged in later: not there yet.
  const std::string boards =
      "--board 1 --serial OV-0001 --board 3 --appear-after 60000";
  ToolRun text = orvane({"devices"}, 3, boards);
  EXPECT_STATUS(text, 0);
  EXPECT_EQ(text.process.out, "bus 001 device 002  port 1-1  serial OV-0001\n"
                              "bus 001 device 003  port 1-2\n");
  EXPECT_EQ(text.process.err, "");
  for (const std::string &log : text.logs)
    EXPECT_EQ(log, "");

  ToolRun json = orvane({"--json", "devices"}, 3, boards);
  EXPECT_STATUS(json, 0);
  EXPECT_EQ(Json::parse(json.process.out), Json::parse(R"({"boards":[
              {"bus":1,"address":2,"port_path":"1-1","serial":"OV-0001"},
              {"bus":1,"address":3,"port_path":"1-2","serial":null}]})"));

  ToolRun one = orvane({"--json", "--device", "1-2", "devices"}, 3, boards);
  EXPECT_EQ(Json::parse(one.process.out)["boards"].size(), 1u);

  ToolRun none = orvane({"--json", "devices"}, 1, "--appear-after 60000");
  EXPECT_STATUS(none, 0);
  EXPECT_EQ(Json::parse(none.process.out), Json::parse(R"({"boards":[]})"));
}

// Each of three boards chosen by bus and device number, by port path and
// by serial number: the slot is written on that board only.
TEST_F(ToolBoardsTest, DeviceChoosesTheBoardThatIsWritten) {
  const Bytes core = random_bytes(3000, 1);
  dir_.write("chosen.rbf", std::string(core.begin(), core.end()));
  Bytes expected(kFlashSize, 0xFF);
  const Bytes image = expected::image(core, Bytes(), "chosen");
  std::copy(image.begin(), image.end(), expected.begin() + 5 * kSlotSize);
  const struct {
    const char *device;
    size_t board;
  } cases[] = {{"1:2", 0}, {"1:3", 1}, {"001:004", 2}, {"1-1", 0},
               {"1-2", 1}, {"1-3", 2}, {"S2", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    ToolRun run = orvane({"--device", c.device, "write", "5", "chosen.rbf"}, 3,
                         "--board 2 --serial S2");
    EXPECT_STATUS(run, 0);
    for (size_t k = 0; k < 3; ++k) {
      if (k == c.board) {
        EXPECT_TRUE(run.flash[k] == expected);
      } else {
        EXPECT_TRUE(erased(run.flash[k])) << "board " << k + 1;
        EXPECT_EQ(run.logs[k], "") << "board " << k + 1;
      }
    }
  }
}

TEST_F(ToolBoardsTest, SeveralBoardsWithoutDeviceAreRefused) {
  dir_.write("core.rbf", std::string(100, 'c'));
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"write", "1", "core.rbf"},
      {"read", "1", "out.bin"},
      {"start", "0"},
      {"mem", "read", "0", "16", "out.bin"},
      {"--wait=1", "bootloader"},
  };
  for (const auto &args : commands) {
    SCOPED_TRACE(joined(args));
    ToolRun run = orvane(args, 2, "--board 2 --serial S2");
    EXPECT_STATUS(run, 2);
    EXPECT_EQ(
        run.process.err,
        "orvane: 2 boards are attached; choose one by BUS:DEVICE, port path or "
        "serial number: bus 001 device 002 port 1-1; bus 001 device 003 "
        "port 1-2 serial S2\n");
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.logs[0] + run.logs[1], "");
    EXPECT_FALSE(fs::exists(path("out.bin")));
  }
}

// Any other printable text is a serial number, a mistyped place among
// them: what is attached is listed all the same.
TEST_F(ToolBoardsTest, DeviceThatMatchesNothingListsWhatIsThere) {
  const struct {
    const char *device;
    const char *place;
  } cases[] = {{"1:9", "at 1:9"},
               {"2:2", "at 2:2"},
               {"1-4", "at 1-4"},
               {"1-1.1", "at 1-1.1"},
               {"S9", "with serial number S9"},
               {"1:", "with serial number 1:"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.device);
    ToolRun run = orvane({"--device", c.device, "info"}, 2);
    EXPECT_STATUS(run, 1);
    EXPECT_EQ(run.process.err, std::string("orvane: no board ") + c.place +
                                   "; attached: bus 001 device 002 port 1-1; "
                                   "bus 001 device 003 port 1-2\n");
    EXPECT_EQ(run.logs[0] + run.logs[1], "");
  }
  ToolRun run = orvane({"--device", "1:2", "info"}, 1, "--appear-after 60000");
  EXPECT_STATUS(run, 1);
  EXPECT_EQ(run.process.err, "orvane: no board at 1:2; attached: none\n");
}

TEST_F(ToolBoardsTest, MalformedDeviceOrWaitIsRefusedBeforeUsb) {
  // A device text is malformed only when it cannot be a serial number
  // either: not printable ASCII, or too long.
  const std::vector<std::vector<std::string>> cases = {
      {"--device", "1\t2", "info"},
      {"--device", std::string(128, '1'), "devices"},
      {"--wait=-1", "info"},
      {"--wait=abc", "info"},
      {"--wait=1.5", "info"},
      {"--wait=99999999", "devices"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    // No board at all: any USB access would end in status 1 instead.
    ToolRun run = orvane(args, 1, "--appear-after 60000 --link-fault init");
    EXPECT_STATUS(run, 2);
    const bool device = args[0] == "--device";
    EXPECT_TRUE(contains(run.process.err,
                         device ? "expected BUS:DEVICE (the numbers lsusb "
                                  "shows, e.g. 1:5), a port path (e.g. "
                                  "1-4.2) or a serial number (printable "
                                  "ASCII, at most 127 characters)"
                                : "expected --wait alone (until interrupted) "
                                  "or --wait=SECONDS"))
        << run.process.err;
    EXPECT_EQ(run.process.out, "");
  }
}

// The board comes 2.5 s after the start (on the virtual clock of the
// in-process bus).
TEST_F(ToolBoardsTest, WaitRunsTheCommandOnceTheBoardIsPluggedIn) {
  const struct {
    std::vector<std::string> args;
    int boards;
    const char *board_options;
    int status;
    const char *err;
  } cases[] = {
      {{"--wait", "--json", "info"},
       1,
       "--appear-after 2500",
       0,
       "orvane: waiting for a board to be plugged in (until interrupted)\n"},
      {{"--wait=3", "--device", "1-2", "--json", "info"},
       2,
       "--board 2 --appear-after 2500",
       0,
       "orvane: waiting for the board at 1-2 to be plugged in (for up to 3 "
       "s)\n"},
      {{"--wait=2", "--device", "1:3", "info"},
       2,
       "--board 2 --appear-after 2500",
       1,
       "orvane: waiting for the board at 1:3 to be plugged in (for up to 2 "
       "s)\n"
       "orvane: no board at 1:3 was plugged in within 2 s\n"
       "  bus 001 device 002  port 1-1\n"},
      // Both come: waiting does not make the choice.
      {{"--wait", "info"},
       2,
       "--appear-after 2500",
       2,
       "orvane: waiting for a board to be plugged in (until interrupted)\n"
       "orvane: 2 boards are attached; choose one by BUS:DEVICE, port path "
       "or serial number: bus 001 device 002 port 1-1; bus 001 device 003 "
       "port 1-2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    ToolRun run = orvane(c.args, c.boards, c.board_options);
    EXPECT_STATUS(run, c.status);
    // What comes after the waiting line is the command's own.
    EXPECT_EQ(run.process.err.substr(
                  0, std::min(run.process.err.size(), std::strlen(c.err))),
              c.err);
    const size_t board = static_cast<size_t>(c.boards) - 1;
    if (c.status == 0) {
      EXPECT_EQ(Json::parse(run.process.out)["address"], board + 2);
      EXPECT_NE(run.logs[board], "");
    } else {
      EXPECT_EQ(run.process.err, c.err);
      for (const std::string &log : run.logs)
        EXPECT_EQ(log, "");
    }
  }
  // A board that is there already: no waiting line.
  ToolRun there = orvane({"--wait=0", "--json", "info"}, 1);
  EXPECT_STATUS(there, 0);
  EXPECT_EQ(there.process.err.find("waiting"), std::string::npos);
}

// Pulled out part-way: the command fails at once, says which step, and for
// a write that the slot must be written again; the other board is
// untouched.
TEST_F(ToolBoardsTest, BoardPulledOutEndsTheCommandWithItsStep) {
  const Bytes core = random_bytes(40000, 2);
  dir_.write("big.rbf", std::string(core.begin(), core.end()));
  const struct {
    std::vector<std::string> args;
    const char *transfers;
    const char *step;
  } cases[] = {
      {{"write", "4", "big.rbf"},
       "300",
       "orvane: writing slot 4 failed: slot 4 must be written again\n"},
      {{"read", "4", "out.bin"}, "300", "orvane: reading slot 4 failed"},
      {{"info"}, "30", "orvane: reading the record of slot "},
      {{"start", "2"}, "1", "orvane: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    std::vector<std::string> args = {"--device", "1-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run =
        orvane(args, 2, std::string("--board 1 --unplug-after ") + c.transfers);
    EXPECT_STATUS(run, 1);
    EXPECT_TRUE(contains(run.process.err, c.step)) << run.process.err;
    EXPECT_TRUE(contains(run.process.err,
                         "orvane: the board was unplugged or lost its USB "
                         "connection\n"))
        << run.process.err;
    EXPECT_TRUE(erased(run.flash[1]));
    EXPECT_EQ(run.logs[1], "");
    EXPECT_FALSE(fs::exists(path("out.bin")));
  }
}

// Everything wrong with a command on several boards is found before any
// of them is touched: no transfer on any board, no file left.
TEST_F(ToolBoardsTest, SeveralBoardsRefusedBeforeAnyIsTouched) {
  dir_.write("core.rbf", std::string(3000, 'c'));
  dir_.write("short.bin", std::string(1000, 's'));
  const struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"--device", "all", "read", "1", "out.bin"},
       "with several boards, read needs a FILE per board: put {port}"},
      {{"--device", "all", "read", "1", "out-{serial}.bin"},
       "the board in port 1-1 has no serial number for {serial} in the FILE "
       "'out-{serial}.bin'; use {port}"},
      {{"--device", "1-1", "--device", "1-2", "read", "1", "-"},
       "FILE cannot be '-'"},
      {{"--device", "all", "restore", "1", "-"}, "FILE cannot be '-'"},
      {{"--device", "all", "write", "1", "missing.rbf"},
       "cannot open the bitstream 'missing.rbf'"},
      {{"--device", "all", "write", "16", "core.rbf"}, "bad slot '16'"},
      {{"--device", "all", "write", "1", "core.rbf", "--name",
        std::string(70, 'n')},
       "the name is 70 bytes long"},
      {{"--device", "all", "restore", "2", "short.bin"},
       "'short.bin' holds 1000 bytes; a backup of slot 2 holds exactly"},
      {{"--device", "all", "verify", "--all", "short.bin"},
       "a backup of the flash holds exactly"},
      {{"--device", "all", "--record", "one.pcapng", "info"},
       "--record needs a file per board"},
      {{"--device", "all", "jtag", "1"}, "'jtag' runs on one board at a time"},
      {{"--device", "1-1", "--device", "1\t", "info"}, "bad device '1?'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(joined(c.args));
    ToolRun run = orvane(c.args, 2, "--board 2 --serial S2");
    EXPECT_STATUS(run, 2);
    EXPECT_TRUE(contains(run.process.err, c.err)) << run.process.err;
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.logs[0] + run.logs[1], "");
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "core.rbf" || name == "short.bin" ||
                  name.rfind("dump", 0) == 0 || name.rfind("log", 0) == 0)
          << name << " was left behind";
    }
  }
}

TEST_F(ToolBoardsTest, SeveralBoardsThatAreNotThere) {
  ToolRun none = orvane({"--device", "all", "info"}, 1, "--appear-after 60000");
  EXPECT_STATUS(none, 1);
  EXPECT_TRUE(contains(none.process.err, "orvane: no board is attached, or "
                                         "none can be seen"))
      << none.process.err;
  EXPECT_TRUE(contains(none.process.err, "'orvane doctor'"))
      << none.process.err;

  ToolRun absent = orvane({"--device", "1-1", "--device", "1-4", "info"}, 2);
  EXPECT_STATUS(absent, 1);
  EXPECT_EQ(absent.process.err,
            "orvane: no board at 1-4; attached: bus 001 device 002 port 1-1; "
            "bus 001 device 003 port 1-2\n");
  EXPECT_EQ(absent.logs[0] + absent.logs[1], "");
}

// Each board on a thread of its own, through a handle of its own: every
// board's flash holds the image, and board 3, pulled out part-way, fails
// alone with its step and the unplugged note.
TEST_F(ToolBoardsTest, EachBoardIsServedOnAThreadOfItsOwn) {
  const Bytes core = random_bytes(70000, 5);
  dir_.write("core.rbf", std::string(core.begin(), core.end()));
  const Bytes image = expected::image(core, Bytes(), "core");
  ToolRun all = orvane(
      {"--device", "all", "--json", "write", "3", "core.rbf", "--verify"}, 3,
      "--board 2 --serial S2 --board 3 --unplug-after 300");
  EXPECT_STATUS(all, 1);
  Json document = Json::parse(all.process.out);
  EXPECT_EQ(document["command"], "write");
  EXPECT_EQ(document["status"], 1);
  ASSERT_EQ(document["boards"].size(), 3u) << document;
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Json &board = document["boards"][k];
    EXPECT_EQ(board["board"]["port_path"], "1-" + std::to_string(k + 1));
    EXPECT_EQ(board["board"]["serial"], k == 1 ? Json("S2") : Json());
    if (k < 2) {
      EXPECT_EQ(board["status"], 0);
      EXPECT_EQ(board["equal"], true);
      ASSERT_EQ(all.flash[k].size(), kFlashSize);
      EXPECT_TRUE(std::equal(image.begin(), image.end(),
                             all.flash[k].begin() + 3 * kSlotSize));
    } else {
      EXPECT_EQ(board["status"], 1);
      EXPECT_EQ(board["unplugged"], true);
      EXPECT_TRUE(contains(board["error"].get<std::string>(),
                           "slot 3 must be written again"))
          << board;
    }
  }
  EXPECT_TRUE(contains(all.process.err,
                       "orvane: 3 boards: 2 succeeded, 1 failed\n"
                       "  1-3: FAILED: writing slot 3 failed: slot 3 must be "
                       "written again (the board was unplugged or lost its "
                       "USB connection)\n"))
      << all.process.err;
  for (const char *phase : {": erasing\n", ": writing\n", ": verifying\n"})
    EXPECT_TRUE(
        contains(all.process.err, std::string("orvane: 1-2 (S2)") + phase))
        << all.process.err;

  // Two boards named: those two, and nothing sent to the one between.
  ToolRun two = orvane({"--device", "1-3", "--device", "1:2", "start", "5"}, 3);
  EXPECT_STATUS(two, 0);
  for (const char *line :
       {"1-1: done\n", "1-3: done\n", "2 boards: 2 succeeded\n"})
    EXPECT_TRUE(contains(two.process.out, line)) << two.process.out;
  EXPECT_TRUE(contains(two.logs[0], "op=06#1")) << two.logs[0];
  EXPECT_EQ(two.logs[1], "");
  EXPECT_TRUE(contains(two.logs[2], "op=06#1")) << two.logs[2];
}

// The reply transfers of a capture submitted before their requests (the
// posted form), or after the request's completion (the plain form), and the
// device number the capture names; -1 where it mixes them.
struct CaptureLook {
  int posted = 0;
  int plain = 0;
  int device = -1;
};

CaptureLook look_at_capture(const Bytes &file) {
  CaptureLook look;
  captures::Pcapng pcapng = captures::read_pcapng(file);
  EXPECT_EQ(pcapng.error, "");
  uint64_t request_sent = 0; // its completion
  uint64_t request_submitted = 0;
  bool request_pending = false;
  for (const captures::Packet &packet : pcapng.packets) {
    captures::Usbmon u = captures::usbmon(packet);
    if (look.device == -1)
      look.device = u.device;
    else if (look.device != u.device)
      look.device = -2;
    const uint64_t at = static_cast<uint64_t>(u.seconds) * 1000000u +
                        static_cast<uint64_t>(u.microseconds);
    if (u.endpoint == 0x02 && u.type == 'S') {
      request_submitted = at;
      request_pending = true;
    } else if (u.endpoint == 0x02 && u.type == 'C') {
      request_sent = at;
    } else if (u.endpoint == 0x81 && u.type == 'S' && request_pending) {
      request_pending = false;
      if (at <= request_submitted)
        ++look.posted;
      else if (at >= request_sent)
        ++look.plain;
    }
  }
  return look;
}

// What is given to the command reaches every board as it reaches one: the
// link's form, a recording named per board with {port}, and --verbose.
TEST_F(ToolBoardsTest, OptionsGivenReachEveryBoard) {
  for (const char *form : {"plain", "posted"}) {
    SCOPED_TRACE(form);
    ToolRun run = orvane({"--device", "all", "--verbose", "--link", form,
                          "--record", "cap-{port}.pcapng", "info"},
                         2, "--board 2 --serial S2");
    EXPECT_STATUS(run, 0);
    for (int k = 1; k <= 2; ++k) {
      SCOPED_TRACE(k);
      const std::string port = "1-" + std::to_string(k);
      const std::string label = k == 2 ? port + " (S2)" : port;
      // The library's narration of each board, on that board's line.
      EXPECT_TRUE(
          contains(run.process.err, label + ": Found Orvane on USB bus\n"))
          << run.process.err;
      CaptureLook look =
          look_at_capture(read_bytes(path("cap-" + port + ".pcapng")));
      EXPECT_EQ(look.device, k + 1) << "the capture of another board";
      // info: the version query, then 16 slot records.
      const bool posted = std::string(form) == "posted";
      EXPECT_GT(posted ? look.posted : look.plain, 16);
      EXPECT_EQ(posted ? look.plain : look.posted, 0);
    }
  }
  // Without --verbose the library says nothing of finding the boards.
  ToolRun quiet = orvane({"--device", "all", "info"}, 2);
  EXPECT_STATUS(quiet, 0);
  EXPECT_FALSE(contains(quiet.process.err, "Found Orvane"))
      << quiet.process.err;
}

// A verify that finds one board different: status 3, and that board named
// in its result line and in the summary; the others' results stand.
TEST_F(ToolBoardsTest, VerifyOnAllBoardsNamesTheOneThatDiffers) {
  const Bytes backup = random_bytes(kSlotSize, 7);
  Bytes other = backup;
  other[0x1234] ^= 0x40;
  dir_.write("backup.bin", std::string(backup.begin(), backup.end()));
  dir_.write("other.bin", std::string(other.begin(), other.end()));
  ToolRun run = orvane({"--device", "all", "verify", "0", "backup.bin"}, 3,
                       "--flash " + path("backup.bin") + " --board 2 --flash " +
                           path("other.bin"));
  EXPECT_STATUS(run, 3);
  EXPECT_TRUE(contains(run.process.out,
                       "1-1: slot 0 holds the content of 'backup.bin'\n"))
      << run.process.out;
  EXPECT_TRUE(contains(run.process.out,
                       "1-3: slot 0 holds the content of 'backup.bin'\n"))
      << run.process.out;
  const std::string different = "1-2: DIFFERENT: verify: 1 byte differ; the "
                                "first at flash address 0x001234";
  EXPECT_TRUE(contains(run.process.out, different + "\n")) << run.process.out;
  EXPECT_TRUE(contains(run.process.out,
                       "3 boards: 2 succeeded, 1 differ\n  " + different))
      << run.process.out;

  ToolRun json =
      orvane({"--device", "all", "--json", "verify", "0", "backup.bin"}, 2,
             "--flash " + path("other.bin") + " --board 1 --flash " +
                 path("backup.bin"));
  EXPECT_STATUS(json, 3);
  Json document = Json::parse(json.process.out);
  EXPECT_EQ(document["status"], 3);
  EXPECT_EQ(document["boards"][0]["equal"], true);
  EXPECT_EQ(document["boards"][1]["equal"], false);
  EXPECT_EQ(document["boards"][1]["first_difference"], 0x1234);
  EXPECT_EQ(document["boards"][1]["status"], 3);
}

std::vector<Json> json_lines(const std::string &text) {
  std::vector<Json> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(Json::parse(text.substr(start, end - start)));
  EXPECT_EQ(start, text.size()) << "an unfinished line: " << text;
  return lines;
}

// The SHA-256 the station logs, against the published examples (FIPS
// 180-2): the test below takes it as its reference, as the Windows build's
// tests run no hashing program of the system's.
TEST(Sha256Test, MatchesThePublishedExamples) {
  const struct {
    std::string message;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        tool::sha256_hex(reinterpret_cast<const uint8_t *>(c.message.data()),
                         c.message.size()),
        c.digest)
        << c.message.size() << " bytes";
}

// The station's log: a line for each board as it ends, the one that
// failed with its failure and message, and the counts in the summary.
TEST_F(ToolBoardsTest, StationLogsABoardThatFailedWithItsMessage) {
  const Bytes core = random_bytes(70000, 4);
  dir_.write("core.rbf", std::string(core.begin(), core.end()));
  const Bytes image = expected::image(core, Bytes(), "core");
  // Sector 112 is the first of slot 7.
  ToolRun run = orvane({"station", "--count", "2", "--log", "station.log",
                        "write", "7", "core.rbf", "--verify"},
                       2,
                       "--board 1 --firmware 0x31 --board 2 --serial S2 "
                       "--erase-fail 112");
  EXPECT_STATUS(run, 1);
  const std::string failure =
      "writing slot 7 failed: slot 7 must be written again";
  EXPECT_TRUE(contains(run.process.out, "2 boards: 1 succeeded, 1 failed\n"
                                        "  1-2 (S2): FAILED: " +
                                            failure + "\n"))
      << run.process.out;
  ASSERT_TRUE(std::equal(image.begin(), image.end(),
                         run.flash[0].begin() + 7 * kSlotSize));
  std::vector<Json> lines = json_lines(dir_.read("station.log"));
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end(), [](const Json &a, const Json &b) {
    return a["port"].get<std::string>() < b["port"].get<std::string>();
  });
  const Json &ok = lines[0];
  EXPECT_EQ(ok["port"], "1-1");
  EXPECT_EQ(ok["firmware"], 0x31);
  EXPECT_EQ(ok["command"], "write 7 core.rbf --verify");
  EXPECT_EQ(ok["sha256"], tool::sha256_hex(image.data(), image.size()));
  EXPECT_EQ(ok["result"], "ok");
  EXPECT_EQ(ok["status"], 0);
  EXPECT_FALSE(ok.contains("message")) << ok;
  const Json &failed = lines[1];
  EXPECT_EQ(failed["port"], "1-2");
  EXPECT_EQ(failed["serial"], "S2");
  EXPECT_EQ(failed["firmware"], 0x25);
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["status"], 1);
  EXPECT_EQ(failed["message"], failure);
}

// A failure of the layer itself while boards run, here a log that can no
// longer be written (a full disk): no board is started after it, those in
// progress end as they may, and the station ends by itself with the
// summary and the failure, where it would otherwise wait for the next
// board. The process ending is what leaves no thread behind.
TEST_F(ToolBoardsTest, StationThatCannotLogStopsTakingBoardsAndEnds) {
#ifdef _WIN32
  GTEST_SKIP() << "a file that is always full is Linux's /dev/full";
#endif
  dir_.write("core.rbf", std::string(3000, 'c'));
  ToolRun run =
      orvane({"station", "--log", "/dev/full", "write", "1", "core.rbf"}, 3,
             "--board 3 --appear-after 600000");
  EXPECT_STATUS(run, 1);
  EXPECT_TRUE(
      contains(run.process.err, "orvane: cannot write the log '/dev/full': "))
      << run.process.err;
  EXPECT_TRUE(contains(run.process.err, "no more boards are started"))
      << run.process.err;
  // The two boards there from the start, each either done or stopped as
  // the failure asked (the one that was not done by then may not have sent
  // anything yet), never failed; the third was never looked at.
  EXPECT_TRUE(contains(run.process.out, "2 boards: ")) << run.process.out;
  EXPECT_FALSE(contains(run.process.out, "FAILED")) << run.process.out;
  EXPECT_TRUE(contains(run.logs[0], "op=f0#1") ||
              contains(run.logs[1], "op=f0#1"))
      << run.logs[0] << run.logs[1];
  EXPECT_EQ(run.logs[2], "");
  // The failure is the process's last word, after the summary.
  const std::string last = "orvane: cannot write the log '/dev/full': No "
                           "space left on device\n";
  ASSERT_GE(run.process.err.size(), last.size());
  EXPECT_EQ(run.process.err.substr(run.process.err.size() - last.size()), last);
}

#ifdef THREAD_START_FAULT
// A thread that cannot start is a failure of the layer too: that board
// fails with the reason, no board is started after it, the one already
// running finishes its slot, and the command ends with the summary.
TEST_F(ToolBoardsTest, ABoardWhoseThreadCannotStartStopsTheRest) {
  dir_.write("core.rbf", std::string(3000, 'c'));
  ToolRun run = orvane({"--device", "all", "write", "1", "core.rbf"}, 3, "",
                       {{"LD_PRELOAD", THREAD_START_FAULT},
                        {"ORVANE_TEST_THREAD_FAULT", "2"},
                        {"ASAN_OPTIONS", testbytes::asan_options()}});
  EXPECT_STATUS(run, 1);
  const std::string all = run.process.out + run.process.err;
  EXPECT_TRUE(contains(all, "cannot start a thread for the board in port 1-2"))
      << all;
  EXPECT_TRUE(contains(all, "no more boards are started")) << all;
  // Board 1 done, or stopped as the failure asked (before it sent anything
  // when its thread had not yet begun), never failed; board 3 never
  // started.
  EXPECT_TRUE(contains(all, "2 boards: ")) << all;
  EXPECT_TRUE(contains(all, "  1-2: FAILED: cannot start a thread")) << all;
  EXPECT_FALSE(contains(all, "1-1: FAILED")) << all;
  EXPECT_EQ(run.logs[1], "");
  EXPECT_EQ(run.logs[2], "");
}
#endif

} // namespace

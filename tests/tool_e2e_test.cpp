// The built `orvane`, unmodified, against the emulated board through the
// system's libusb under orvane-emu; Ctrl-C typed during a write, for
// `orvane` and `update`; the progress bar on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_status.h"
#include "doctor_advice.h"
#include "expected_image.h"
#include "frame_account.h"
#include "launcher.h"
#include "other_user.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using launcher::exec_launcher;
using launcher::Terminal;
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
      exec_launcher(args);
    }
    return pid;
  }

  // Waits until the board's log shows `needle`; false after 300 s, as
  // run_process gives up on a run.
  bool wait_for_log(const std::string &needle) {
    for (int i = 0; i < 30000; ++i) {
      if (contains(read_text(path("board.log")), needle))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int wait_status(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 30000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        return exit_status(status);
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

  // The backup through a pipe, as `orvane read 2 - | sha256sum`.
  put("expected.bin", slot_of(flash, 2, kSlotSize));
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["ASAN_OPTIONS"] = asan_options();
  options.timeout_s = 300;
  ProcessResult read =
      run_process(ORVANE_EMU_PATH,
                  {"--flash", path("flash.bin"), "--", "/bin/bash", "-c",
                   "set -eo pipefail; '" + std::string(ORVANE_PATH) +
                       "' read 2 - | sha256sum; sha256sum <expected.bin"},
                  options);
  EXPECT_EQ(read.status, 0) << read.err;
  std::size_t end = read.out.find('\n');
  ASSERT_NE(end, std::string::npos) << read.out;
  EXPECT_EQ(read.out.substr(0, end), read.out.substr(end + 1, end))
      << "the piped backup differs from the slot:\n"
      << read.out;
  EXPECT_EQ(std::count(read.out.begin(), read.out.end(), '\n'), 2) << read.out;
}

// A golden flash preloaded with `restore --all` over a board full of other
// data: the flash afterwards is the image, and each stretch of blocks to
// write within a slot costs one address command, however long the erased
// run before it (at a sector start, inside a sector, over sectors and
// slots, up to the end of the flash).
TEST_F(ToolEndToEnd, RestoreAllOfAGoldenFlash) {
  constexpr size_t kFlashSize = 16 * kSlotSize;
  Bytes golden(kFlashSize, 0xFF);
  const struct {
    size_t from;
    size_t to;
  } data[] = {
      {0x0, 0x400},         {0x10800, 0x10A00},   {0x2FF00, 0x30000},
      {0x31000, 0x31100},   {0x1FFF00, 0x200000}, {0x500020, 0x500123},
      {0xFF0000, 0xFF0100},
  };
  for (const auto &span : data) {
    Bytes bytes =
        random_bytes(span.to - span.from, static_cast<uint32_t>(span.from) + 1);
    std::copy(bytes.begin(), bytes.end(), golden.begin() + span.from);
  }
  // Stretches of blocks not wholly erased, ending at each slot's end.
  size_t stretches = 0;
  bool in_stretch = false;
  for (size_t at = 0; at < kFlashSize; at += 32) {
    if (at % kSlotSize == 0)
      in_stretch = false;
    bool erased = std::all_of(golden.begin() + at, golden.begin() + at + 32,
                              [](uint8_t byte) { return byte == 0xFF; });
    if (!erased && !in_stretch)
      ++stretches;
    in_stretch = !erased;
  }
  put("golden.bin", golden);
  put("before.bin", random_bytes(kFlashSize, 9));

  ProcessResult restore = run({"--flash", path("before.bin"), "--dump",
                               path("flash.bin"), "--log", path("board.log")},
                              {"restore", "--all", "golden.bin"});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(read_bytes(path("flash.bin")) == golden);
  std::ifstream log(path("board.log"));
  size_t addresses = 0;
  for (std::string line; std::getline(log, line);)
    if (contains(line, " op=b1#"))
      ++addresses;
  EXPECT_EQ(addresses, stretches);
}

// A board whose interface 0 declares the HID class, with the class driver
// bound: the library detaches it, and everything else is the same.
TEST_F(ToolEndToEnd, HidClassBoardWithItsDriverBound) {
  Bytes core = random_bytes(20000, 3);
  put("hid_core.rbf", core);
  ProcessResult write =
      run({"--interface-class", "hid", "--dump", path("flash.bin")},
          {"write", "4", "hid_core.rbf", "--verify"});
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_TRUE(contains(write.out, "verified")) << write.out;
  Bytes image = expected::image(core, Bytes(), "hid core");
  EXPECT_EQ(slot_of(read_bytes(path("flash.bin")), 4, image.size()), image);

  ProcessResult info =
      run({"--interface-class", "hid", "--flash", path("flash.bin")},
          {"--json", "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["slots"][4]["name"], "hid core");
}

// Device memory the board holds from the start (orvane-emu --memory), read
// through the real libusb to standard output.
TEST_F(ToolEndToEnd, MemoryReadOfSeededMemory) {
  const Bytes memory = random_bytes(8000, 8);
  put("memory.bin", memory);
  ProcessResult read = run({"--memory", path("memory.bin")},
                           {"--quiet", "mem", "read", "0x1000", "3000", "-"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, std::string(memory.begin() + 0x1000,
                                  memory.begin() + 0x1000 + 3000));
}

// Through the real libusb, with the reply transfer posted ahead: info says
// what the plain form says, and a board pulled out while a reply is
// outstanding (at a request, at a reply) ends the command with status 1 and
// the unplugged line, without a hang or a sanitizer's report.
TEST_F(ToolEndToEnd, PostedLinkMatchesPlainAndSurvivesAPulledBoard) {
  ProcessResult plain = run({}, {"info"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  ProcessResult posted = run({}, {"--link", "posted", "info"});
  EXPECT_EQ(posted.status, 0) << posted.err;
  EXPECT_EQ(posted.out, plain.out);
  EXPECT_EQ(posted.err, plain.err);
  for (const char *after : {"20", "21"}) {
    SCOPED_TRACE(after);
    ProcessResult pulled =
        run({"--unplug-after", after}, {"--link", "posted", "info"});
    EXPECT_EQ(pulled.status, 1) << pulled.err;
    EXPECT_NE(pulled.err.find("orvane: the board was unplugged or lost its "
                              "USB connection"),
              std::string::npos)
        << pulled.err;
    EXPECT_EQ(pulled.err.find("Sanitizer"), std::string::npos) << pulled.err;
  }
}

// A reply that comes after the program stopped waiting for it: the board
// keeps it on its IN endpoint, and the next IN transfer completes with it,
// whichever program submits it. Here each command is a program of its own
// on the same board, slot 3 random. A block's reply comes late in one
// backup, which fails; the next backup saves the slot exactly. An erase
// answers after its time-out and the wait after it (2,201 ms each), so
// that the write fails and the reply comes while the next program runs:
// that one's info is what a clean board's is.
TEST_F(ToolEndToEnd, ALateReplyNeverShiftsTheNextProgramsReplies) {
  const Bytes flash = random_bytes(4 * kSlotSize, 29);
  put("flash.bin", flash);
  put("core.rbf", random_bytes(3000, 30));
  const std::string orvane = std::string(ORVANE_PATH) + " --quiet ";
  const auto twice = [&](const std::vector<std::string> &fault,
                         const std::string &first, const std::string &second) {
    std::vector<std::string> board = {"--flash", path("flash.bin")};
    board.insert(board.end(), fault.begin(), fault.end());
    const std::string script = orvane + first + "; echo first=$?; " + orvane +
                               second + "; echo second=$?";
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ASAN_OPTIONS"] = asan_options();
    options.timeout_s = 300;
    ProcessResult result = run_process(
        ORVANE_EMU_PATH, command(board, "/bin/sh", {"-c", script}), options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "first=1\n")) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "second=0\n")) << result.out << result.err;
    return result;
  };

  twice({"--fault", "01#5/reply:late"}, "read 3 a.bin", "read 3 b.bin");
  EXPECT_FALSE(fs::exists(path("a.bin")));
  EXPECT_TRUE(read_bytes(path("b.bin")) == slot_of(flash, 3, kSlotSize))
      << "the backup is not slot 3";

  const ProcessResult clean =
      run({"--flash", path("flash.bin")}, {"--quiet", "info"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const ProcessResult late =
      twice({"--erase-time", "4600"}, "write 4 core.rbf", "info");
  EXPECT_TRUE(contains(late.out, clean.out)) << late.out;
}

// Pulled out part-way through one command and plugged in again 2 s later
// as a new device: a command that waits for that device takes it when it
// comes back.
TEST_F(ToolEndToEnd, WaitTakesABoardThatComesBack) {
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["ASAN_OPTIONS"] = asan_options();
  options.timeout_s = 120;
  const std::string orvane = ORVANE_PATH;
  ProcessResult result = run_process(
      ORVANE_EMU_PATH,
      {"--serial", "BACK-1", "--unplug-after", "30", "--replug-after", "2000",
       "--", "/bin/sh", "-c",
       orvane + " info; " + orvane + " --wait=60 --device 1:3 --json info"},
      options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.err, "orvane: the board was unplugged or lost "
                                   "its USB connection"))
      << result.err;
  const std::size_t document = result.out.find('{');
  ASSERT_NE(document, std::string::npos) << result.out;
  const nlohmann::json info =
      nlohmann::json::parse(result.out.substr(document));
  EXPECT_EQ(info["address"], 3);
}

// Through the real libusb, the form the tool was given is the one it uses,
// as orvane-emu's link model counts it (--stats): under the frame model,
// with the reply ready within the request's frame, a posted round trip
// takes one frame from its request's, a plain one at least two.
TEST_F(ToolEndToEnd, LinkFormIsTheOneGivenAsTheModelCountsIt) {
  for (const char *form : {"plain", "posted"}) {
    SCOPED_TRACE(form);
    ProcessResult result = run({"--stats", "--frames", "--reply-delay", "0.1"},
                               {"--link", form, "info"});
    EXPECT_EQ(result.status, 0) << result.err;
    expect_frames_of_form(result.err, "orvane-emu: ", form);
  }
}

TEST_F(ToolEndToEnd, NoBoardIsStatusOneWithTheHint) {
  ProcessResult result = run({"--link-fault", "open"}, {"info"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.err, "No Orvane found on Bus")) << result.err;
  EXPECT_TRUE(contains(result.err, "ACCESS RIGHTS in 'man orvane'"))
      << result.err;
  EXPECT_TRUE(contains(result.err, "'orvane doctor'")) << result.err;
}

// What the terminal showed from the notice on: the notice on a line of its
// own, below the bar's line, and `after` drawn below the notice.
void expect_notice_on_its_own_line(const std::string &screen,
                                   const std::string &notice,
                                   const std::string &after) {
  std::size_t at = screen.find(notice);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_TRUE(at > 0 && screen[at - 1] == '\n')
      << "the notice does not start a line:\n"
      << screen;
  EXPECT_EQ(screen.compare(at + notice.size(), 2, "\r\n"), 0)
      << "the notice does not end its line:\n"
      << screen;
  EXPECT_NE(screen.find(after, at + notice.size()), std::string::npos)
      << "the progress line did not go on below the notice:\n"
      << screen;
}

// Ctrl-C typed on the terminal during the first sector's erase, for each
// program: the slot is written to its end, the notice stands on a line of
// its own, and nothing after the write is done. Three sectors of a second's
// erase each (the core's data at its start, erased bytes after it, which
// the writer passes over) leave seconds between the first erase and the
// write's end for the key to arrive in, on a loaded machine too.
TEST_F(ToolEndToEnd, TypedCtrlCDuringAWriteFinishesTheSlot) {
  Bytes core = random_bytes(3000, 3);
  core.resize(150000, 0xFF);
  const Bytes rom = random_bytes(1000, 6);
  const struct {
    const char *program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Bytes>> files;
    std::string prompt; // answered with u, when the program asks
    size_t slot;
    Bytes image;
    std::string notice, bar, last_line;
    std::vector<std::string> not_after; // requests, as the board logs them
    std::string not_shown;
  } rows[] = {
      {ORVANE_PATH,
       {"write", "4", "core.rbf", "--verify"},
       {{"core.rbf", core}},
       "",
       4,
       expected::image(core, Bytes(), "core"),
       "orvane: stopping now would leave slot 4 unusable; finishing the "
       "write first (press Ctrl-C again to stop at once)",
       "\rwriting   100.0%",
       "orvane: slot 4 was written completely; stopped as asked",
       // Nothing read back.
       {"op=01#"},
       "verif"},
      {UPDATE_PATH,
       {},
       {{"UPDATE/ctrl_c.rbf", core}, {"UPDATE/rom-menu.bin", rom}},
       "Press u to update",
       0,
       expected::image(core, rom, "ctrl c"),
       "stopping now would leave slot 0 unusable; finishing the write first "
       "(press Ctrl-C again to stop at once).",
       "\rFlashing: 100.0% (196608 bytes).",
       "slot 0 was written completely; stopped as asked.",
       // Stopped before the core start and the final key.
       {"op=06#"},
       "press any key"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.program);
    for (const auto &[name, bytes] : row.files) {
      fs::create_directories(fs::path(path(name)).parent_path());
      put(name, bytes);
    }
    fs::remove(path("board.log"));
    Terminal terminal(dir_.path(),
                      command({"--erase-time", "1000", "--dump",
                               path("flash.bin"), "--log", path("board.log")},
                              row.program, row.args));
    ASSERT_TRUE(terminal.started());
    if (!row.prompt.empty()) {
      ASSERT_TRUE(terminal.wait_for(
          [&] { return contains(terminal.screen(), row.prompt); }));
      terminal.type("u");
    }
    ASSERT_TRUE(terminal.wait_for(
        [&] { return contains(read_text(path("board.log")), "op=03#1"); }));
    terminal.type("\x03");
    EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.screen();
    expect_notice_on_its_own_line(terminal.screen(), row.notice, row.bar);
    EXPECT_EQ(terminal.last_line(), row.last_line);
    EXPECT_EQ(
        slot_of(read_bytes(path("flash.bin")), row.slot, row.image.size()),
        row.image);
    for (const std::string &request : row.not_after)
      EXPECT_FALSE(contains(read_text(path("board.log")), request)) << request;
    EXPECT_FALSE(contains(terminal.screen(), row.not_shown))
        << terminal.screen();
  }
}

TEST_F(ToolEndToEnd, SecondTypedCtrlCStopsAtOnce) {
  // Five sectors of a second each: the write is far from done.
  put("core.rbf", random_bytes(300000, 4));
  Terminal terminal(dir_.path(),
                    command({"--erase-time", "1000", "--dump",
                             path("flash.bin"), "--log", path("board.log")},
                            ORVANE_PATH, {"write", "4", "core.rbf"}));
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_for(
      [&] { return contains(read_text(path("board.log")), "op=03#1"); }));
  terminal.type("\x03");
  ASSERT_TRUE(terminal.wait_for([&] {
    return contains(terminal.screen(), "finishing the write first");
  })) << terminal.screen();
  terminal.type("\x03");
  EXPECT_EQ(terminal.finish(), 128 + SIGINT) << terminal.screen();
  EXPECT_EQ(terminal.last_line(),
            "orvane: stopped at once: the write of slot 4 was cut short; slot "
            "4 must be written again");
  EXPECT_FALSE(contains(read_text(path("board.log")), "op=02#"))
      << "the write went on after the second Ctrl-C";
}

// A SIGINT sent to the launcher alone is passed on to the program, and the
// board stays for as long as the write takes, well past the grace the
// launcher gives a program it ends.
TEST_F(ToolEndToEnd, SigintToTheLauncherIsPassedOnAndTheBoardStays) {
  // Four sectors to erase, 1.5 s each; erased bytes are passed over, so the
  // write itself is short.
  Bytes core = random_bytes(2000, 3);
  core.resize(200000, 0xFF);
  put("core.rbf", core);
  pid_t pid = spawn(command({"--erase-time", "1500", "--dump",
                             path("flash.bin"), "--log", path("board.log")},
                            ORVANE_PATH, {"write", "4", "core.rbf"}),
                    "");
  ASSERT_TRUE(wait_for_log("op=03#1"));
  kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 128 + SIGINT);
  std::string err = read_text(path("stderr"));
  EXPECT_TRUE(contains(err, "slot 4 was written completely")) << err;
  Bytes image = expected::image(core, Bytes(), "core");
  EXPECT_EQ(slot_of(read_bytes(path("flash.bin")), 4, image.size()), image);
}

// The bar is drawn on a terminal only, and not with --quiet.
TEST_F(ToolEndToEnd, ProgressBarOnATerminal) {
  put("core.rbf", random_bytes(200000, 7));
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    std::vector<std::string> args = {"write", "1", "core.rbf", "--verify"};
    if (quiet)
      args.insert(args.begin(), "--quiet");
    Terminal terminal(dir_.path(), ORVANE_INPROC, args, {{"ORVANE_EMU", ""}});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    const std::string &screen = terminal.screen();
    for (const char *phase : {"erasing", "writing", "verifying"})
      EXPECT_EQ(contains(screen, std::string("\r") + phase), !quiet)
          << phase << "\n"
          << screen;
    EXPECT_EQ(contains(screen, "100.0%  256.0 KiB / 256.0 KiB"), !quiet)
        << screen;
  }
}

// A backup is never typed in: FILE "-" on a terminal is refused.
TEST_F(ToolEndToEnd, StandardInputOnATerminalIsRefused) {
  Terminal terminal(dir_.path(), ORVANE_INPROC, {"restore", "3", "-"},
                    {{"ORVANE_EMU", ""}});
  ASSERT_TRUE(terminal.started());
  EXPECT_EQ(terminal.finish(), 2) << terminal.screen();
  EXPECT_TRUE(contains(terminal.screen(), "standard input is a terminal"))
      << terminal.screen();
}

// orvane doctor through the real libusb, for each problem it can pose: the
// node as the system shows it, what the kernel's usbfs says, the program
// that holds the board.
nlohmann::json doctor_check(const nlohmann::json &checks,
                            const std::string &name) {
  for (const nlohmann::json &one : checks)
    if (one["check"] == name)
      return one;
  return nlohmann::json();
}

std::string detail_of(const nlohmann::json &checks, const std::string &name) {
  nlohmann::json one = doctor_check(checks, name);
  return one.is_null() ? "(no such check)" : one["detail"].get<std::string>();
}

std::string status_of(const nlohmann::json &checks, const std::string &name) {
  nlohmann::json one = doctor_check(checks, name);
  return one.is_null() ? "(no such check)" : one["status"].get<std::string>();
}

TEST_F(ToolEndToEnd, DoctorThroughTheRealLibusb) {
  const std::string owner = getpwuid(getuid())->pw_name;
  struct Case {
    std::vector<std::string> board;
    int status;
    std::string check, check_status, detail;
    std::string fix; // word for word; empty: none
  };
  const std::vector<Case> cases = {
      {{}, 0, "device node", "ok", "/dev/bus/usb/001/002: owner " + owner, ""},
      {{"--link-fault", "open"},
       1,
       "access",
       "problem",
       "this user (" + owner + ", uid " + std::to_string(getuid()) +
           ") may not read and write /dev/bus/usb/001/002",
       doctor_advice::kInstallTheRule},
      {{"--link-fault", "open"},
       1,
       "device node",
       "ok",
       "mode 0000 (---------)",
       ""},
      {{"--fault", "0xf0#1/reply:timeout"},
       1,
       "firmware",
       "problem",
       "did not answer the version query",
       "unplug the board and plug it in again, which restarts its firmware; "
       "if it still does not answer, report it with what 'orvane --debug "
       "info' prints"},
      {{"--appear-after", "60000"},
       1,
       "boards",
       "problem",
       "no board",
       doctor_advice::no_board()},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.check + " " + one.detail);
    ProcessResult result = run(one.board, {"--json", "doctor"});
    EXPECT_EQ(result.status, one.status) << result.out << result.err;
    nlohmann::json checks = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(checks.is_array()) << result.out;
    EXPECT_EQ(status_of(checks, one.check), one.check_status);
    EXPECT_TRUE(contains(detail_of(checks, one.check), one.detail))
        << detail_of(checks, one.check);
    // The advice follows from the machine's udev rules: without one for
    // the board, the one to install.
    const nlohmann::json fix = doctor_check(checks, one.check)["fix"];
    if (one.fix != doctor_advice::kInstallTheRule ||
        !doctor_advice::board_rule_installed()) {
      EXPECT_EQ(fix.is_string() ? fix.get<std::string>() : "", one.fix) << fix;
    }
    EXPECT_EQ(detail_of(checks, "libusb")
                  .rfind(std::string("version ") + LIBUSB_VERSION + ".", 0),
              0u)
        << detail_of(checks, "libusb");
  }
}

// A user who is not root, refused the node, gets the same advice through
// the real libusb: the program runs as nobody (the tests run as root where
// they can make it so), with the testbed opened to other users. It runs a
// copy of the program, its library and orvane-emu's preload, which nobody
// can reach wherever the build tree is.
TEST_F(ToolEndToEnd, DoctorAdvisesAUserWhoIsNotRoot) {
  passwd *nobody = getpwnam("nobody");
  if (getuid() != 0)
    GTEST_SKIP() << "the tests run as a user who is not root: "
                    "DoctorThroughTheRealLibusb is that case";
  if (nobody == nullptr || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "no user nobody or no setpriv to run the doctor as";
  if (doctor_advice::board_rule_installed())
    GTEST_SKIP() << "a udev rule for the board is installed: the advice "
                    "follows from it";
  OtherUserCopies copies;
  if (!copies.unreachable().empty())
    GTEST_SKIP() << "nobody could not run the program: "
                 << copies.unreachable();
  const std::string orvane = copies.copy(ORVANE_PATH);
  copies.copy(LIBORVANE_PATH);
  const std::string netlink = copies.copy(ORVANE_EMU_NETLINK);
  // umockdev makes its testbed for its own user; the node keeps its mode.
  const std::string open_testbed =
      "find \"$UMOCKDEV_DIR\" -type d -exec chmod a+rwx {} + && "
      "find \"$UMOCKDEV_DIR\" ! -type d ! -path \"$UMOCKDEV_DIR/dev/*\" "
      "-exec chmod a+rw {} + && "
      "export LD_LIBRARY_PATH='" +
      copies.path() +
      "' && "
      "export LD_PRELOAD=\"$(printf %s \"$LD_PRELOAD\" | sed 's|" +
      ORVANE_EMU_NETLINK + "|" + netlink +
      "|')\" && exec /usr/bin/setpriv --reuid=" +
      std::to_string(nobody->pw_uid) +
      " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups '" +
      orvane + "' --json doctor";
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = asan_options();
  ProcessResult result = run_process(
      ORVANE_EMU_PATH,
      {"--link-fault", "open", "--", "/bin/sh", "-c", open_testbed}, options);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_FALSE(contains(result.err, "cannot be preloaded")) << result.err;
  nlohmann::json checks = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_TRUE(checks.is_array()) << result.out << result.err;
  EXPECT_EQ(detail_of(checks, "access"),
            "this user (nobody, uid " + std::to_string(nobody->pw_uid) +
                ") may not read and write /dev/bus/usb/001/002");
  EXPECT_EQ(doctor_check(checks, "access")["fix"],
            doctor_advice::kInstallTheRule);
  EXPECT_EQ(doctor_check(checks, "udev rule")["fix"],
            doctor_advice::kInstallTheRule);
}

// The driver's name is the kernel's to tell; the doctor binds it again, so
// that a second look finds it as the first did, and orvane then detaches it
// as always.
TEST_F(ToolEndToEnd, DoctorNamesTheKernelDriverAndPutsItBack) {
  const std::string orvane = ORVANE_PATH;
  // A driver bound by hand, and the HID class driver of an HID board.
  for (const std::vector<std::string> &board :
       {std::vector<std::string>{"--kernel-driver"},
        std::vector<std::string>{"--interface-class", "hid"}}) {
    SCOPED_TRACE(board.front());
    std::vector<std::string> args = board;
    args.insert(args.end(), {"--", "/bin/sh", "-c",
                             "'" + orvane + "' --json doctor >first.json && '" +
                                 orvane + "' --json doctor >second.json && '" +
                                 orvane + "' info >info.txt"});
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ASAN_OPTIONS"] = asan_options();
    ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char *file : {"first.json", "second.json"}) {
      SCOPED_TRACE(file);
      nlohmann::json checks =
          nlohmann::json::parse(read_text(path(file)), nullptr, false);
      EXPECT_EQ(status_of(checks, "kernel driver"), "ok");
      EXPECT_TRUE(
          contains(detail_of(checks, "kernel driver"),
                   "the kernel driver 'usbhid' is bound to interface 0"))
          << detail_of(checks, "kernel driver");
      EXPECT_TRUE(
          contains(detail_of(checks, "kernel driver"), "bound it again"))
          << detail_of(checks, "kernel driver");
    }
    EXPECT_TRUE(contains(read_text(path("info.txt")), "slot 15"));
  }
}

// A write holds the board; the doctor, started meanwhile, names the program
// and leaves the write undisturbed.
TEST_F(ToolEndToEnd, DoctorNamesTheProgramThatHoldsTheBoard) {
  // Three sectors to erase, 1.5 s each; erased bytes are passed over.
  Bytes core = random_bytes(2000, 8);
  core.resize(150000, 0xFF);
  put("held.rbf", core);
  const std::string orvane = ORVANE_PATH;
  const std::string script =
      "'" + orvane + "' write 1 held.rbf >write.out 2>write.err & " +
      "until grep -q 'op=03#1' board.log 2>/dev/null; do sleep 0.05; done; " +
      "'" + orvane + "' --json doctor >doctor.json 2>doctor.err; " +
      "echo $? >doctor.status; wait $!; echo $? >write.status";
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["ASAN_OPTIONS"] = asan_options();
  ProcessResult result =
      run_process(ORVANE_EMU_PATH,
                  {"--erase-time", "1500", "--dump", path("flash.bin"), "--log",
                   path("board.log"), "--", "/bin/sh", "-c", script},
                  options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_text(path("doctor.status")), "1\n");
  nlohmann::json checks =
      nlohmann::json::parse(read_text(path("doctor.json")), nullptr, false);
  EXPECT_EQ(status_of(checks, "in use"), "problem");
  EXPECT_TRUE(contains(detail_of(checks, "in use"), "(orvane (pid "))
      << detail_of(checks, "in use");
  EXPECT_TRUE(contains(detail_of(checks, "kernel driver"), "through usbfs"))
      << detail_of(checks, "kernel driver");
  EXPECT_EQ(read_text(path("write.status")), "0\n")
      << read_text(path("write.err"));
  Bytes image = expected::image(core, Bytes(), "held");
  EXPECT_EQ(slot_of(read_bytes(path("flash.bin")), 1, image.size()), image);
}

} // namespace

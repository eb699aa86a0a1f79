// The Windows programs as processes: the dialogue with and without a
// console, the scan of ./UPDATE and the loading of its files through the
// MinGW run-time, and update.exe and orvane.exe on the real, statically
// linked libusb.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "expected_image.h"
#include "program_texts.h"
#include "run_process_windows.h"

namespace {

using texts::kContinue;
using texts::kFinalKey;
using texts::kPrompt;
using texts::kRemoveCard;

const size_t kFlashSize = 16u << 20;

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

size_t count(const std::string &text, const std::string &part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++found;
  return found;
}

// Bytes that text-mode reading would change or stop at: CR LF pairs, a lone
// LF, the end-of-file mark 0x1A and zero bytes.
std::string awkward_bytes(size_t size, uint32_t seed) {
  static const char kCycle[] = {'\r', '\n', 0x1A, '\0', '\n', 'a', '\r'};
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = i % 5 == 0 ? kCycle[(i / 5) % sizeof kCycle]
                          : static_cast<char>(state >> 24);
  }
  return bytes;
}

// The flash as a completed update leaves it: the image, then erased bytes.
std::string expected_flash(const std::string &core, const std::string &rom,
                           const std::string &name) {
  std::vector<uint8_t> image = expected::image(core, rom, name);
  std::string flash(kFlashSize, '\xFF');
  std::copy(image.begin(), image.end(), flash.begin());
  return flash;
}

struct Invocation {
  std::vector<std::string> args;
  std::string board; // ORVANE_EMU
  std::string input; // standard input, never a key
};

class WindowsProgramTest : public testing::Test {
protected:
  ProcessOptions options(const Invocation &run) const {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ORVANE_EMU"] = run.board;
    options.input = run.input;
    options.timeout_s = 60;
    return options;
  }
  ProcessResult without_console(const Invocation &run,
                                const std::string &program = UPDATE_INPROC) {
    return run_process(program, run.args, options(run));
  }
  ProcessResult with_keys(const Invocation &run, const std::string &keys) {
    return run_process_with_keys(UPDATE_INPROC, run.args, keys, options(run));
  }
  std::string path(const std::string &relative) const {
    return dir_.path() + "\\" + relative;
  }

  TempDir dir_;
};

// Without a console every key read ends at once as the end of input: the
// prompt ends the run with status 0, keys on standard input are no keys.
TEST_F(WindowsProgramTest, WithoutConsoleThePromptEndsTheRun) {
  dir_.write("UPDATE/core01.rbf", std::string(100, 'c'));
  dir_.write("UPDATE/rom-menu.bin", "rom");
  for (const char *input : {"", "u\n", "uuuu"}) {
    SCOPED_TRACE(input);
    ProcessResult result =
        without_console({{}, "--sd 0 --dump " + path("flash.bin"), input});
    EXPECT_EQ(result.signal, 0) << "the run did not end";
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(ends_with(result.out, kPrompt)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir_.read("flash.bin"), std::string(kFlashSize, '\xFF'));
  }
}

// The key wait after a failure ends at once too, with the failure's status.
TEST_F(WindowsProgramTest, WithoutConsoleTheKeyWaitEndsAtOnce) {
  const struct {
    const char *file; // the one file in ./UPDATE, if any
    const char *err;
  } rows[] = {
      {nullptr, "error opening: './UPDATE'\n"},
      {"UPDATE/a.rbf", "FPGA core not found.\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.err);
    TempDir dir;
    if (row.file != nullptr)
      dir.write(row.file, "core");
    ProcessOptions options;
    options.cwd = dir.path();
    options.input = "u\n";
    options.timeout_s = 60;
    ProcessResult result = run_process(UPDATE_INPROC, {}, options);
    EXPECT_EQ(result.signal, 0) << "the run did not end";
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, kFinalKey);
    EXPECT_EQ(result.err, row.err);
  }
}

// Keys typed on a console drive a whole update: the scan finds the core
// among other entries, both files load byte for byte (binary mode), and the
// flash ends up holding exactly the image.
TEST_F(WindowsProgramTest, UpdateFromTheConsoleLoadsTheFilesUnchanged) {
  const std::string core = awkward_bytes(100000, 1);
  const std::string rom = awkward_bytes(16384, 2);
  dir_.write("UPDATE/notes.txt", "not a core");
  dir_.write("UPDATE/a.rbf", "too short a name");
  dir_.write("UPDATE/my_new_core.rbf", core);
  dir_.write("UPDATE/rom-menu.bin", rom);
  // The card is in at the prompt and out after one more key.
  ProcessResult result = with_keys(
      {{"--verbose"}, "--sd 0,1 --dump " + path("flash.bin"), ""}, "ukx");
  ASSERT_EQ(result.signal, 0) << "the run did not end\n" << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("using core:    './UPDATE/my_new_core.rbf'\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(std::string(kPrompt) + kContinue +
                            "using core name: 'my new core'\n"
                            "flashing core from './UPDATE/my_new_core.rbf' "
                            "(100000 bytes to 00000000.)...\n"
                            "flashing roms from './UPDATE/rom-menu.bin' "
                            "(16384 bytes to 000186a0.)...\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(count(result.out, "Flashing: 100.0% (131072 bytes).\n"), 1u);
  EXPECT_TRUE(ends_with(result.out, kFinalKey));
  EXPECT_EQ(result.err, kRemoveCard);
  std::string flash = dir_.read("flash.bin");
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(flash == expected_flash(core, rom, "my new core"))
      << "the flash differs from the image";
}

TEST_F(WindowsProgramTest, AnyOtherKeyOnTheConsoleEndsAtThePrompt) {
  dir_.write("UPDATE/core01.rbf", std::string(100, 'c'));
  dir_.write("UPDATE/rom-menu.bin", "rom");
  ProcessResult result =
      with_keys({{}, "--dump " + path("flash.bin"), "u"}, "U");
  ASSERT_EQ(result.signal, 0) << "the run did not end";
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(ends_with(result.out, kPrompt)) << result.out;
  EXPECT_EQ(dir_.read("flash.bin"), std::string(kFlashSize, '\xFF'));
}

// update.exe itself, on libusb built from its sources: the library starts
// under Windows and finds no board.
TEST_F(WindowsProgramTest, RealLibusbFindsNoBoard) {
  dir_.write("UPDATE/core01.rbf", std::string(100, 'c'));
  ProcessResult result = without_console({{"--verbose"}, "", ""}, UPDATE_EXE);
  EXPECT_EQ(result.signal, 0) << "the run did not end";
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "using core:    './UPDATE/core01.rbf'\n"
                        "using romfile: './UPDATE/rom-menu.bin'\n"
                        "searching for Orvane on USB bus\n" +
                            std::string(kFinalKey));
  EXPECT_EQ(result.err, "No Orvane found on Bus\ninitialization failed.\n");
}

// orvane.exe's doctor on the same libusb: it starts, names its version,
// finds no board, and points to the WinUSB step, never to a udev rule.
TEST_F(WindowsProgramTest, RealLibusbDoctorFindsNoBoardAndNamesTheDriverStep) {
  ProcessResult result = without_console({{"doctor"}, "", ""}, ORVANE_EXE);
  EXPECT_EQ(result.signal, 0) << "the run did not end";
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(count(result.out, "ok       libusb: version 1.0."), 1u)
      << result.out;
  EXPECT_EQ(count(result.out, "problem  boards: no board with the USB ID "), 1u)
      << result.out;
  EXPECT_EQ(count(result.out, "WINUSB.txt"), 1u) << result.out;
  EXPECT_EQ(count(result.out + result.err, "udev"), 0u) << result.out;
  EXPECT_TRUE(ends_with(result.out, "not ready: 1 problem\n")) << result.out;
}

BOOL WINAPI taken_in_stride(DWORD) { return TRUE; }

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The station on Windows, each board served on a thread of its own: the
// boards attached are served once each, and a Ctrl-C on the console, which
// every program attached to it gets, as in a Command Prompt, ends the wait
// with the Ctrl-C's status.
TEST_F(WindowsProgramTest, StationServesEachBoardOnceUntilCtrlC) {
  dir_.write("core.rbf", std::string(3000, 'c'));
  // A console of this test's own, which the station shares (wine gives a
  // program started without a terminal one that passes on no events).
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(taken_in_stride, TRUE);
  ASSERT_TRUE(SetEnvironmentVariableA(
      "ORVANE_EMU", "--boards 2 --board 1 --log board1.log "
                    "--board 2 --serial S2 --log board2.log"));
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out =
      CreateFileA(path("stdout").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                  &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err =
      CreateFileA(path("stderr").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                  &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::string line = std::string("orvane-inproc station --log station.log "
                                 "write 1 core.rbf");
  PROCESS_INFORMATION process = {};
  const std::string program = std::filesystem::absolute(ORVANE_INPROC).string();
  ASSERT_TRUE(CreateProcessA(program.c_str(), line.data(), nullptr, nullptr,
                             TRUE, 0, nullptr, dir_.path().c_str(), &startup,
                             &process));
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(process.hThread);
  SetEnvironmentVariableA("ORVANE_EMU", nullptr);
  auto served = [&] { return count(file_text(path("station.log")), "\n"); };
  for (int i = 0; i < 600 && served() < 2; ++i)
    Sleep(100);
  EXPECT_EQ(served(), 2u) << file_text(path("stderr"));
  // Several looks at the bus go by.
  Sleep(1500);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  const bool ended = WaitForSingleObject(process.hProcess, 60000) == 0;
  if (!ended)
    TerminateProcess(process.hProcess, 1);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(ended) << "the station did not end";
  const std::string said = file_text(path("stdout"));
  EXPECT_EQ(code, 130u) << said << file_text(path("stderr"));
  EXPECT_EQ(served(), 2u) << "a board was served again";
  EXPECT_EQ(count(said, "1-1: wrote \"core\" into slot 1"), 1u) << said;
  EXPECT_EQ(count(said, "1-2 (S2): wrote \"core\" into slot 1"), 1u) << said;
  EXPECT_EQ(count(said, "2 boards: 2 succeeded"), 1u) << said;
  EXPECT_EQ(count(file_text(path("stderr")),
                  "orvane: stopping: no more boards are taken"),
            1u)
      << file_text(path("stderr"));
  for (const char *log : {"board1.log", "board2.log"}) {
    EXPECT_NE(count(file_text(path(log)), "op=03#1"), 0u) << log;
    EXPECT_EQ(count(file_text(path(log)), "op=03#2"), 0u) << log;
  }
}

} // namespace

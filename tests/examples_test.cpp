// The short C example of the docs (docs/examples/two_boards.c) as a
// program: two boards written from two threads, against the in-process
// board and, through the system's libusb, under orvane-emu.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_bytes.h"

namespace {

using testbytes::Bytes;
using testbytes::random_bytes;
using testbytes::read_bytes;

constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSlotSize = 1u << 20;

// Picks how the example reaches its boards: a build that reads ORVANE_EMU from its environment, or
// the other program launched by orvane-emu.
enum class Attachment { InProcess, Emulator };

class ExamplesTest : public testing::TestWithParam<Attachment> {
protected:
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }

  void write(const std::string &name, const Bytes &bytes) const {
    dir_.write(name, std::string(bytes.begin(), bytes.end()));
  }

  // two_boards with `args` against two boards, the second with serial
  // number B-2, each dumping its flash.
  ProcessResult two_boards(const std::vector<std::string> &args) const {
    // One word list serves both attachments: joined with single spaces into ORVANE_EMU, or passed
    // word by word ahead of `--`.
    const std::vector<std::string> boards = {
        "--boards", "2", "--board",  "1",   "--dump", path("one.bin"),
        "--board",  "2", "--serial", "B-2", "--dump", path("two.bin")};
    ProcessOptions options;
    // Lets the tests pass bare image names such as first.bin; the dumps are named by full path.
    options.cwd = dir_.path();
    options.env["ASAN_OPTIONS"] = testbytes::asan_options();
    if (GetParam() == Attachment::InProcess) {
      std::string text;
      for (const std::string &word : boards)
        text += (text.empty() ? "" : " ") + word;
      options.env["ORVANE_EMU"] = text;
      return run_process(TWO_BOARDS_INPROC, args, options);
    }
#ifdef ORVANE_EMU_PATH
    std::vector<std::string> launch = boards;
    launch.push_back("--");
    launch.push_back(TWO_BOARDS_PATH);
    launch.insert(launch.end(), args.begin(), args.end());
    return run_process(ORVANE_EMU_PATH, launch, options);
#else
    // Reached only for Emulator, whose tests SetUp has already skipped in such a build; it is here
    // so that the function still compiles and returns.
    return ProcessResult();
#endif
  }

  void SetUp() override {
#ifndef ORVANE_EMU_PATH
    if (GetParam() == Attachment::Emulator)
      GTEST_SKIP() << "orvane-emu is not built";
#endif
  }

  // googletest builds a new fixture for each test, so no dump or image of one test is seen by
  // another.
  TempDir dir_;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_P(ExamplesTest, TwoBoardsFromTwoThreadsEachHoldTheirOwnImage) {
  // Small, as orvane-emu takes a millisecond or so a transfer.
  const Bytes first = random_bytes(20000, 1);
  // Differs from the first in length and content, so images swapped between the boards fail the
  // comparison below.
  const Bytes second = random_bytes(30000, 2);
  write("first.bin", first);
  write("second.bin", second);
  // Slot 3, then pairs of board and image: one board is named by bus and device, the other by
  // serial number.
  ProcessResult run =
      two_boards({"3", "1:2", "first.bin", "B-2", "second.bin"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const struct {
    const char *dump;
    const Bytes &image;
    const char *tag;
  } boards[] = {{"one.bin", first, "[1:2] "}, {"two.bin", second, "[B-2] "}};
  for (const auto &board : boards) {
    SCOPED_TRACE(board.tag);
    const Bytes flash = read_bytes(path(board.dump));
    // Must stop the test on a mismatch, as the comparison below reads 1 MiB from offset 3 MiB
    // without a bounds check.
    ASSERT_EQ(flash.size(), kFlashSize);
    // The image is padded with 0xFF, so the rest of the slot must be erased too: behind 20000
    // bytes, another 1028576.
    Bytes slot(kSlotSize, 0xFF);
    std::copy(board.image.begin(), board.image.end(), slot.begin());
    EXPECT_TRUE(
        std::equal(slot.begin(), slot.end(), flash.begin() + 3 * kSlotSize));
    // Counting 0xFF in the whole flash less those in the slot leaves those outside it, which must
    // be all 15728640 bytes there. This relies on the dump's slot matching `slot`.
    EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF) -
                  std::count(slot.begin(), slot.end(), 0xFF),
              static_cast<long>(kFlashSize - kSlotSize));
    // Its progress in its own lines, and its result last of them.
    std::vector<std::string> own;
    // `rfind` from position 0 tests for a prefix. The 6 is the length of both tags, space
    // included; a longer or shorter tag needs another number.
    for (const std::string &line : lines_of(run.out))
      if (line.rfind(board.tag, 0) == 0)
        own.push_back(line.substr(6));
    // Calling `back()` on an empty vector is undefined, so the test stops here if the board
    // printed nothing.
    ASSERT_FALSE(own.empty());
    EXPECT_NE(std::find(own.begin(), own.end(), "write 100%"), own.end());
    EXPECT_NE(std::find(own.begin(), own.end(), "check 100%"), own.end());
    EXPECT_EQ(own.back(), "wrote slot 3");
  }
  // Every line is one board's, whole.
  for (const std::string &line : lines_of(run.out))
    EXPECT_TRUE(line.rfind("[1:2] ", 0) == 0 || line.rfind("[B-2] ", 0) == 0)
        << line;
}

TEST_P(ExamplesTest, TheSameBoardTwiceIsRefusedAsBusyAndNothingIsWritten) {
  write("image.bin", random_bytes(1000, 3));
  // Port 1-1 and bus address 1:2 name the same board, as the expected message shows. The refusal
  // carries the second name, and the empty standard output means that the first printed no
  // progress either.
  ProcessResult run = two_boards({"3", "1-1", "image.bin", "1:2", "image.bin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "[1:2] could not claim interface.\n"
                     "[1:2] the board (bus 001 device 002 port 1-1) is in use "
                     "by another program, or already open in this one; "
                     "nothing was sent to it. Try again when it is free.\n");
  // Both names lead to the first board, so its dump is the one to check; a short dump would fail
  // the count as well.
  const Bytes flash = read_bytes(path("one.bin"));
  EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF),
            static_cast<long>(kFlashSize));
}

INSTANTIATE_TEST_SUITE_P(Attachments, ExamplesTest,
                         testing::Values(Attachment::InProcess,
                                         Attachment::Emulator),
                         [](const testing::TestParamInfo<Attachment> &info) {
                           // These become part of the test names, which googletest requires to be
                           // unique and made of letters, digits or underscores.
                           return info.param == Attachment::InProcess
                                      ? "InProcess"
                                      : "UnderOrvaneEmu";
                         });

} // namespace

// The flash reader against the emulated board: requests, what lands in the
// caller's buffer (and what does not), progress and failures.
#include "flash_fixture.h"

namespace flashtests {
namespace {

// Drives the flash read calls through an open link to an emulated board and checks each read from
// both ends. One end is the requests the board received; the other is the caller's buffer, the
// progress calls and the error text. The fixture refills the board with a known pattern before
// each test, so expected data comes straight from the emulated flash. Buffers start out filled
// with the guard byte, which makes any byte the reader should have left alone visible.
constexpr uint8_t kGuard = 0x5A;
constexpr uint32_t kGuardSize = 64;

class ReaderTest : public BoardTest {
protected:
  // The base SetUp comes first because it replaces the board with an erased one, which would
  // discard the pattern. The fill writes to the emulated memory directly, so sent() still starts
  // empty.
  void SetUp() override {
    BoardTest::SetUp();
    fill_flash(21);
  }

  Bytes flash(uint32_t address, uint32_t count) const {
    const Bytes &all = board().flash();
    return Bytes(all.begin() + address, all.begin() + address + count);
  }

  // The address goes out once and the board advances it itself. With zero blocks the address
  // request is still expected.
  static std::vector<Request> reads(uint32_t address, uint32_t blocks) {
    std::vector<Request> requests{address_request(CMD_SET_READ_ADDR, address)};
    requests.insert(requests.end(), blocks, request(CMD_READ_BLOCK));
    return requests;
  }
};

TEST_F(ReaderTest, ReadsWholeBlocksButStoresOnlyTheCount) {
  struct Case {
    uint32_t count;
    uint32_t address;
    uint32_t blocks;
    std::vector<ProgressCall> progress;
  };
  // Fractions are position * 1000 / count, rounded down, and position counts whole blocks. For 95
  // bytes the third block gives 96000 / 95 = 1010, so the final fraction may exceed 1000.
  const Case cases[] = {
      {0, 0x1000, 0, {{0, 0}}},
      {32, 0x1000, 1, {{0, 0}, {1000, 32}}},
      {40, 0x12345, 2, {{0, 0}, {800, 32}, {1600, 64}}},
      {1, 0xFFFFFF, 1, {{0, 0}, {32000, 32}}},
      {64, 0x20, 2, {{0, 0}, {500, 32}, {1000, 64}}},
      {95, 0x777, 3, {{0, 0}, {336, 32}, {673, 64}, {1010, 96}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    // Runs this class's SetUp again through virtual dispatch, so the pattern, request mark and
    // progress list are all fresh for each case.
    restart();
    Bytes buffer(c.count + kGuardSize, kGuard);
    int result = -1;
    Output output = capture(
        [&] { result = orvane_readflash(buffer.data(), c.count, c.address); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_TRUE(same_requests(sent(), reads(c.address, c.blocks)));
    // The board's read address wraps at the end of the flash.
    uint32_t stored = std::min(c.count, FLASH_SIZE - c.address);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + stored),
              flash(c.address, stored));
    // A count of 40 fetches 64 bytes; the surplus 24 must be dropped, not written past the end.
    EXPECT_EQ(Bytes(buffer.begin() + c.count, buffer.end()),
              Bytes(kGuardSize, kGuard));
    EXPECT_EQ(progress_calls(), c.progress);
  }
}

TEST_F(ReaderTest, ReadsASlotWithOneAddress) {
  for (uint32_t slot : {2u, 15u}) {
    SCOPED_TRACE(slot);
    restart();
    Bytes buffer(SLOT_SIZE + kGuardSize, kGuard);
    ASSERT_EQ(orvane_readflash_slot(buffer.data(), slot), 0);
    EXPECT_TRUE(
        same_requests(sent(), reads(slot * SLOT_SIZE, SLOT_SIZE / BLOCK_SIZE)));
    EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + SLOT_SIZE) ==
                flash(slot * SLOT_SIZE, SLOT_SIZE));
    // A slot has far more than 1000 blocks, so progress is reported when the fraction changes: the
    // call at 0 plus one for each step up to 1000.
    EXPECT_EQ(progress_calls().size(), 1001u);
    EXPECT_EQ(progress_calls().back(), (ProgressCall{1000, SLOT_SIZE}));
  }
}

TEST_F(ReaderTest, ReadsTheWholeFlash) {
  Bytes buffer(FLASH_SIZE);
  ASSERT_EQ(orvane_readflash_all(buffer.data()), 0);
  EXPECT_TRUE(buffer == board().flash());
  EXPECT_EQ(board().counters().blocks_read, FLASH_SIZE / BLOCK_SIZE);
  EXPECT_EQ(sent().front(), address_request(CMD_SET_READ_ADDR, 0));
  EXPECT_EQ(progress_calls().back(), (ProgressCall{1000, FLASH_SIZE}));
}

TEST_F(ReaderTest, SlotOutsideTheFlashSendsNothing) {
  Bytes buffer(64, kGuard);
  for (uint32_t slot : {16u, 0x1001u}) {
    EXPECT_EQ(orvane_readflash_slot(buffer.data(), slot), -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(buffer, Bytes(64, kGuard));
  }
}

TEST_F(ReaderTest, FailureAtTheFifthBlockKeepsTheFirstFour) {
  // The fault hits the reply, so the board still logs the fifth request although only 4 * 32 = 128
  // bytes arrive.
  fail(CMD_READ_BLOCK, 5, true);
  const uint32_t address = 0x54320;
  Bytes buffer(256, kGuard);
  int result = 0;
  Output output =
      capture([&] { result = orvane_readflash(buffer.data(), 256, address); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(without_handles(output.err), read_timeout_line());
  EXPECT_EQ(output.out, "");
  EXPECT_TRUE(same_requests(sent(), reads(address, 5)));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 128), flash(address, 128));
  EXPECT_EQ(Bytes(buffer.begin() + 128, buffer.end()), Bytes(128, kGuard));
  EXPECT_EQ(progress_calls().back(), (ProgressCall{500, 128}));
  // The clock started at 0, so this is the cost of the whole failed read; a retry that waited
  // again would raise it.
  EXPECT_EQ(emu::virtual_ms(), 500u);
}

TEST_F(ReaderTest, UnsentCommandsEndTheRead) {
  const std::string write_error = usb_error_line(
      "orvane_writedata", -1, "LIBUSB_ERROR_IO - Input/output error");
  for (int opcode : {CMD_FPGA_RESET, CMD_SET_READ_ADDR}) {
    SCOPED_TRACE(opcode);
    restart();
    make_reset_pending();
    // Failing on the way out keeps the request itself out of sent(), so only what preceded it is
    // expected.
    fail(opcode, 1, false, emu::FaultKind::Error);
    Bytes buffer(64, kGuard);
    int result = 0;
    Output output =
        capture([&] { result = orvane_readflash(buffer.data(), 64, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_handles(output.err), write_error);
    std::vector<Request> expected;
    if (opcode == CMD_SET_READ_ADDR)
      expected.push_back(request(CMD_FPGA_RESET));
    EXPECT_TRUE(same_requests(sent(), expected));
    EXPECT_EQ(buffer, Bytes(64, kGuard));
  }
}

TEST_F(ReaderTest, ReadsBackAWrittenSlot) {
  Bytes image = random_bytes(SLOT_SIZE, 31);
  // Erased stretches of several lengths, so that the writer skips.
  std::fill_n(image.begin() + 0x100, 33, 0xFF);
  // 0x2345 bytes are 282 whole blocks and 5 bytes, so the stretch ends inside a block that also
  // holds data.
  std::fill_n(image.begin() + 0x4000, 0x2345, 0xFF);
  std::fill_n(image.begin() + SLOT_SIZE - 0x10000, 0x10000, 0xFF);
  // Taken before the write, then overlaid with the image to give the expected content of the
  // entire flash.
  Bytes before = board().flash();
  ASSERT_EQ(orvane_writeflash_slot(image.data(), 7), 0);
  Bytes back(SLOT_SIZE, 0);
  ASSERT_EQ(orvane_readflash_slot(back.data(), 7), 0);
  EXPECT_TRUE(back == image);
  // Nothing outside the slot changed.
  std::copy(image.begin(), image.end(), before.begin() + 7 * SLOT_SIZE);
  EXPECT_TRUE(board().flash() == before);
}

} // namespace
} // namespace flashtests

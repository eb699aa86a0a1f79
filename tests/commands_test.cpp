// The single-command operations against the in-process board: the request
// bytes the board receives, the decoding of its replies, the pending FPGA
// reset, and the messages at each verbosity level.
#include <cstring>

#include "link_support.h"

namespace {

using emu::FaultKind;
using linktest::Bytes;
using linktest::capture;
using linktest::fault_on;
using linktest::Output;
using linktest::received;
using linktest::report_of;
using linktest::transfer_calls;
using linktest::usb_error_line;

// Pairs with libusb code -7 in the calls of usb_error_line, as kIoError pairs with -1; a line
// built from a mismatched code and text would never equal what the link prints.
const char kReplyTimeout[] = "LIBUSB_ERROR_TIMEOUT - Operation timed out";
const char kIoError[] = "LIBUSB_ERROR_IO - Input/output error";

// SetUp gives each test a ready link at level 0, and a test that needs faults, flash contents or
// another level calls open() again, which replaces both board and link. The link lives in the
// library and not in the fixture, so TearDown has to close it or it would reach into the next
// test.
class CommandTest : public testing::Test {
protected:
  void SetUp() override { open(); }
  void TearDown() override {
    capture([] { orvane_usb_close(); });
  }

  // A ready link to a fresh board, at the given verbosity.
  void open(emu::Config config = emu::Config(), int level = 0) {
    // Tests reopen inside loops, so the previous link is closed before fake_reset replaces the
    // board under it. capture() keeps the output of these steps out of what a test compares.
    capture([] { orvane_usb_close(); });
    emu::fake_reset(std::move(config));
    // Results start at -2 here and in the tests because the calls answer 0 or -1: a call that
    // never ran cannot pass for either.
    int result = -2;
    capture([&] { result = orvane_usb_init(level); });
    ASSERT_EQ(result, 0);
    // Opening makes libusb calls of its own. Dropping them and setting the clock back lets a test
    // compare exact call counts and absolute times, such as 400 ms after one reset, without
    // allowing for the set-up.
    emu::fake_usb().calls.clear();
    emu::reset_virtual_ms();
  }

  // Leaves the reset pending or not (the flag outlives the link), then
  // opens a fresh board.
  void arrange_reset(bool pending, emu::Config config = emu::Config(),
                     int level = 0) {
    // The flag is arranged on a board without faults. With the caller's config in place already, a
    // fault meant for the first start or reset of the test would be used up here.
    open();
    // Starting a core is what makes a reset pending, and a reset that goes out clears it. Running
    // the start in both cases gives a known state whatever an earlier test left behind.
    capture([pending] {
      orvane_startcore(0);
      if (!pending)
        cmd_fpga_reset();
    });
    open(std::move(config), level);
  }

  // The fault list is replaced and not extended. A test that needs more than the fault, such as
  // the status bytes of StatusWithoutReplyClearsOutputs, changes the returned config before it
  // opens the board.
  static emu::Config with_fault(const emu::Fault &fault) {
    emu::Config config;
    config.faults = {fault};
    return config;
  }
};

// The two address commands differ only in their opcode, so each test runs over this table and
// expects the same bytes and the same failure from both.
struct AddressCommand {
  const char *name;
  int (*send)(uint32_t);
  uint8_t opcode;
};

const AddressCommand kAddressCommands[] = {
    {"cmd_set_read_addr", cmd_set_read_addr, CMD_SET_READ_ADDR},
    {"cmd_set_write_addr", cmd_set_write_addr, CMD_SET_WRITE_ADDR},
};

TEST_F(CommandTest, AddressCommandsSendLeastSignificantByteFirst) {
  // 0x12345678 has four different bytes, so any wrong order shows: it must go out as 78 56 34 12.
  // 0xFFFFFF80 has the top bit set in all its bytes, and 0x20 checks that the upper bytes are sent
  // as zeros.
  const struct {
    uint32_t address;
    uint8_t bytes[4];
  } addresses[] = {
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {0xFFFFFF80, {0x80, 0xFF, 0xFF, 0xFF}},
      {0x00000020, {0x20, 0x00, 0x00, 0x00}},
  };
  for (const AddressCommand &command : kAddressCommands) {
    for (const auto &row : addresses) {
      SCOPED_TRACE(std::string(command.name) + " " +
                   std::to_string(row.address));
      // A fresh board for each row keeps the received requests and the transfer count to one
      // command.
      open();
      int result = -2;
      Output output = capture([&] { result = command.send(row.address); });
      EXPECT_EQ(result, 0);
      EXPECT_EQ(output.out + output.err, "");
      // The address starts at byte 2 of the report: byte 0 is the opcode and byte 1 stays zero.
      EXPECT_EQ(received(), std::vector<Bytes>{report_of(
                                {command.opcode, 0, row.bytes[0], row.bytes[1],
                                 row.bytes[2], row.bytes[3]})});
      // No reply is read.
      EXPECT_EQ(transfer_calls(), 1);
      EXPECT_EQ(emu::virtual_ms(), 0u);
    }
  }
}

TEST_F(CommandTest, AddressCommandsFailWhenTheirRequestIsLost) {
  for (const AddressCommand &command : kAddressCommands) {
    SCOPED_TRACE(command.name);
    // The fault hits the first request with this opcode; false selects the request itself, true
    // would select its reply. The board therefore never sees the command, which the empty
    // received() below confirms.
    open(with_fault(
        fault_on(command.opcode, 1, false, FaultKind::Error, emu::kErrorIo)));
    const std::string line = usb_error_line("orvane_writedata", -1, kIoError);
    int result = -2;
    Output output = capture([&] { result = command.send(0x1000); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, line);
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(CommandTest, ReadBlockCopiesReplyPayload) {
  emu::Config config;
  // A step of 7 gives no value twice within 96 bytes, so a block taken from a wrong address or
  // shifted by one byte cannot match. Address 32 holds 32 * 7 + 3 = 227, while address 0 holds 3.
  for (int i = 0; i < 96; ++i)
    config.flash_image.push_back(static_cast<uint8_t>(i * 7 + 3));
  open(config);
  uint8_t block[BLOCK_SIZE];
  // The filler shows which bytes the command wrote; the next test uses it the other way round, to
  // show that none were.
  std::memset(block, 0xAA, sizeof block);
  int set = -2, read = -2;
  Output output = capture([&] {
    set = cmd_set_read_addr(32);
    read = cmd_read_block(block);
  });
  EXPECT_EQ(set, 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(output.out + output.err, "");
  for (int i = 0; i < BLOCK_SIZE; ++i)
    EXPECT_EQ(block[i], static_cast<uint8_t>((32 + i) * 7 + 3)) << i;
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(received()[1], report_of({CMD_READ_BLOCK}));
  // One transfer for the address, which gets no reply, then the block request and its reply.
  EXPECT_EQ(transfer_calls(), 3);
}

TEST_F(CommandTest, ReadBlockWithoutReplyLeavesDestination) {
  // Here the request arrives and only the reply is missing. The command turns libusb's -7 into its
  // own -1, and the 500 ms checked at the end are the time it waits for a block.
  open(with_fault(fault_on(CMD_READ_BLOCK, 1, true, FaultKind::Timeout)));
  const std::string line = usb_error_line("orvane_readdata", -7, kReplyTimeout);
  uint8_t block[BLOCK_SIZE];
  std::memset(block, 0xAA, sizeof block);
  int result = -2;
  Output output = capture([&] { result = cmd_read_block(block); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, line);
  for (int i = 0; i < BLOCK_SIZE; ++i)
    EXPECT_EQ(block[i], 0xAA) << i;
  EXPECT_EQ(emu::virtual_ms(), 500u);
}

TEST_F(CommandTest, PendingResetIsSentOnceAndWaits) {
  arrange_reset(true);
  int result = -2;
  Output output = capture([&] { result = cmd_fpga_reset(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(received(), std::vector<Bytes>{report_of({CMD_FPGA_RESET})});
  EXPECT_EQ(transfer_calls(), 1);
  // The reset has no reply to wait for, so the command itself pauses for 400 ms after sending it.
  EXPECT_EQ(emu::virtual_ms(), 400u);

  // Only the libusb calls are cleared. The board's requests and the clock run on, so the unchanged
  // 1 and 400 below prove that the second call neither sent nor waited.
  emu::fake_usb().calls.clear();
  output = capture([&] { result = cmd_fpga_reset(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_TRUE(emu::fake_usb().calls.empty());
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(emu::virtual_ms(), 400u);
}

TEST_F(CommandTest, ResetTraceOnlyAtDebugLevel) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // The pending flag is arranged at level 0 and only the final link has the level under test, so
    // the trace of the core start cannot mix with that of the reset.
    arrange_reset(true, emu::Config(), level);
    // This call uses up the pending reset, which is why the second one has nothing to do. The
    // trace belongs to a reset that is really sent and not to the call as such.
    Output output = capture([] { cmd_fpga_reset(); });
    EXPECT_EQ(output.out, level > 1 ? "cmd_fpga_reset\n" : "");
    EXPECT_EQ(output.err, "");
    // Nothing to do: no trace either.
    output = capture([] { cmd_fpga_reset(); });
    EXPECT_EQ(output.out + output.err, "");
  }
}

TEST_F(CommandTest, EveryCoreStartMakesResetPendingAgain) {
  // Whether the start was answered, lost its reply or never went out, the link must assume that a
  // core may be running, so the reset is pending after each row.
  const struct {
    const char *name;
    std::vector<emu::Fault> faults;
    int start_result;
  } rows[] = {
      {"start answered", {}, 0},
      {"start reply lost",
       {fault_on(CMD_START_CORE, 1, true, FaultKind::Timeout)},
       -1},
      {"start request lost",
       {fault_on(CMD_START_CORE, 1, false, FaultKind::Error)},
       -1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Config config;
    config.faults = row.faults;
    arrange_reset(false, config);
    // Proves the starting point: with no reset pending, the call succeeds and sends nothing.
    // Otherwise the reset seen later could be left over from before the start.
    capture([] { EXPECT_EQ(cmd_fpga_reset(), 0); });
    EXPECT_TRUE(received().empty());

    int started = -2;
    capture([&] { started = orvane_startcore(0); });
    EXPECT_EQ(started, row.start_result);
    // The count is taken after the start because a request that was lost is not among those
    // received. Only the one request that the reset adds matters.
    const std::size_t before = received().size();
    // Read after the start, so the time the start itself spent waiting is not counted in the
    // difference below.
    const uint64_t clock = emu::virtual_ms();
    capture([] { EXPECT_EQ(cmd_fpga_reset(), 0); });
    ASSERT_EQ(received().size(), before + 1);
    EXPECT_EQ(received().back(), report_of({CMD_FPGA_RESET}));
    // A start whose reply did not come may still answer: the reset goes out
    // once the link has waited for that reply as long as its time-out.
    EXPECT_EQ(emu::virtual_ms() - clock, row.start_result == 0 ? 400u : 8400u);
  }
}

TEST_F(CommandTest, ResetThatDidNotGoOutStaysPending) {
  arrange_reset(true, with_fault(fault_on(CMD_FPGA_RESET, 1, false,
                                          FaultKind::Error, emu::kErrorIo)));
  const std::string line = usb_error_line("orvane_writedata", -1, kIoError);
  int result = -2;
  Output output = capture([&] { result = cmd_fpga_reset(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, line);
  EXPECT_TRUE(received().empty());
  // The 400 ms pause follows only a reset that went out, so the failed attempt costs no time.
  EXPECT_EQ(emu::virtual_ms(), 0u);

  // The fault covered only the first reset request, so this retry gets through. Had the failure
  // cleared the flag, the call would return 0 without sending anything and the core would go
  // without its reset.
  output = capture([&] { result = cmd_fpga_reset(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(received(), std::vector<Bytes>{report_of({CMD_FPGA_RESET})});
  EXPECT_EQ(emu::virtual_ms(), 400u);
}

TEST_F(CommandTest, JtagSlotMustBeEchoedWhole) {
  // The slot goes out as its low byte, but the echo is compared with the whole number. 256 is sent
  // as 0 and echoed as 0, which is not 256; -1 is sent as 255, and 255 is not -1.
  const struct {
    int32_t slot;
    uint8_t sent;
    int result;
  } rows[] = {
      {3, 3, 0},
      {255, 255, 0},
      // The echo is one byte: it can never match these.
      {256, 0, -1},
      {-1, 255, -1},
  };
  for (int level : {0, 1}) {
    for (const auto &row : rows) {
      SCOPED_TRACE("level " + std::to_string(level) + " slot " +
                   std::to_string(row.slot));
      open(emu::Config(), level);
      int result = -2;
      Output output = capture([&] { result = cmd_set_jtagslot(row.slot); });
      EXPECT_EQ(result, row.result);
      // A wrong echo is reported on stdout from level 1 on. The transfers themselves worked, so
      // stderr stays empty in all rows.
      EXPECT_EQ(output.out, level > 0 && row.result != 0
                                ? "cmd_set_jtagslot reply error.\n"
                                : "");
      EXPECT_EQ(output.err, "");
      EXPECT_EQ(received(), std::vector<Bytes>{
                                report_of({CMD_SET_JTAG_SLOT, 0, row.sent})});
      // Slots that cannot match are not refused beforehand: request and echo are exchanged for
      // them as for the others.
      EXPECT_EQ(transfer_calls(), 2);
    }
  }
}

TEST_F(CommandTest, JtagSlotNeverTakesTheLateReplyOfTheOneBefore) {
  // The reply to slot 3 comes too late; it is read off before the request
  // for slot 4 goes out, which then gets its own.
  open(with_fault(fault_on(CMD_SET_JTAG_SLOT, 1, true, FaultKind::Late)), 1);
  const std::string line = usb_error_line("orvane_readdata", -7, kReplyTimeout);
  int result = -2;
  Output output = capture([&] { result = cmd_set_jtagslot(3); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "cmd_set_jtagslot read timeout.\n");
  EXPECT_EQ(output.err, line);
  EXPECT_EQ(emu::virtual_ms(), 400u);

  output = capture([&] { result = cmd_set_jtagslot(4); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(emu::fake_board().jtag_slot(), 4);
  // Nothing may be left over either: an echo still waiting here would be taken by the next command
  // that reads a reply.
  EXPECT_FALSE(emu::fake_board().reply_pending());
}

TEST_F(CommandTest, SetJtagSlotReportsFailureAtEveryLevel) {
  int result = -2;
  Output output = capture([&] { result = orvane_setjtagslot(5); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");

  // At level 0 the echo mismatch itself is silent, so this line is all that is printed. When the
  // reply is lost, as below, the transport's line comes first and this one follows.
  output = capture([&] { result = orvane_setjtagslot(256); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "setjtagslot COMM ERROR -1\n");

  open(with_fault(fault_on(CMD_SET_JTAG_SLOT, 1, true, FaultKind::Timeout)));
  const std::string line = usb_error_line("orvane_readdata", -7, kReplyTimeout);
  output = capture([&] { result = orvane_setjtagslot(5); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, line + "setjtagslot COMM ERROR -1\n");
}

TEST_F(CommandTest, StatusDecodesReplyBits) {
  // Indices count from reply byte 2.
  const struct {
    const char *name;
    std::vector<std::pair<int, uint8_t>> bytes;
    int32_t expected[5];
  } rows[] = {
      {"all zero", {}, {0, 0, 0, 0, 0}},
      {"byte 2 any non-zero", {{0, 0x80}}, {1, 0, 0, 0, 0}},
      {"byte 3 bit 1 only", {{0, 0x01}, {1, 0x02}}, {1, 0, 0, 0, 0}},
      {"byte 3 bit 0", {{1, 0x03}}, {0, 1, 0, 0, 0}},
      {"byte 4 0x0f", {{2, 0x0F}}, {0, 0, 0, 0, 0}},
      {"byte 4 0x10", {{2, 0x10}}, {0, 0, 1, 0, 0}},
      {"byte 4 0xff", {{2, 0xFF}}, {0, 0, 1, 0, 0}},
      {"bytes 11 and 10", {{9, 0xAB}, {8, 0xCD}}, {0, 0, 0, 0xAB, 0xCD}},
      {"bytes 11 and 10 high", {{9, 0x80}, {8, 0xFF}}, {0, 0, 0, 0x80, 0xFF}},
      {"other bytes ignored",
       {{3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}, {10, 0xFF}},
       {0, 0, 0, 0, 0}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Config config;
    // Indices that a row does not name keep the config's default, which the first row shows to
    // decode as zeros.
    for (const auto &[index, value] : row.bytes)
      config.status[index] = value;
    open(config);
    // 77 is no expected value in the table, so an output that the call forgets to write shows even
    // where 0 is expected.
    int32_t out[5] = {77, 77, 77, 77, 77};
    int result = -2;
    Output output = capture([&] {
      result = orvane_getstatus(&out[0], &out[1], &out[2], &out[3], &out[4]);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out + output.err, "");
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(out[i], row.expected[i]) << "output " << i + 1;
    // Two requests, then one reply.
    EXPECT_EQ(received(),
              (std::vector<Bytes>{report_of({CMD_GET_STATUS}), Bytes{}}));
    EXPECT_EQ(transfer_calls(), 3);
  }
}

TEST_F(CommandTest, StatusOutputsMayBeNull) {
  emu::Config config;
  config.status[0] = 1;
  // Index 8 is reply byte 10, which feeds the fifth output. Asking for that one alone shows that a
  // null output does not shift or stop those after it.
  config.status[8] = 0x42;
  open(config);
  int32_t fifth = 0;
  int result = -2;
  capture([&] {
    result = orvane_getstatus(nullptr, nullptr, nullptr, nullptr, &fifth);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fifth, 0x42);
  capture([&] {
    result = orvane_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(result, 0);
  // Each of the two queries sends two requests, also when there is nowhere to store the result.
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(CommandTest, StatusWithoutReplyClearsOutputs) {
  emu::Config config =
      with_fault(fault_on(CMD_GET_STATUS, 1, true, FaultKind::Timeout));
  // With all status bits set, zeros in the outputs cannot come from a decoded reply; they can only
  // be the clearing on failure.
  config.status.fill(0xFF);
  open(config);
  const std::string line = usb_error_line("orvane_readdata", -7, kReplyTimeout);
  int32_t out[5] = {77, 77, 77, 77, 77};
  int result = -2;
  Output output = capture([&] {
    result = orvane_getstatus(&out[0], &out[1], &out[2], &out[3], &out[4]);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, line + "Read from flash timeout\n");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(out[i], 0) << "output " << i + 1;
  EXPECT_EQ(emu::virtual_ms(), 100u);
}

TEST_F(CommandTest, StartCoreDecodesSizeAndPrintsAtEveryLevel) {
  // The board answers with the size its slot's prefix gives.
  std::vector<uint8_t> flash(SLOT_SIZE + 3, 0xFF);
  // The first three bytes of a slot hold the size, highest byte first: 00 01 02 gives 258, and 0A
  // 0B 0C in slot 1 gives 10 * 65536 + 11 * 256 + 12 = 658188.
  flash[0] = 0x00;
  flash[1] = 0x01;
  flash[2] = 0x02;
  flash[SLOT_SIZE] = 0x0A;
  flash[SLOT_SIZE + 1] = 0x0B;
  flash[SLOT_SIZE + 2] = 0x0C;
  // Slot 2 lies beyond the image and reads as FF FF FF, hence 16777215. Slot 257 is sent as its
  // low byte 1, so the board answers with the size of slot 1 while the message keeps the caller's
  // number.
  const struct {
    int32_t slot;
    uint8_t sent;
    const char *line;
  } rows[] = {
      {0, 0, "Started Core in Slot 0 (Size: 258)\n"},
      {1, 1, "Started Core in Slot 1 (Size: 658188)\n"},
      {2, 2, "Started Core in Slot 2 (Size: 16777215)\n"},
      {257, 1, "Started Core in Slot 257 (Size: 658188)\n"},
  };
  for (int level : {0, 1, 2}) {
    for (const auto &row : rows) {
      SCOPED_TRACE("level " + std::to_string(level) + " slot " +
                   std::to_string(row.slot));
      emu::Config config;
      config.flash_image = flash;
      open(config, level);
      int result = -2;
      Output output = capture([&] { result = orvane_startcore(row.slot); });
      EXPECT_EQ(result, 0);
      // The trace needs level 2, but the result line is printed at every level, on stdout and
      // after the trace.
      const std::string trace =
          level > 1 ? "orvane_startcore: " + std::to_string(row.slot) + "\n"
                    : "";
      EXPECT_EQ(output.out, trace + row.line);
      EXPECT_EQ(output.err, "");
      EXPECT_EQ(received(),
                std::vector<Bytes>{report_of({CMD_START_CORE, row.sent})});
      EXPECT_EQ(transfer_calls(), 2);
    }
  }
}

TEST_F(CommandTest, StartCoreWithoutReplyFails) {
  for (int level : {0, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    open(with_fault(fault_on(CMD_START_CORE, 1, true, FaultKind::Timeout)),
         level);
    const std::string line =
        usb_error_line("orvane_readdata", -7, kReplyTimeout);
    int result = -2;
    Output output = capture([&] { result = orvane_startcore(3); });
    EXPECT_EQ(result, -1);
    // The trace is printed before the exchange, so it appears although the start fails; the result
    // line does not.
    EXPECT_EQ(output.out, level > 1 ? "orvane_startcore: 3\n" : "");
    EXPECT_EQ(output.err, line + "Receive timeout (orvane_startcore)\n");
    EXPECT_EQ(emu::virtual_ms(), 8000u);
  }
}

TEST_F(CommandTest, BootloaderIsOneRequestWithoutReply) {
  int result = -2;
  Output output = capture([&] { result = cmd_start_bootloader(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(received(), std::vector<Bytes>{report_of({CMD_START_BOOTLOADER})});
  EXPECT_EQ(transfer_calls(), 1);
  EXPECT_EQ(emu::virtual_ms(), 0u);
  EXPECT_TRUE(emu::fake_board().in_bootloader());
}

TEST_F(CommandTest, BootloaderRequestFailure) {
  for (int level : {0, 1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    open(with_fault(fault_on(CMD_START_BOOTLOADER, 1, false, FaultKind::Error,
                             emu::kErrorIo)),
         level);
    const std::string line = usb_error_line("orvane_writedata", -1, kIoError);
    int result = -2;
    Output output = capture([&] { result = cmd_start_bootloader(); });
    EXPECT_EQ(result, -1);
    // The command adds its own message only from level 1 on, while the transport's line on stderr
    // comes at every level.
    EXPECT_EQ(output.out, level > 0 ? "cmd_start_bootloader failed.\n" : "");
    EXPECT_EQ(output.err, line);
    EXPECT_FALSE(emu::fake_board().in_bootloader());
  }
}

TEST_F(CommandTest, VersionDecodesCardAndFirmware) {
  // Both bytes are passed on unchanged: a card state of 0x80 comes out as 128 and is not reduced
  // to 0 or 1, and firmware 0xFF comes out as 255 and not as -1.
  const struct {
    uint8_t card_state;
    uint8_t firmware;
  } rows[] = {{0, 0x25}, {1, 0x25}, {0x80, 0xFF}, {0xFF, 0x00}};
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.card_state) + "/" +
                 std::to_string(row.firmware));
    emu::Config config;
    config.sd_states = {row.card_state};
    config.firmware = row.firmware;
    open(config);
    int32_t version = 77, card = 77;
    int result = -2;
    Output output =
        capture([&] { result = orvane_getversion(&version, &card); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(version, row.firmware);
    EXPECT_EQ(card, row.card_state);
    EXPECT_EQ(received(), std::vector<Bytes>{report_of({CMD_GET_VERSION})});
    EXPECT_EQ(transfer_calls(), 2);
    // The pause between request and reply.
    EXPECT_EQ(emu::virtual_ms(), 10u);
  }
}

TEST_F(CommandTest, VersionWithNullOutputsStillExchanges) {
  emu::Config config;
  // The board moves to the next card state with each version query, so the state that is returned
  // tells which query a reply belongs to.
  config.sd_states = {0, 1};
  open(config);
  int32_t card = 77;
  int result = -2;
  capture([&] { result = orvane_getversion(nullptr, nullptr); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(received().size(), 1u);
  // The reply is fetched even though no output wants it. Left unread, it could answer the next
  // query with the old state 0.
  EXPECT_EQ(emu::fake_board().counters().replies, 1u);
  // The first query's reply was taken, so this one sees the second state.
  capture([&] { result = orvane_getversion(nullptr, &card); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(card, 1);
}

TEST_F(CommandTest, VersionWithoutReplyFailsAtEveryLevel) {
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    open(with_fault(fault_on(CMD_GET_VERSION, 1, true, FaultKind::Timeout)),
         level);
    const std::string line =
        usb_error_line("orvane_readdata", -7, kReplyTimeout);
    int32_t version = 77, card = 77;
    int result = -2;
    Output output =
        capture([&] { result = orvane_getversion(&version, &card); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, line + "orvane_getversion timeout\n");
    // Outputs are set to 0 on failure, so a caller that ignores the result sees neither its old
    // values nor part of a reply.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(card, 0);
    // The 10 ms pause before reading plus a reply time-out of 2000 ms.
    EXPECT_EQ(emu::virtual_ms(), 2010u);
  }
}

TEST_F(CommandTest, UsbCheckOnClosedLinkCallsNothing) {
  capture([] { orvane_usb_close(); });
  // Closing makes libusb calls too; they are dropped so that the empty list below speaks for the
  // check alone.
  emu::fake_usb().calls.clear();
  int result = -2;
  Output output = capture([&] { result = orvane_usb_check(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_TRUE(emu::fake_usb().calls.empty());
}

TEST_F(CommandTest, UsbCheckOnReadyLinkExchangesOneVersion) {
  int result = -2;
  Output output = capture([&] { result = orvane_usb_check(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  // The configuration query comes first because it can tell that the board has gone without
  // waiting for a reply; the two transfers are the version request and its reply.
  EXPECT_EQ(emu::fake_usb().calls,
            (std::vector<std::string>{"libusb_get_configuration",
                                      "libusb_interrupt_transfer",
                                      "libusb_interrupt_transfer"}));
  EXPECT_EQ(received(), std::vector<Bytes>{report_of({CMD_GET_VERSION})});
}

TEST_F(CommandTest, UsbCheckFailures) {
  open(with_fault(fault_on(CMD_GET_VERSION, 1, true, FaultKind::Timeout)));
  const std::string line = usb_error_line("orvane_readdata", -7, kReplyTimeout);
  int result = -2;
  Output output = capture([&] { result = orvane_usb_check(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, line + "orvane_getversion timeout\n");

  // A board that has gone fails the configuration query: nothing more is
  // asked and nothing printed.
  open(with_fault(linktest::fault_at(1, FaultKind::Gone)));
  // The command serves only to run into the fault that takes the board away. Its own calls and
  // messages are dropped before the check is made.
  capture([] { cmd_start_bootloader(); });
  emu::fake_usb().calls.clear();
  output = capture([&] { result = orvane_usb_check(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(emu::fake_usb().calls,
            std::vector<std::string>{"libusb_get_configuration"});
}

} // namespace

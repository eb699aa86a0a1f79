// A reply that comes after the link stopped waiting for it never answers a
// later request: not in the same process, which carries on after the
// failure as a script catching the exception does, and not in the next
// program to open the board. The emulated board keeps such a reply and
// gives it to the next IN transfer, as a real board's IN endpoint does.
#include "flash_fixture.h"

#include <libusb.h>

namespace flashtests {
namespace {

constexpr uint32_t kData = 3 * SLOT_SIZE;   // random bytes the reads check
constexpr uint32_t kTarget = 5 * SLOT_SIZE; // where writes go
constexpr uint32_t kMemory = 0x100;         // random device memory
constexpr uint8_t kFirmware = 0x25;         // the board's by default

// An operation that sends one request of each answered opcode's kind; its
// reply comes late at the nth request of that opcode.
struct Faulted {
  const char *name;
  uint8_t opcode;
  uint64_t nth;
  std::function<int()> run;
};

const Faulted kFaulted[] = {
    {"flash read", CMD_READ_BLOCK, 5,
     [] {
       Bytes buffer(4096);
       return orvane_readflash(buffer.data(), 4096, kData);
     }},
    {"flash write, a block", CMD_WRITE_BLOCK, 5,
     [] {
       static const Bytes image = random_bytes(SECTOR_SIZE, 11);
       return orvane_writeflash(image.data(), SECTOR_SIZE, kTarget);
     }},
    {"flash write, an erase", CMD_ERASE_SECTOR, 1,
     [] {
       static const Bytes image = random_bytes(SECTOR_SIZE, 11);
       return orvane_writeflash(image.data(), SECTOR_SIZE, kTarget);
     }},
    {"status query", CMD_GET_STATUS, 1,
     [] {
       return orvane_getstatus(nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
    {"core start", CMD_START_CORE, 1, [] { return orvane_startcore(3); }},
    {"JTAG slot", CMD_SET_JTAG_SLOT, 1, [] { return cmd_set_jtagslot(5); }},
    {"memory read", CMD_MEM_READ, 2,
     [] {
       uint8_t buffer[100];
       return readMemory(buffer, sizeof buffer, kMemory);
     }},
    {"memory write, its address", CMD_MEM_WRITE_ADDR, 1,
     [] {
       static const uint8_t data[40] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x8000);
     }},
    {"memory write, its data", CMD_MEM_WRITE_DATA, 2,
     [] {
       static const uint8_t data[40] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x8000);
     }},
    {"memory write, its end", CMD_MEM_WRITE_END, 1,
     [] {
       static const uint8_t data[40] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x8000);
     }},
    {"version query", CMD_GET_VERSION, 1,
     [] { return orvane_getversion(nullptr, nullptr); }},
};

emu::Board &the_board() { return emu::fake_board(); }

// The operations that come after, each checked against what the board
// holds. The link recovers from a late reply, so each must succeed; the
// promise to the user, exact data or a failure, is the weaker one.
struct Later {
  const char *name;
  ::testing::AssertionResult (*check)();
};

::testing::AssertionResult flash_read() {
  Bytes buffer(2 * 4096);
  if (orvane_readflash(buffer.data(), static_cast<uint32_t>(buffer.size()),
                       kData) != 0)
    return ::testing::AssertionFailure() << "the read failed";
  const auto &flash = the_board().flash();
  if (!std::equal(buffer.begin(), buffer.end(), flash.begin() + kData))
    return ::testing::AssertionFailure() << "the read is not the flash";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult write_with_verify() {
  const Bytes image = random_bytes(SECTOR_SIZE, 12);
  if (orvane_writeflash(image.data(), SECTOR_SIZE, kTarget + SECTOR_SIZE) != 0)
    return ::testing::AssertionFailure() << "the write failed";
  if (orvane_verifyflash(image.data(), SECTOR_SIZE, kTarget + SECTOR_SIZE,
                         nullptr, nullptr) != 0)
    return ::testing::AssertionFailure() << "the verify did not pass";
  const auto &flash = the_board().flash();
  if (!std::equal(image.begin(), image.end(),
                  flash.begin() + kTarget + SECTOR_SIZE))
    return ::testing::AssertionFailure() << "the flash is not the image";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult info() {
  int32_t firmware = 0, card = 0, first = 0, fourth = 0, fifth = 0;
  if (orvane_getversion(&firmware, &card) != 0 ||
      orvane_getstatus(&first, nullptr, nullptr, &fourth, &fifth) != 0)
    return ::testing::AssertionFailure() << "a query failed";
  const auto &status = the_board().config().status;
  if (firmware != kFirmware || card != 1 || first != 1 || fourth != status[9] ||
      fifth != status[8])
    return ::testing::AssertionFailure()
           << "firmware " << firmware << ", card " << card << ", status "
           << first << " " << fourth << " " << fifth;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult memory_read() {
  uint8_t buffer[96];
  if (readMemory(buffer, sizeof buffer, kMemory) != 0)
    return ::testing::AssertionFailure() << "the read failed";
  if (the_board().memory(kMemory, sizeof buffer) !=
      Bytes(buffer, buffer + sizeof buffer))
    return ::testing::AssertionFailure() << "the read is not the memory";
  return ::testing::AssertionSuccess();
}

const Later kLater[] = {
    {"flash read", flash_read},
    {"write with verify", write_with_verify},
    {"info", info},
    {"memory read", memory_read},
};

enum class After { SameProcess, NextProgram };

class LateReplyTest : public BoardTest {
protected:
  // A fresh board whose flash and memory hold random bytes where the later
  // operations read, and whose status bytes are not zero.
  void fresh(int form) {
    restart();
    orvane_set_link_form(form);
    const Bytes data = random_bytes(SLOT_SIZE, 7);
    std::copy(data.begin(), data.end(), board().flash().begin() + kData);
    board().set_memory(kMemory, random_bytes(256, 8));
    auto &status = board().config().status;
    status[0] = 0x5a;
    status[8] = 0x17;
    status[9] = 0xc3;
  }

  void TearDown() override {
    orvane_set_link_form(ORVANE_LINK_PLAIN);
    BoardTest::TearDown();
  }

  // The next program: the link closed and opened again on the same board.
  void next_program() {
    orvane_usb_close();
    ASSERT_EQ(orvane_usb_init(0), 0);
  }
};

TEST_F(LateReplyTest, NoLaterOperationTakesALateReplyForItsOwn) {
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED})
    for (const Faulted &faulted : kFaulted)
      for (const Later &later : kLater)
        for (After after : {After::SameProcess, After::NextProgram}) {
          SCOPED_TRACE(std::string(faulted.name) + " late, then " + later.name +
                       (after == After::SameProcess ? " in the same process"
                                                    : " in the next program") +
                       ", " + orvane_link_form_name(form));
          fresh(form);
          fail(faulted.opcode, faulted.nth, true, emu::FaultKind::Late);
          int result = 0;
          capture([&] { result = faulted.run(); });
          ASSERT_NE(result, 0);
          ASSERT_TRUE(board().reply_pending()) << "no reply came late";
          if (after == After::NextProgram) {
            orvane_usb_close();
            // Taken off by the program that missed it, as it closed.
            EXPECT_FALSE(board().reply_pending());
            ASSERT_EQ(orvane_usb_init(0), 0);
          }
          const Output output = capture([&] { EXPECT_TRUE(later.check()); });
          // The reads that take the late reply off are silent.
          EXPECT_EQ(output.err, "");
          EXPECT_FALSE(board().reply_pending());
        }
}

// A reply no read waited for (or one later still than the wait for it after
// its time-out) answers another opcode than the request read next: that
// request's read throws it away and takes its own.
TEST_F(LateReplyTest, AReplyOfAnotherOpcodeIsNeverTheAnswer) {
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED})
    for (const Later &later : kLater) {
      SCOPED_TRACE(std::string(later.name) + ", " +
                   orvane_link_form_name(form));
      fresh(form);
      // A request whose reply was never read: no time-out, so nothing tells
      // the link that a reply is waiting. Of an opcode the operation does
      // not send first, or it would be taken.
      Report request = {};
      request[0] = later.check == memory_read ? CMD_GET_VERSION : CMD_MEM_READ;
      ASSERT_EQ(orvane_writedata(request), 0);
      ASSERT_TRUE(board().reply_pending());
      const Output output = capture([&] { EXPECT_TRUE(later.check()); });
      EXPECT_EQ(output.err, "");
      EXPECT_FALSE(board().reply_pending());
    }
}

// An erase that takes longer than its time-out (2,201 ms): its reply comes
// while the link waits for it before the next request, and goes no
// further.
TEST_F(LateReplyTest, AnEraseReplyAfterItsTimeOutIsNotTheNextAnswer) {
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED})
    for (const Later &later : kLater)
      for (After after : {After::SameProcess, After::NextProgram}) {
        SCOPED_TRACE(std::string(later.name) +
                     (after == After::SameProcess ? " in the same process"
                                                  : " in the next program") +
                     ", " + orvane_link_form_name(form));
        fresh(form);
        board().config().link.frames = true;
        board().config().erase_ms = 3000;
        const Bytes image = random_bytes(SECTOR_SIZE, 13);
        int result = 0;
        capture([&] {
          result = orvane_writeflash(image.data(), SECTOR_SIZE, kTarget);
        });
        ASSERT_EQ(result, -1);
        ASSERT_TRUE(board().reply_pending());
        // Only that erase is slow: those of a later write are not.
        board().config().erase_ms = 0;
        if (after == After::NextProgram)
          next_program();
        const Output output = capture([&] { EXPECT_TRUE(later.check()); });
        EXPECT_EQ(output.err, "");
      }
}

// Whatever a program before left on the board's IN endpoint is taken off
// when the board is opened, by each way of opening it.
TEST_F(LateReplyTest, OpeningTakesOffWhatThePreviousProgramLeft) {
  const struct {
    const char *name;
    std::function<void()> open;
  } openers[] = {
      {"orvane_usb_init", [] { ASSERT_EQ(orvane_usb_init(0), 0); }},
      {"orvane_usb_open", [] { ASSERT_EQ(orvane_usb_open(0, 1, 2), 0); }},
      {"orvane_usb_inspect",
       [] {
         OrvaneInspection inspection;
         ASSERT_EQ(orvane_usb_inspect(1, 2, &inspection), 0);
         EXPECT_EQ(inspection.version, 0);
         EXPECT_EQ(inspection.firmware, kFirmware);
         EXPECT_EQ(inspection.card, 1) << "the reply left over was taken";
       }},
  };
  for (const auto &opener : openers) {
    SCOPED_TRACE(opener.name);
    fresh(ORVANE_LINK_PLAIN);
    // The version query left unread answers that a card is in; the next
    // one, that none is.
    board().config().sd_states = {0, 1};
    Report request = {CMD_GET_VERSION};
    ASSERT_EQ(orvane_writedata(request), 0);
    orvane_usb_close();
    ASSERT_TRUE(board().reply_pending());
    const Output output = capture([&] { opener.open(); });
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(board().reply_pending());
  }
}

// A board pulled out while a late reply is still owed: the read that would
// take it off finds the board gone and says nothing; the next operation
// fails and says so as it does on a board pulled out with nothing owed.
TEST_F(LateReplyTest,
       ABoardGoneWhileAReplyIsOwedFailsTheNextOperationAsBefore) {
  const auto version = [] {
    int result = 0;
    Output output =
        capture([&] { result = orvane_getversion(nullptr, nullptr); });
    EXPECT_EQ(result, -1);
    return output;
  };
  fresh(ORVANE_LINK_PLAIN);
  board().config().unplug_after = board().counters().transfers;
  const Output expected = version();

  fresh(ORVANE_LINK_PLAIN);
  fail(CMD_READ_BLOCK, 1, true, emu::FaultKind::Late);
  uint8_t block[BLOCK_SIZE];
  capture([&] { ASSERT_EQ(cmd_read_block(block), -1); });
  board().config().unplug_after = board().counters().transfers;
  EXPECT_EQ(orvane_usb_lost(), 0);
  const Output output = version();
  EXPECT_EQ(orvane_usb_lost(), 1);
  EXPECT_EQ(without_handles(output.err), without_handles(expected.err));
  EXPECT_EQ(output.out, expected.out);
}

} // namespace
} // namespace flashtests

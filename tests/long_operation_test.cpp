// The long operations beyond their traffic: a stop request ends a read, a
// verify, a memory transfer or a wait between two commands with every reply
// read, never an erase and write; and the meter tells which phase runs and
// how many of its bytes are done.
#include "flash_fixture.h"

#include <functional>
#include <tuple>

namespace flashtests {
namespace {

// Runs long flash, memory and wait operations against the emulated board, checking where a stop
// request takes hold and what the progress meter says on the way. The callback on_report runs
// inside a transfer, appends the meter's phase and byte counts to reports, and asks stop_when
// whether to request a stop, so a test can interrupt a transfer from within at a chosen point.
// Both variables are shared by the tests and reset in SetUp. A stop request outlasts the operation
// it ended, so it must be withdrawn before the next one can run.
struct Report {
  int phase;
  uint32_t done;
  uint32_t total;
  bool operator==(const Report &other) const {
    return std::tie(phase, done, total) ==
           std::tie(other.phase, other.done, other.total);
  }
};

// GoogleTest finds this by argument-dependent lookup and prints a failed comparison as phase, done
// and total.
std::ostream &operator<<(std::ostream &os, const Report &report) {
  return os << "(" << report.phase << ", " << report.done << ", "
            << report.total << ")";
}

std::vector<Report> reports;
// Asked at each report; a stop is requested when it holds.
std::function<bool(const Report &)> stop_when;

// The two arguments are ignored: the meter is asked instead, since it also knows the phase and the
// total. The report is stored before stop_when runs, so the one that triggers a stop is recorded
// too.
int on_report(uint32_t, uint32_t) {
  Report report;
  report.phase = progress_get_phase(&report.done, &report.total);
  reports.push_back(report);
  if (stop_when && stop_when(report))
    orvane_request_stop();
  return 0;
}

class LongOperationTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    reports.clear();
    stop_when = nullptr;
    // At scale 1000 a report comes when the count of thousandths rises, so a transfer of more than
    // 1000 blocks passes some blocks without a report.
    progress_set_callback(1000, on_report);
  }
  void TearDown() override {
    // A request left standing would end the next test's first read before it sent anything.
    orvane_clear_stop();
    stop_when = nullptr;
    BoardTest::TearDown();
  }
};

TEST_F(LongOperationTest, EachPhaseReportsItsBytes) {
  // Three sectors of image, the last one partly erased bytes.
  Bytes image = random_bytes(3 * SECTOR_SIZE, 1);
  std::fill(image.end() - 1000, image.end(), 0xFF);
  ASSERT_EQ(orvane_writeflash(image.data(), 3 * SECTOR_SIZE, SLOT_SIZE), 0);
  const uint32_t size = 3 * SECTOR_SIZE;
  // Has to be fatal, as indexes 0 to 3 are read below.
  ASSERT_GE(reports.size(), 4u);
  // Erasing: the reset, then whole sectors (the first erased one reports
  // no fraction above 0).
  EXPECT_EQ(reports[0], (Report{PHASE_ERASE, 0, size}));
  EXPECT_EQ(reports[1], (Report{PHASE_ERASE, 2 * SECTOR_SIZE, size}));
  EXPECT_EQ(reports[2], (Report{PHASE_ERASE, size, size}));
  EXPECT_EQ(reports[3], (Report{PHASE_WRITE, 0, size}));
  EXPECT_EQ(reports.back(), (Report{PHASE_WRITE, size, size}));

  reports.clear();
  EXPECT_EQ(orvane_verifyflash(image.data(), size, SLOT_SIZE, nullptr, nullptr),
            0);
  EXPECT_EQ(reports.front(), (Report{PHASE_VERIFY, 0, size}));
  EXPECT_EQ(reports.back(), (Report{PHASE_VERIFY, size, size}));

  // A count that ends inside a block: the bytes done never pass the total.
  reports.clear();
  Bytes buffer(64);
  EXPECT_EQ(orvane_readflash(buffer.data(), 40, 0), 0);
  // The first block gives 32 * 1000 / 40 = 800 thousandths; the second holds 8 wanted bytes and
  // ends at 40, not 64.
  EXPECT_EQ(reports, (std::vector<Report>{{PHASE_READ, 0, 40},
                                          {PHASE_READ, 32, 40},
                                          {PHASE_READ, 40, 40}}));

  reports.clear();
  EXPECT_EQ(writeMemory(buffer.data(), 40, 0x100), 0);
  EXPECT_EQ(readMemory(buffer.data(), 40, 0x100), 0);
  // The list is not cleared between the two calls, so each must open with a zero report under its
  // own phase.
  EXPECT_EQ(reports, (std::vector<Report>{{PHASE_WRITE, 0, 40},
                                          {PHASE_WRITE, 32, 40},
                                          {PHASE_WRITE, 40, 40},
                                          {PHASE_READ, 0, 40},
                                          {PHASE_READ, 32, 40},
                                          {PHASE_READ, 40, 40}}));
}

TEST_F(LongOperationTest, AFailureLeavesThePhaseItFailedIn) {
  Bytes image = random_bytes(2 * SECTOR_SIZE, 2);
  fail(CMD_ERASE_SECTOR, 2, true);
  capture([&] {
    EXPECT_EQ(orvane_writeflash(image.data(), 2 * SECTOR_SIZE, 0), -1);
  });
  EXPECT_EQ(progress_get_phase(nullptr, nullptr), PHASE_ERASE);

  restart();
  // The tenth block's reply is lost, so the nine answered ones are what the meter counts as done.
  fail(CMD_WRITE_BLOCK, 10, true);
  capture([&] {
    EXPECT_EQ(orvane_writeflash(image.data(), 2 * SECTOR_SIZE, 0), -1);
  });
  uint32_t done = 0;
  EXPECT_EQ(progress_get_phase(&done, nullptr), PHASE_WRITE);
  EXPECT_EQ(done, 9 * BLOCK_SIZE);
}

TEST_F(LongOperationTest, AReadStopsAtTheNextBlockWithEveryReplyRead) {
  Bytes buffer(SLOT_SIZE);
  stop_when = [](const Report &r) { return r.done >= SLOT_SIZE / 4; };
  EXPECT_EQ(orvane_readflash(buffer.data(), SLOT_SIZE, 0), OP_STOPPED);
  // Equal counts show that no further block was requested once the stop was asked for.
  EXPECT_EQ(board().counters().blocks_read * BLOCK_SIZE, reports.back().done);
  // The report that triggers the stop can come late by one thousandth of the slot, rounded up to a
  // whole block.
  EXPECT_LT(reports.back().done, SLOT_SIZE / 4 + SLOT_SIZE / 1000 + BLOCK_SIZE);
  // A reply left unread would be taken for the answer to the next command.
  EXPECT_FALSE(board().reply_pending());

  // The request stays until it is withdrawn: the next read sends nothing.
  stop_when = nullptr;
  mark();
  EXPECT_EQ(orvane_stop_requested(), 1);
  EXPECT_EQ(orvane_readflash(buffer.data(), 64, 0), OP_STOPPED);
  // Both start at 1 so that a verify which stops before its first block, yet leaves them unset, is
  // noticed.
  uint32_t first = 1;
  uint32_t differing = 1;
  EXPECT_EQ(orvane_verifyflash(buffer.data(), 64, 0, &first, &differing),
            OP_STOPPED);
  EXPECT_EQ(first + differing, 0u);
  EXPECT_TRUE(sent().empty());
  // The return value tells whether a request was standing: 1 the first time, 0 once it is gone.
  EXPECT_EQ(orvane_clear_stop(), 1);
  EXPECT_EQ(orvane_clear_stop(), 0);
  EXPECT_EQ(orvane_readflash(buffer.data(), 64, 0), 0);
}

TEST_F(LongOperationTest, AVerifyStopsAtTheNextBlock) {
  Bytes expected(SLOT_SIZE, 0xFF);
  stop_when = [](const Report &r) { return r.done >= SLOT_SIZE / 2; };
  EXPECT_EQ(orvane_verifyflash(expected.data(), SLOT_SIZE, 0, nullptr, nullptr),
            OP_STOPPED);
  EXPECT_EQ(board().counters().blocks_read * BLOCK_SIZE, reports.back().done);
  EXPECT_FALSE(board().reply_pending());
}

TEST_F(LongOperationTest, AnEraseAndWriteRunsToItsEnd) {
  fill_flash(3);
  Bytes image = random_bytes(2 * SECTOR_SIZE, 4);
  // Holds from the first erase report on, so the request stands through the rest of the erase and
  // the whole write.
  stop_when = [](const Report &r) { return r.phase == PHASE_ERASE; };
  EXPECT_EQ(orvane_writeflash(image.data(), 2 * SECTOR_SIZE, 0), 0);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), board().flash().begin()));
  // Still asked for, for the caller to act on.
  EXPECT_EQ(orvane_stop_requested(), 1);
}

TEST_F(LongOperationTest, SlotsStopBetweenSlots) {
  fill_flash(5);
  const Bytes before = board().flash();
  Bytes data = random_bytes(3 * SLOT_SIZE, 6);
  // During the second slot's write.
  stop_when = [](const Report &r) {
    // A slot is 16 sectors, so more than 16 erases means the second slot has begun; the phase test
    // waits until its erasing is over.
    return r.phase == PHASE_WRITE && board().counters().erases > 16;
  };
  uint32_t written = 99;
  EXPECT_EQ(orvane_writeflash_slots(data.data(), 4, 3, &written), OP_STOPPED);
  // The slot being written when the stop came is finished and counted; the third is not begun,
  // hence 2 * 16 = 32 erases below.
  EXPECT_EQ(written, 2u);
  const Bytes &flash = board().flash();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * SLOT_SIZE,
                         flash.begin() + 4 * SLOT_SIZE));
  EXPECT_TRUE(std::equal(flash.begin() + 6 * SLOT_SIZE, flash.end(),
                         before.begin() + 6 * SLOT_SIZE));
  EXPECT_EQ(board().counters().erases, 32u);

  // Without a stop, every slot, each erased before it is written.
  orvane_clear_stop();
  stop_when = nullptr;
  mark();
  // Slots 13, 14 and 15 end exactly at the end of the flash, the highest range accepted.
  EXPECT_EQ(orvane_writeflash_slots(data.data(), 13, 3, &written), 0);
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(),
                         board().flash().begin() + 13 * SLOT_SIZE));
  std::vector<Request> requests = sent();
  EXPECT_EQ(requests[0], address_request(CMD_SET_WRITE_ADDR, 13 * SLOT_SIZE));
  EXPECT_EQ(requests[1], erase_request(13 * 16));
}

TEST_F(LongOperationTest, SlotsOutsideTheFlashAreRefusedWithNothingSent) {
  Bytes data(SLOT_SIZE);
  struct Case {
    uint32_t first;
    uint32_t count;
  };
  // One slot past the end, no slots, a range running over the end, and a count whose 32-bit sum
  // with the first slot wraps to 0 and would pass a plain comparison.
  for (Case c : {Case{16, 1}, Case{0, 0}, Case{15, 2}, Case{1, 0xFFFFFFFF}}) {
    uint32_t written = 9;
    Output output = capture([&] {
      EXPECT_EQ(
          orvane_writeflash_slots(data.data(), c.first, c.count, &written), -1);
    });
    EXPECT_EQ(output.err, "orvane_writeflash_slots: bad slots\n");
    EXPECT_EQ(written, 0u);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(LongOperationTest, MemoryTransfersStopBetweenChunks) {
  Bytes data = random_bytes(4096, 7);
  // Each 32-byte chunk adds 7.8 thousandths of 4096 bytes, so each one is reported and the stop
  // falls at exactly 1024 bytes.
  stop_when = [](const Report &r) { return r.done >= 1024; };
  EXPECT_EQ(writeMemory(data.data(), 4096, 0x2000), OP_STOPPED);
  // The sequence is closed, and what went out is in memory.
  EXPECT_EQ(opcode_count(CMD_MEM_WRITE_END), 1u);
  EXPECT_EQ(board().memory(0x2000, 1024),
            Bytes(data.begin(), data.begin() + 1024));
  EXPECT_FALSE(board().reply_pending());

  // Only the request is withdrawn. stop_when still holds from 1024 bytes on, so the read is
  // stopped in its turn, after 32 chunks.
  orvane_clear_stop();
  Bytes back(4096);
  EXPECT_EQ(readMemory(back.data(), 4096, 0x2000), OP_STOPPED);
  EXPECT_EQ(opcode_count(CMD_MEM_READ), 1024u / BLOCK_SIZE);
  EXPECT_FALSE(board().reply_pending());
}

TEST_F(LongOperationTest, AWaitEndsOnAStopRequest) {
  OrvaneBoardMatch absent;
  ASSERT_EQ(orvane_parse_device("1:99", &absent), 0);
  // The request stands before the wait begins, so the wait must notice it without any device
  // arriving.
  orvane_request_stop();
  EXPECT_EQ(orvane_usb_wait(&absent, -1, nullptr, nullptr), WAIT_STOPPED);
}

} // namespace
} // namespace flashtests

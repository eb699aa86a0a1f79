// The flash writer against the emulated board: requests sent, messages,
// progress, failures, and what the flash holds afterwards.
#include <algorithm>

#include "flash_fixture.h"

namespace flashtests {
namespace {

// A sector is 64 KiB, so 64 * kKiB is the smallest region the writer accepts, and 96 * kKiB fails
// because it is one and a half sectors.
constexpr uint32_t kKiB = 1024;
constexpr uint8_t kErased = 0xFF;

// Starts each test on a flash full of non-trivial data and keeps a copy of it. A test can then
// tell bytes the writer changed from bytes it had to leave alone, inside the region and outside
// it.
class WriterTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    // The fill has to come before the copy is taken, and both after the base class has set the
    // board up. The loops that call restart() still compare with this one copy, so they rely on
    // restart() bringing the same contents back.
    fill_flash(7);
    before_ = board().flash();
  }

  // The flash as it was before the test, with `region` replaced by `image`.
  Bytes flash_with(uint32_t address, const Bytes &image) const {
    // Works on a copy, so before_ stays good for the next case. std::copy checks nothing: address
    // + image.size() must not exceed the flash size.
    Bytes expected = before_;
    std::copy(image.begin(), image.end(), expected.begin() + address);
    return expected;
  }

  Bytes before_;
};

// Takes a sector number, not a byte address: slot 1 starts at 0x100000, so its erases are
// erase_requests(16, 16), sectors 16 to 31.
std::vector<Request> erase_requests(uint32_t first, uint32_t count) {
  std::vector<Request> requests;
  for (uint32_t i = 0; i < count; ++i)
    requests.push_back(erase_request(first + i));
  return requests;
}

// The two vectors must be different objects, because inserting a vector's own range into itself is
// undefined.
template <typename T>
void append(std::vector<T> &to, const std::vector<T> &from) {
  to.insert(to.end(), from.begin(), from.end());
}

// ---------------------------------------------------------------------------
// Regions of erased data: the message, one erase per sector, then nothing
// but address commands, 512 bytes apart.

struct RegionCase {
  const char *message;
  uint32_t address;
  uint32_t size;
  // Selects the entry point under test. Slot passes address / SLOT_SIZE, so the address must be a
  // multiple of the slot size; All passes no address, so its row must have address 0 and the full
  // flash size.
  enum { Plain, Slot, All } via;
};

// The message gives sector numbers, not addresses: 0xFF0000 / 0x10000 is 0x00ff. One sector gets
// the singular form, more get a range whose end is inclusive.
const RegionCase kRegionCases[] = {
    {"Erasing Sector 0x0000...\n", 0, 64 * kKiB, RegionCase::Plain},
    {"Erasing Sector 0x00ff...\n", 0xFF0000, 64 * kKiB, RegionCase::Plain},
    {"Erasing Sectors 0x0010-0x001f...\n", 0x100000, SLOT_SIZE,
     RegionCase::Slot},
    {"Erasing Sectors 0x0000-0x00ff...\n", 0, FLASH_SIZE, RegionCase::All},
};

TEST_F(WriterTest, ErasedImageSendsOnlyErasesAndAddresses) {
  for (const RegionCase &c : kRegionCases) {
    SCOPED_TRACE(c.message);
    restart();
    // The texts on standard output appear at this verbosity; the tests below that leave it alone
    // expect an empty output even for a write that has begun.
    lib_verbosity = 1;
    Bytes image(c.size, kErased);
    uint64_t addresses_before = board().counters().address_commands;
    int result = 0;
    Output output = capture([&] {
      switch (c.via) {
      case RegionCase::Plain:
        result = orvane_writeflash(image.data(), c.size, c.address);
        break;
      case RegionCase::Slot:
        result = orvane_writeflash_slot(image.data(), c.address / SLOT_SIZE);
        break;
      case RegionCase::All:
        result = orvane_writeflash_all(image.data());
        break;
      }
    });
    EXPECT_EQ(result, 0);
    char flashing[64];
    // The line comes to 47 characters and the terminator, so it fits the 64 bytes.
    std::snprintf(flashing, sizeof flashing,
                  "Flashing data (addr:%08x size:%08x)...\n", c.address,
                  c.size);
    EXPECT_EQ(output.out, std::string(c.message) + "Erasing complete\n" +
                              flashing + "Flashing complete\n");
    EXPECT_EQ(output.err, "");

    uint32_t sectors = c.size / SECTOR_SIZE;
    std::vector<Request> expected{
        address_request(CMD_SET_WRITE_ADDR, c.address)};
    append(expected, erase_requests(c.address / SECTOR_SIZE, sectors));
    // The bound is inclusive because the final skip also sends its address, the one just past the
    // region. For a single sector that makes 128 commands, at 0x200, 0x400 and so on up to
    // 0x10000; for the whole flash the last one is FLASH_SIZE itself.
    for (uint32_t done = MAX_RUN; done <= c.size; done += MAX_RUN)
      expected.push_back(address_request(CMD_SET_WRITE_ADDR, c.address + done));
    EXPECT_TRUE(same_requests(sent(), expected));
    // One start address and 65536 / 512 = 128 skips per sector: 129 for one sector, 32769 for the
    // whole flash. Counting on the board checks the same thing as the request list, from the other
    // end of the link.
    EXPECT_EQ(board().counters().address_commands - addresses_before,
              1 + 128 * sectors);
    EXPECT_EQ(board().counters().blocks_written, 0u);
    EXPECT_TRUE(board().flash() == flash_with(c.address, image));
    // One 1 ms pause per erase and nothing else to wait for.
    EXPECT_EQ(emu::virtual_ms(), sectors);
  }
}

TEST_F(WriterTest, ErasedImageProgressesIn512ByteSteps) {
  // With a scale of 1024 each 512-byte skip in a sector is exactly 8 parts (512 * 1024 / 65536),
  // so no step is lost to rounding and the expected list can be written as a formula.
  progress_set_callback(1024, record_progress);
  Bytes image(SECTOR_SIZE, kErased);
  ASSERT_EQ(orvane_writeflash(image.data(), SECTOR_SIZE, 0), 0);
  // One sector: the erase phase passes on only its reset.
  std::vector<ProgressCall> expected{{0, 0}, {0, 0}};
  // The second {0, 0} above is the reset of the write phase. The last pair is {1024, 65536}: full
  // scale at the end of the sector.
  for (uint32_t k = 1; k <= 128; ++k)
    expected.push_back({k * 8, k * 512});
  EXPECT_EQ(progress_calls(), expected);
}

// A slot is 32768 blocks, and the expected list has one address command for them all. The flash
// comparison therefore also shows that the board moves its write address on after each block.
TEST_F(WriterTest, SlotOfDataReportsBothPhases) {
  Bytes image = random_bytes(SLOT_SIZE, 11);
  ASSERT_EQ(orvane_writeflash_slot(image.data(), 1), 0);

  std::vector<Request> expected{address_request(CMD_SET_WRITE_ADDR, SLOT_SIZE)};
  append(expected, erase_requests(16, 16));
  for (uint32_t at = 0; at < SLOT_SIZE; at += BLOCK_SIZE)
    expected.push_back(write_request(image.data() + at));
  EXPECT_TRUE(same_requests(sent(), expected));
  EXPECT_TRUE(board().flash() == flash_with(SLOT_SIZE, image));

  // Erase phase: (i, 16) after sector i, so it never reaches the scale.
  const std::vector<ProgressCall> erase_phase{
      {0, 0},    {62, 1},   {125, 2},  {187, 3},  {250, 4},  {312, 5},
      {375, 6},  {437, 7},  {500, 8},  {562, 9},  {625, 10}, {687, 11},
      {750, 12}, {812, 13}, {875, 14}, {937, 15}, {0, 0}};
  // Erase fractions are rounded down: one sector of 16 is 62.5 thousandths and gives 62. The
  // closing {0, 0} of the list above already belongs to the write phase.
  const auto &calls = progress_calls();
  // Must stop the test on failure, since the slice below would otherwise run past the end of a
  // short list.
  ASSERT_GT(calls.size(), erase_phase.size());
  EXPECT_EQ(std::vector<ProgressCall>(calls.begin(),
                                      calls.begin() + erase_phase.size()),
            erase_phase);
  // Write phase: every step of 1/1000 reported once, at a block's end.
  ASSERT_EQ(calls.size(), erase_phase.size() + 1000);
  // A thousandth of a slot is about 1048.6 bytes, far more than a block, so no fraction can be
  // jumped over. The first report comes at 1056: 1024 * 1000 / 1048576 still rounds down to 0,
  // 1056 gives 1.
  for (std::size_t i = erase_phase.size(); i < calls.size(); ++i) {
    uint32_t fraction = static_cast<uint32_t>(i - erase_phase.size() + 1);
    EXPECT_EQ(calls[i].fraction, fraction);
    EXPECT_EQ(calls[i].position % BLOCK_SIZE, 0u);
    EXPECT_EQ(uint64_t(calls[i].position) * 1000 / SLOT_SIZE, fraction);
  }
  EXPECT_EQ(calls.back(), (ProgressCall{1000, SLOT_SIZE}));
}

TEST_F(WriterTest, PendingResetGoesFirstWithItsPause) {
  // The reset is not sent here but left for the next write to send, ahead of its start address.
  // Its pause is 400 ms, and the single erase adds 1 ms.
  make_reset_pending();
  Bytes image(SECTOR_SIZE, kErased);
  ASSERT_EQ(orvane_writeflash(image.data(), SECTOR_SIZE, 0x20000), 0);
  std::vector<Request> requests = sent();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], request(CMD_FPGA_RESET));
  EXPECT_EQ(requests[1], address_request(CMD_SET_WRITE_ADDR, 0x20000));
  EXPECT_EQ(requests[2], erase_request(2));
  EXPECT_EQ(emu::virtual_ms(), 400u + 1u);

  // Taken: the next write goes without it.
  mark();
  // mark() makes sent() start again from here but leaves the clock running, so the total below is
  // 400 + 1 + 1 ms.
  ASSERT_EQ(orvane_writeflash(image.data(), SECTOR_SIZE, 0x20000), 0);
  // at() throws when nothing was sent, where an index would read outside the vector.
  EXPECT_EQ(sent().at(0), address_request(CMD_SET_WRITE_ADDR, 0x20000));
  EXPECT_EQ(emu::virtual_ms(), 400u + 2u);
}

// ---------------------------------------------------------------------------
// Refused calls send nothing and leave the flash and the meter alone.

struct RefusalCase {
  const char *what;
  // Receives the shared image. The two rows about missing data ignore it and pass a null pointer
  // instead.
  std::function<int(const uint8_t *)> call;
  const char *message;
};

const char *const kBadAddress = "orvane_writeflash: bad address\n";
const char *const kBadLength = "orvane_writeflash: bad length\n";

// The rows with two faults fix the order of the checks: the address is judged before the length. A
// good address with a region that runs over the end, 0xFF0000 + 0x20000, counts as a bad length.
// The wrapping rows would look valid in 32 bits: 0xFFFF0000 + 0x20000 becomes 0x10000, and slot
// 0x1001 times 0x100000 becomes 0x100000. Slot calls report under the name orvane_writeflash too.
const RefusalCase kRefusals[] = {
    {"address inside a sector",
     [](const uint8_t *d) { return orvane_writeflash(d, 0x10000, 0x8000); },
     kBadAddress},
    {"address and size both bad",
     [](const uint8_t *d) { return orvane_writeflash(d, 0, 0x8000); },
     kBadAddress},
    {"address and 96 KiB both bad",
     [](const uint8_t *d) { return orvane_writeflash(d, 96 * kKiB, 0x8000); },
     kBadAddress},
    {"size 0", [](const uint8_t *d) { return orvane_writeflash(d, 0, 0); },
     kBadLength},
    {"size 96 KiB",
     [](const uint8_t *d) { return orvane_writeflash(d, 96 * kKiB, 0); },
     kBadLength},
    {"size 32 bytes",
     [](const uint8_t *d) { return orvane_writeflash(d, 32, 0x10000); },
     kBadLength},
    {"region past the end of the flash",
     [](const uint8_t *d) { return orvane_writeflash(d, 0x20000, 0xFF0000); },
     kBadLength},
    {"address at the end of the flash",
     [](const uint8_t *d) { return orvane_writeflash(d, 0x10000, FLASH_SIZE); },
     kBadAddress},
    {"region that wraps round 32 bits",
     [](const uint8_t *d) { return orvane_writeflash(d, 0x20000, 0xFFFF0000); },
     kBadAddress},
    {"size above the flash",
     [](const uint8_t *d) { return orvane_writeflash(d, 0xFFFF0000, 0); },
     kBadLength},
    {"slot 16", [](const uint8_t *d) { return orvane_writeflash_slot(d, 16); },
     kBadAddress},
    {"slot whose address wraps to slot 1",
     [](const uint8_t *d) { return orvane_writeflash_slot(d, 0x1001); },
     kBadAddress},
    {"no data",
     [](const uint8_t *) { return orvane_writeflash(nullptr, 0x10000, 0); },
     "Runlength Encoder ERROR"},
    {"no data for a slot",
     [](const uint8_t *) { return orvane_writeflash_slot(nullptr, 2); },
     "Runlength Encoder ERROR"},
};

TEST_F(WriterTest, RefusedBeforeAnythingIsSent) {
  Bytes image = random_bytes(2 * SLOT_SIZE, 3);
  // There is no restart between the rows: a refused call must leave no trace, so requests,
  // progress and flash are still those of an untouched board when the next row runs.
  for (const RefusalCase &c : kRefusals) {
    SCOPED_TRACE(c.what);
    int result = 0;
    Output output = capture([&] { result = c.call(image.data()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.err, c.message);
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(progress_calls().empty());
    EXPECT_TRUE(board().flash() == before_);
  }
}

// ---------------------------------------------------------------------------
// Run-length skipping of erased bytes, one sector at 0x30000. The image
// starts with the segments; the rest of the sector is erased.

struct Segment {
  // Segments are laid end to end from offset 0, so their lengths must add up to no more than a
  // sector.
  uint32_t length;
  uint8_t value;
};

// A write-phase step: a block of the image at `offset`, or a skip that sets
// the write address to region + `offset`.
struct Step {
  bool skip;
  uint32_t offset;
};

Step block_at(uint32_t offset) { return {false, offset}; }
Step skip_to(uint32_t offset) { return {true, offset}; }

// The range is half open and `from` must be a block boundary: blocks(576, 608) is one block,
// blocks(5024, 5088) is two.
std::vector<Step> blocks(uint32_t from, uint32_t to) {
  std::vector<Step> steps;
  for (uint32_t at = from; at < to; at += BLOCK_SIZE)
    steps.push_back(block_at(at));
  return steps;
}

// Erased bytes from `from` to `to`, both at block boundaries: skips of at
// most 512 bytes.
std::vector<Step> skips(uint32_t from, uint32_t to) {
  std::vector<Step> steps;
  while (from < to) {
    // Only the last skip may be shorter. From 64 to the end of a sector there are 127 skips of 512
    // and one of 448.
    from += std::min<uint32_t>(MAX_RUN, to - from);
    steps.push_back(skip_to(from));
  }
  return steps;
}

// Lets a case mix generated ranges with single steps: an inner {skip_to(32)} is a list of one
// step.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto &part : parts)
    append(steps, part);
  return steps;
}

struct RunCase {
  const char *what;
  std::vector<Segment> segments;
  std::vector<Step> steps;
};

// A run is measured from the current block boundary, up to 512 bytes. It is skipped only if longer
// than 32, and then rounded down to whole blocks. With 600 erased bytes the first skip is 512; of
// the 88 left, 64 are skipped, and the last 24 share a block with the data. A run of any other
// value gets no such treatment.
TEST_F(WriterTest, SkipsRunsOfErasedBytes) {
  const uint32_t region = 0x30000;
  const RunCase cases[] = {
      {"32 erased bytes are written",
       {{32, 0xFF}, {32, 0x00}},
       join({blocks(0, 64), skips(64, SECTOR_SIZE)})},
      {"33 erased bytes skip 32, the 33rd goes with the data",
       {{33, 0xFF}, {31, 0x00}},
       join({{skip_to(32)}, blocks(32, 64), skips(64, SECTOR_SIZE)})},
      {"600 erased bytes: 512, 64, then a block of 24 erased and 8 data",
       {{600, 0xFF}, {8, 0x12}},
       join({{skip_to(512), skip_to(576)},
             blocks(576, 608),
             skips(608, SECTOR_SIZE)})},
      {"512 erased bytes: one skip",
       {{512, 0xFF}, {32, 0x33}},
       join({{skip_to(512)}, blocks(512, 544), skips(544, SECTOR_SIZE)})},
      {"long run of 0x00 written block by block",
       {{1024, 0x00}},
       join({blocks(0, 1024), skips(1024, SECTOR_SIZE)})},
      {"long run of 0xFE written block by block",
       {{96, 0xFE}},
       join({blocks(0, 96), skips(96, SECTOR_SIZE)})},
      {"erased run after data, its tail in a block",
       {{64, 0xA5}, {100, 0xFF}, {28, 0x01}},
       join({blocks(0, 64),
             {skip_to(160)},
             blocks(160, 192),
             skips(192, SECTOR_SIZE)})},
      {"runs are measured from block boundaries only",
       {{16, 0x00}, {80, 0xFF}, {32, 0x00}},
       join({blocks(0, 32),
             {skip_to(96)},
             blocks(96, 128),
             skips(128, SECTOR_SIZE)})},
      {"data in the last block",
       {{SECTOR_SIZE - 32, 0xFF}, {32, 0x00}},
       join({skips(0, SECTOR_SIZE - 32),
             blocks(SECTOR_SIZE - 32, SECTOR_SIZE)})},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Bytes image(SECTOR_SIZE, kErased);
    uint32_t at = 0;
    for (const Segment &s : c.segments) {
      std::fill_n(image.begin() + at, s.length, s.value);
      at += s.length;
    }
    ASSERT_EQ(orvane_writeflash(image.data(), SECTOR_SIZE, region), 0);

    // The start address is the region's own even when the image opens with erased bytes; the skip
    // over them follows after the erase. orvane_restoreflash differs here.
    std::vector<Request> expected{address_request(CMD_SET_WRITE_ADDR, region),
                                  erase_request(region / SECTOR_SIZE)};
    for (const Step &step : c.steps)
      expected.push_back(
          step.skip ? address_request(CMD_SET_WRITE_ADDR, region + step.offset)
                    : write_request(image.data() + step.offset));
    EXPECT_TRUE(same_requests(sent(), expected));
    EXPECT_TRUE(board().flash() == flash_with(region, image));
    ASSERT_FALSE(progress_calls().empty());
    // Most cases end in a skip, so this also shows that skipped bytes count as progress.
    EXPECT_EQ(progress_calls().back(), (ProgressCall{1000, SECTOR_SIZE}));
  }
}

// ---------------------------------------------------------------------------
// A backup written back: each run of erased blocks, however long, passed
// over with one address command, none after the last block, and the
// address before the erase already past a leading run. One sector at
// 0x30000, the image starting with the segments.

struct RestoreCase {
  const char *what;
  std::vector<Segment> segments;
  // Where the address before the erase points; none when nothing is
  // written.
  std::vector<uint32_t> start;
  // Ends at the last block with data. The erased rest of the sector costs no request, unlike in
  // the steps of RunCase.
  std::vector<Step> steps;
};

// The unit here is the wholly erased block, with no 512-byte limit and no minimum run: a single
// erased block is passed over, where orvane_writeflash writes it.
TEST_F(WriterTest, RestorePassesEachErasedRunWithOneAddress) {
  const uint32_t region = 0x30000;
  // Offsets are the run's end rounded down to a block. 600 gives 18 * 32 = 576. The long run ends
  // at 32 + 5000 = 5032 and gives 5024; the data after it ends at 5072, so its last block reaches
  // 5088.
  const RestoreCase cases[] = {
      {"a leading run goes with the address before the erase",
       {{600, 0xFF}, {8, 0x12}},
       {576},
       blocks(576, 608)},
      {"a single erased block between data",
       {{32, 0x00}, {32, 0xFF}, {32, 0x00}},
       {0},
       join({blocks(0, 32), {skip_to(64)}, blocks(64, 96)})},
      {"a run far longer than 512 bytes",
       {{32, 0x01}, {5000, 0xFF}, {40, 0x02}},
       {0},
       join({blocks(0, 32), {skip_to(5024)}, blocks(5024, 5088)})},
      {"blocks only partly erased are written",
       {{16, 0x00}, {80, 0xFF}, {32, 0x00}},
       {0},
       join({blocks(0, 32), {skip_to(96)}, blocks(96, 128)})},
      {"data in the last block",
       {{SECTOR_SIZE - 32, 0xFF}, {32, 0x00}},
       {SECTOR_SIZE - 32},
       blocks(SECTOR_SIZE - 32, SECTOR_SIZE)},
      {"all erased: the erase alone", {}, {}, {}},
  };
  for (const RestoreCase &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Bytes image(SECTOR_SIZE, kErased);
    uint32_t at = 0;
    for (const Segment &s : c.segments) {
      std::fill_n(image.begin() + at, s.length, s.value);
      at += s.length;
    }
    ASSERT_EQ(orvane_restoreflash(image.data(), SECTOR_SIZE, region), 0);

    std::vector<Request> expected;
    for (uint32_t start : c.start)
      expected.push_back(address_request(CMD_SET_WRITE_ADDR, region + start));
    // The erase stands between the start address and the first block, and is sent even when there
    // is nothing to write.
    expected.push_back(erase_request(region / SECTOR_SIZE));
    for (const Step &step : c.steps)
      expected.push_back(
          step.skip ? address_request(CMD_SET_WRITE_ADDR, region + step.offset)
                    : write_request(image.data() + step.offset));
    EXPECT_TRUE(same_requests(sent(), expected));
    EXPECT_TRUE(board().flash() == flash_with(region, image));
    ASSERT_FALSE(progress_calls().empty());
    // Must reach the full scale although the erased tail, or the whole sector in the last case,
    // leads to no request.
    EXPECT_EQ(progress_calls().back(), (ProgressCall{1000, SECTOR_SIZE}));
  }
}

// Whole flashes written back, by slots (as orvane restore --all and the
// Python module do) and in one piece (as the page does), over a flash that
// held other data: afterwards the flash is the image, byte for byte, with
// one address command for each stretch of blocks to write.

struct Span {
  // Half open: `to` is the first byte after the span, which lets FLASH_SIZE stand for the end of
  // the flash.
  uint32_t from;
  uint32_t to;
};

struct GoldenCase {
  const char *what;
  // Random data here, on an erased flash; then erased bytes here.
  std::vector<Span> data;
  std::vector<Span> erased;
};

// Stretches of blocks that are not wholly erased, each ending at a slot's
// end when `by_slots`; and the number of such blocks.
std::pair<uint64_t, uint64_t> stretches_and_blocks(const Bytes &image,
                                                   bool by_slots) {
  // Works out the expected counts from the image alone. Its size must be a multiple of BLOCK_SIZE,
  // or the last all_of would read past the end.
  uint64_t stretches = 0;
  uint64_t blocks = 0;
  bool in_stretch = false;
  for (uint32_t at = 0; at < image.size(); at += BLOCK_SIZE) {
    // Each slot is a write of its own and needs its own start address. An image without erased
    // blocks is therefore 1 stretch in one piece but 16 by slots, with the same 524288 blocks
    // either way.
    if (by_slots && at % SLOT_SIZE == 0)
      in_stretch = false;
    bool erased =
        std::all_of(image.begin() + at, image.begin() + at + BLOCK_SIZE,
                    [](uint8_t byte) { return byte == kErased; });
    if (!erased) {
      ++blocks;
      if (!in_stretch)
        ++stretches;
    }
    in_stretch = !erased;
  }
  return {stretches, blocks};
}

TEST_F(WriterTest, WholeFlashRestoreGivesBackTheImage) {
  // Many edges fall inside a block on purpose of the count: the run 0x2103E8 to 0x211770 covers
  // whole blocks only from 0x210400 to 0x211760, and the partly erased blocks at both ends are
  // written.
  const GoldenCase cases[] = {
      {"no erased run", {{0, FLASH_SIZE}}, {}},
      {"erased runs at sector starts",
       {{0x120000, 0x140000}},
       {{0x120000, 0x121000}, {0x130000, 0x132345}}},
      {"an erased run inside a sector",
       {{0x210000, 0x220000}},
       {{0x2103E8, 0x211770}}},
      {"an erased run over several sectors",
       {{0x30000, 0x60000}},
       {{0x3F000, 0x52345}}},
      {"erased runs over slot boundaries",
       {{0x2F0000, 0x320000}, {0x500000, 0x500100}, {0x9FFF00, 0xA00000}},
       {{0x2FF000, 0x301000}}},
      {"an erased run at the end of the flash",
       {{0xFF0000, FLASH_SIZE}},
       {{0xFFEFF0, FLASH_SIZE}}},
      {"all erased", {}, {}},
  };
  for (const GoldenCase &c : cases) {
    Bytes image(FLASH_SIZE, kErased);
    for (const Span &span : c.data) {
      // The span's start doubles as the seed, so spans at different places are filled from
      // different seeds.
      Bytes data = random_bytes(span.to - span.from, span.from);
      std::copy(data.begin(), data.end(), image.begin() + span.from);
    }
    for (const Span &span : c.erased)
      std::fill(image.begin() + span.from, image.begin() + span.to, kErased);
    for (bool by_slots : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_slots ? ", by slots" : ""));
      // Puts the old data back, so the second way of writing does not find the image already in
      // the flash.
      restart();
      // A copy, because the board goes on counting; a reference, as used after the write, would
      // make both sides the same.
      const emu::Counters before = board().counters();
      int result = by_slots ? orvane_writeflash_slots(image.data(), 0,
                                                      SLOT_COUNT, nullptr)
                            : orvane_restoreflash(image.data(), FLASH_SIZE, 0);
      ASSERT_EQ(result, 0);
      EXPECT_TRUE(board().flash() == image);
      const emu::Counters &after = board().counters();
      const auto expected = stretches_and_blocks(image, by_slots);
      EXPECT_EQ(after.address_commands - before.address_commands,
                expected.first);
      EXPECT_EQ(after.blocks_written - before.blocks_written, expected.second);
      // All 256 sectors are erased both ways, also for the image that has no block to write.
      EXPECT_EQ(after.erases - before.erases, FLASH_SIZE / SECTOR_SIZE);
    }
  }
}

// Failures in a four-sector write at 0x40000 (sectors 4 to 7). The image is
// data but for an erased stretch at 64..575.

struct FailureCase {
  const char *what;
  // Runs after restart() and any pending reset, just before the write. In fail(), the number picks
  // the nth command of that kind; true hits its reply, false its sending.
  std::function<void(WriterTest &)> inject;
  bool reset_pending;
  std::string err;
  // Requests sent: the start address, `erases` erase requests, then the
  // write steps.
  bool start_address;
  // Counts requests that went out, including the one that failed. `erased` below can be lower: a
  // refused third erase makes 3 requests but 2 erased sectors.
  uint32_t erases;
  std::vector<Step> steps;
  // Each answered erase takes 1 ms. Waiting in vain adds 2200 ms for an erase reply and 500 ms for
  // a block's reply.
  uint64_t clock_ms;
  // Afterwards: sectors erased from the first, and image bytes written.
  uint32_t erased;
  // Counted from the region's start, skipped bytes included. A block whose reply is lost has still
  // been written: the third one, at 576, makes it 608.
  uint32_t written;
};

TEST_F(WriterTest, StopsAtTheFirstFailure) {
  const uint32_t region = 0x40000;
  const uint32_t size = 4 * SECTOR_SIZE;
  const std::string write_io_error = usb_error_line(
      "orvane_writedata", -1, "LIBUSB_ERROR_IO - Input/output error");
  const FailureCase cases[] = {
      {"erase refused for the third sector",
       [](WriterTest &t) { t.board().config().failing_erase_sectors = {6}; },
       false,
       "",
       true,
       3,
       {},
       3,
       2,
       0},
      {"no erase reply for the second sector",
       [](WriterTest &t) { t.fail(CMD_ERASE_SECTOR, 2, true); },
       false,
       read_timeout_line(),
       true,
       2,
       {},
       1 + 1 + 2200,
       2,
       0},
      {"erase reply lost to a pipe error",
       [](WriterTest &t) {
         // Only the reply is lost, so the sector counts as erased, but the writer must not go on
         // to the next one.
         t.fail(CMD_ERASE_SECTOR, 1, true, emu::FaultKind::Error,
                emu::kErrorPipe);
       },
       false,
       usb_error_line("orvane_readdata", -9, "LIBUSB_ERROR_PIPE - Pipe error"),
       true,
       1,
       {},
       1,
       1,
       0},
      {"no reply to the third block",
       [](WriterTest &t) { t.fail(CMD_WRITE_BLOCK, 3, true); }, false,
       read_timeout_line() + "Usb ERROR\n", true, 4,
       join({blocks(0, 64), {skip_to(576)}, blocks(576, 608)}), 4 + 500, 4,
       608},
      {"start address not sent",
       [](WriterTest &t) {
         // The first address command is the start address, sent before the erases, so the old
         // contents survive in full.
         t.fail(CMD_SET_WRITE_ADDR, 1, false, emu::FaultKind::Error);
       },
       false,
       write_io_error,
       false,
       0,
       {},
       0,
       0,
       0},
      {"skip address not sent",
       [](WriterTest &t) {
         // The second address command is the skip from 64 to 576, which follows the four erases
         // and the first two blocks.
         t.fail(CMD_SET_WRITE_ADDR, 2, false, emu::FaultKind::Error);
       },
       false, write_io_error, true, 4, blocks(0, 64), 4, 4, 64},
      {"FPGA reset not sent",
       [](WriterTest &t) {
         // The reset leads the write, so its failure leaves the flash untouched, and the clock at
         // 0 shows that the 400 ms pause was not begun.
         t.fail(CMD_FPGA_RESET, 1, false, emu::FaultKind::Error);
       },
       true,
       write_io_error,
       false,
       0,
       {},
       0,
       0,
       0},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Bytes image = random_bytes(size, 5);
    // Exactly 512 bytes from a block boundary, so the stretch becomes one skip and gives the cases
    // an address command in the middle of the data.
    std::fill_n(image.begin() + 64, 512, kErased);
    if (c.reset_pending)
      make_reset_pending();
    c.inject(*this);
    int result = 0;
    Output output = capture(
        [&] { result = orvane_writeflash(image.data(), size, region); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_handles(output.err), c.err);
    EXPECT_EQ(output.out, "");

    std::vector<Request> expected;
    if (c.start_address)
      expected.push_back(address_request(CMD_SET_WRITE_ADDR, region));
    append(expected, erase_requests(region / SECTOR_SIZE, c.erases));
    for (const Step &step : c.steps)
      expected.push_back(
          step.skip ? address_request(CMD_SET_WRITE_ADDR, region + step.offset)
                    : write_request(image.data() + step.offset));
    EXPECT_TRUE(same_requests(sent(), expected));
    EXPECT_EQ(emu::virtual_ms(), c.clock_ms);

    Bytes flash = before_;
    // Erase first, then copy, as on the board. Copying straight through the stretch at 64 is right
    // because the image holds erased bytes there, the same as a skipped part of an erased sector.
    std::fill_n(flash.begin() + region, c.erased * SECTOR_SIZE, kErased);
    std::copy_n(image.begin(), c.written, flash.begin() + region);
    EXPECT_TRUE(board().flash() == flash);
  }
}

} // namespace
} // namespace flashtests

// The core image: its layout as build_core_image lays it out, the
// big-endian helpers, and reading a slot's record back from the board.
#include "flash_fixture.h"

#include <algorithm>
#include <cstring>

namespace flashtests {
namespace {

// Mirrors a byte so that bit n lands on bit 7 - n: 0x12 has bits 4 and 1 set, which become bits 3
// and 6, or 0x48. It gives the tests their expected value apart from build_core_image.
uint8_t reversed(uint8_t value) {
  uint8_t result = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (value & (1u << bit))
      result = static_cast<uint8_t>(result | 1u << (7 - bit));
  return result;
}

// Fills in just what the caller of build_core_image supplies: the two lengths and the name. The
// other fields hold 0xCC, so one that the builder fails to set cannot pass for a correct value.
CoreInfo info_for(uint32_t core_length, uint32_t rom_length, const char *name) {
  CoreInfo info;
  std::memset(&info, 0xCC, sizeof info); // build_core_image sets the rest
  info.core_length = core_length;
  info.rom_length = rom_length;
  std::memset(info.name, 0, sizeof info.name);
  // A name of 64 characters fills the field and leaves no terminator, which RoundTrips uses. The
  // field must therefore be compared by its length and not as a C string.
  std::strncpy(info.name, name, sizeof info.name);
  return info;
}

TEST(CoreImageLayout, BitstreamOf0x100AndRomOf0x200) {
  Bytes bitstream(0x100);
  for (int i = 0; i < 0x100; ++i)
    bitstream[i] = static_cast<uint8_t>(i);
  CoreInfo info = info_for(0x100, 0x200, "menu core");
  // Bytes after the terminator go out as they are.
  info.name[40] = 'x';
  info.name[63] = 0x7F;
  // The filler marks what the builder does not touch. The buffer reaches past the ROM's end at
  // 0x163 + 0x200 = 0x363, so a stray write into the ROM's place would show.
  Bytes image(0x400, 0xEE);

  // 3 prefix bytes, 0x100 bitstream bytes and a record of 96 give 0x163. The ROM length does not
  // count; the result is where the ROM has to start.
  EXPECT_EQ(build_core_image(image.data(), bitstream.data(), &info), 0x163u);

  // The prefix holds that same total in three bytes, highest first.
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{0x00, 0x01, 0x63}));
  for (int i = 0; i < 0x100; ++i)
    ASSERT_EQ(image[3 + i], reversed(static_cast<uint8_t>(i))) << "byte " << i;

  // The record by hand: magic, version, core length and offset, ROM length and offset take 24
  // bytes, the name 64, and the record's own length and offset the last 8. Numbers are big-endian.
  // The closing pair lets a reader find the record from its end.
  const uint8_t head[24] = {'o', 'r', 'v', 'k', 0, 0, 0, 1, 0, 0, 1, 0,
                            0,   0,   0,   3,   0, 0, 2, 0, 0, 0, 1, 0x63};
  const uint8_t tail[8] = {0, 0, 0, 0x60, 0, 0, 1, 0x03};
  Bytes record(96);
  std::copy(head, head + 24, record.begin());
  std::copy(info.name, info.name + 64, record.begin() + 24);
  std::copy(tail, tail + 8, record.begin() + 88);
  EXPECT_EQ(Bytes(image.begin() + 0x103, image.begin() + 0x163), record);
  // The ROM's place is left to the caller.
  EXPECT_EQ(Bytes(image.begin() + 0x163, image.end()),
            Bytes(0x400 - 0x163, 0xEE));

  // The builder also completes the caller's struct with the values it wrote, so a caller can take
  // rom_offset from it to place the ROM.
  EXPECT_EQ(std::memcmp(info.magic, "orvk", 4), 0);
  EXPECT_EQ(info.version, 1u);
  EXPECT_EQ(info.core_length, 0x100u);
  EXPECT_EQ(info.core_offset, 3u);
  EXPECT_EQ(info.rom_length, 0x200u);
  EXPECT_EQ(info.rom_offset, 0x163u);
  EXPECT_EQ(info.record_length, 96u);
  EXPECT_EQ(info.record_offset, 0x103u);
}

TEST(CoreImageLayout, BitReversalExamples) {
  // Fixed pairs, so that this check does not rest on reversed(). 0x12 and 0x06 change under
  // reversal, while 0xA5, 0x00 and 0xFF read the same both ways.
  const std::pair<uint8_t, uint8_t> examples[] = {
      {0x01, 0x80}, {0x12, 0x48}, {0x0F, 0xF0}, {0xA5, 0xA5},
      {0x00, 0x00}, {0xFF, 0xFF}, {0x80, 0x01}, {0x06, 0x60}};
  Bytes bitstream;
  for (const auto &e : examples)
    bitstream.push_back(e.first);
  CoreInfo info = info_for(static_cast<uint32_t>(bitstream.size()), 0, "");
  // Just prefix, bitstream and record: with a ROM length of 0 nothing follows them.
  Bytes image(3 + bitstream.size() + 96);
  build_core_image(image.data(), bitstream.data(), &info);
  for (std::size_t i = 0; i < bitstream.size(); ++i)
    EXPECT_EQ(image[3 + i], examples[i].second) << "byte " << i;
}

TEST(CoreImageLayout, EmptyBitstream) {
  // With no bitstream a null pointer is allowed, and the record follows the prefix directly at
  // offset 3. The total is 3 + 96 = 99, or 0x63. The ROM length of 5 goes into the record but not
  // into the total.
  CoreInfo info = info_for(0, 5, "none");
  Bytes image(99 + 5, 0xEE);
  EXPECT_EQ(build_core_image(image.data(), nullptr, &info), 99u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 7),
            (Bytes{0x00, 0x00, 0x63, 'o', 'r', 'v', 'k'}));
  EXPECT_EQ(Bytes(image.begin() + 95, image.begin() + 99),
            (Bytes{0, 0, 0, 3})); // record_offset
  EXPECT_EQ(info.record_offset, 3u);
  EXPECT_EQ(info.rom_offset, 99u);
  EXPECT_EQ(Bytes(image.begin() + 99, image.end()), Bytes(5, 0xEE));
}

TEST(CoreImageLayout, BigEndianHelpers) {
  const std::pair<Bytes, uint32_t> cases[] = {
      {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
      {{0x00, 0x00, 0x00, 0x00}, 0u},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {{0x80, 0x00, 0x00, 0x01}, 0x80000001u},
      {{0x00, 0x00, 0x01, 0x63}, 0x163u},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(get_be32(c.first.data()), c.second);
    // The number is stored one byte in, which leaves a guard byte on either side and makes the
    // address odd: the helper may neither write a fifth byte nor need alignment.
    Bytes stored(6, 0xEE);
    put_be32(stored.data() + 1, c.second);
    Bytes expected(6, 0xEE);
    std::copy(c.first.begin(), c.first.end(), expected.begin() + 1);
    EXPECT_EQ(stored, expected);
  }
}

// ---------------------------------------------------------------------------
// Reading the record back from a slot of the board's flash.

void expect_same_info(const CoreInfo &actual, const CoreInfo &expected) {
  // The magic is four characters without a terminator, so the length is given; as strings, a
  // mismatch prints readable text.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(actual.magic), 4),
            std::string(reinterpret_cast<const char *>(expected.magic), 4));
  EXPECT_EQ(actual.version, expected.version);
  EXPECT_EQ(actual.core_length, expected.core_length);
  EXPECT_EQ(actual.core_offset, expected.core_offset);
  EXPECT_EQ(actual.rom_length, expected.rom_length);
  EXPECT_EQ(actual.rom_offset, expected.rom_offset);
  // All 64 bytes count, including those after the terminator, since reading must return the name
  // field as it was stored.
  EXPECT_EQ(std::memcmp(actual.name, expected.name, 64), 0);
  EXPECT_EQ(actual.record_length, expected.record_length);
  EXPECT_EQ(actual.record_offset, expected.record_offset);
}

// Builds images, puts them into the board's flash and knows which requests reading a record takes.
// Tests change the image between make_image and place, so the board can hold records that the
// builder would never produce.
class CoreInfoTest : public BoardTest {
public:
  // An image with a random bitstream and, if asked, a random ROM behind it.
  static Bytes make_image(CoreInfo &info, bool with_rom) {
    Bytes bitstream = random_bytes(info.core_length, info.core_length);
    // Without the ROM the image ends at rom_offset even if rom_length is not 0. That is enough
    // here, because reading a record never touches the ROM.
    Bytes image(3 + info.core_length + 96);
    build_core_image(image.data(), bitstream.data(), &info);
    if (with_rom) {
      Bytes rom = random_bytes(info.rom_length, 99);
      // The image is exactly rom_offset bytes long at this point, so appending puts the ROM where
      // the record says it is.
      image.insert(image.end(), rom.begin(), rom.end());
    }
    return image;
  }

  // Writes straight into the emulated flash, without any request to the board. The image must fit
  // between the slot's start and the end of the flash, as nothing is checked here.
  void place(uint32_t slot, const Bytes &image) {
    std::copy(image.begin(), image.end(),
              board().flash().begin() + slot * SLOT_SIZE);
  }

  // The five requests of a record read, for a slot at `base`.
  static std::vector<Request> record_reads(uint32_t base, uint32_t prefix,
                                           uint32_t record_offset) {
    // The first block yields the prefix, which is also the record's end. The 8 bytes before it
    // hold record length and offset: for a prefix of 0x163 they lie at 0x15B. The record then
    // takes three blocks after one address request, as the read address moves on by itself.
    return {address_request(CMD_SET_READ_ADDR, base),
            request(CMD_READ_BLOCK),
            address_request(CMD_SET_READ_ADDR, base + prefix - 8),
            request(CMD_READ_BLOCK),
            address_request(CMD_SET_READ_ADDR, base + record_offset),
            request(CMD_READ_BLOCK),
            request(CMD_READ_BLOCK),
            request(CMD_READ_BLOCK)};
  }

  uint64_t reads() const { return board().counters().blocks_read; }
};

TEST_F(CoreInfoTest, RoundTrips) {
  struct Case {
    const char *what;
    uint32_t slot;
    uint32_t core_length;
    uint32_t rom_length;
    bool through_writer;
    const char *name;
  };
  // The rows sit on the edges that must still be accepted: a core of 42 bytes, slot 15 as the last
  // one, a prefix of 0xFFFFF from a core of 0xFFFFF - 99 bytes, and a ROM length of 0xFFFFF, whose
  // ROM is not placed.
  const Case cases[] = {
      {"0x100 and 0x200, placed", 3, 0x100, 0x200, false, "menu"},
      {"shortest core, written", 0, 42, 0, true, "short"},
      {"written to the last slot", 15, 0x1000, 0x8000, true, "last"},
      {"prefix at 0xFFFFF", 9, 0xFFFFF - 99, 0, false, "long"},
      {"ROM length 0xFFFFF", 4, 0x100, 0xFFFFF, false, "big rom"},
      {"name without terminator", 6, 0x200, 0x10, false,
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    CoreInfo info = info_for(c.core_length, c.rom_length, c.name);
    info.name[62] = 'z'; // read back, although after the terminator
    Bytes image = make_image(info, c.through_writer);
    if (c.through_writer) {
      // The writer is given a whole slot, so the image is filled up with 0xFF, the value of erased
      // flash.
      image.resize(SLOT_SIZE, 0xFF);
      ASSERT_EQ(orvane_writeflash_slot(image.data(), c.slot), 0);
    } else {
      place(c.slot, image);
    }
    // From here on sent() holds the requests of the read alone, without those of writing the slot.
    // The block counter is not set back, so its old value is kept for the difference.
    mark();
    uint64_t reads_before = reads();
    CoreInfo read;
    std::memset(&read, 0, sizeof read);
    int result = -1;
    Output output =
        capture([&] { result = orvane_readcoreinfo(c.slot, &read); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out + output.err, "");
    expect_same_info(read, info);
    EXPECT_EQ(reads() - reads_before, 5u);
    EXPECT_TRUE(
        same_requests(sent(), record_reads(c.slot * SLOT_SIZE, info.rom_offset,
                                           info.record_offset)));
  }
}

TEST_F(CoreInfoTest, JudgesEachValueAgainstItsRange) {
  // Each row spoils one value and leaves the rest valid, so the number of block reads tells where
  // the refusal came: 1 at the prefix, 2 at the trailer, 5 once the whole record was read.
  struct Case {
    const char *what;
    uint32_t core_length;
    uint32_t rom_length;
    // Changes to the image (prefix, bitstream, record) before it is placed.
    std::function<void(Bytes &, const CoreInfo &)> patch;
    int result;
    uint64_t reads;
    // The fields that reading decodes differently from what was built.
    std::function<void(CoreInfo &)> decoded;
  };
  auto none = [](Bytes &, const CoreInfo &) {};
  auto same = [](CoreInfo &) {};
  // Overwrites one big-endian number of the record in the image; at counts from the record's
  // start, so 4 is the version, 12 the core offset, 20 the ROM offset, 88 the record length and 92
  // the record offset.
  auto record = [](Bytes &image, const CoreInfo &info, uint32_t at,
                   uint32_t value) {
    put_be32(image.data() + info.record_offset + at, value);
  };
  // Most rows step just past a limit: 41 where 42 is the least, 15 where 16 is, 0x100000 where
  // 0xFFFFF is the most. A core of 41 bytes passes the first two checks, since its prefix is 140
  // and its record offset 44, and fails only on the core length itself.
  const Case cases[] = {
      {"record_length 16 is enough", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 88, 16); }, 0, 5,
       [](CoreInfo &e) { e.record_length = 16; }},
      {"erased slot", 0x100, 0,
       [](Bytes &image, const CoreInfo &) { image.assign(3, 0xFF); }, -1, 1,
       [](CoreInfo &e) { e.rom_offset = 0xFFFFFF; }},
      {"prefix 41", 0x100, 0,
       [](Bytes &image, const CoreInfo &) {
         // The image shrinks to three bytes giving 0x29 = 41. Nothing more is needed, because the
         // read ends at the prefix.
         image = {0x00, 0x00, 0x29};
       },
       -1, 1, [](CoreInfo &e) { e.rom_offset = 41; }},
      {"prefix above 0xFFFFF", 0xFFFFF - 99 + 1, 0, none, -1, 1, same},
      {"record_offset 41", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 92, 41); }, -1, 2,
       [](CoreInfo &e) { e.record_offset = 41; }},
      {"record_offset above 0xFFFFF", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 92, 0x100000); }, -1, 2,
       [](CoreInfo &e) { e.record_offset = 0x100000; }},
      {"record_length 15", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 88, 15); }, -1, 2,
       [](CoreInfo &e) { e.record_length = 15; }},
      {"core shorter than 42", 41, 0, none, -1, 5, same},
      {"ROM of 1 MiB", 0x100, 0x100000, none, -1, 5, same},
      {"version 2", 0x100, 0x20,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 4, 2); }, -1, 5,
       [](CoreInfo &e) { e.version = 2; }},
      {"other magic", 0x100, 0x20,
       [](Bytes &image, const CoreInfo &n) {
         image[n.record_offset + 3] = 'j';
       },
       -1, 5, [](CoreInfo &e) { e.magic[3] = 'j'; }},
      {"core_offset 2", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 12, 2); }, -1, 5,
       [](CoreInfo &e) { e.core_offset = 2; }},
      {"rom_offset 41 in the record", 0x100, 0,
       [&](Bytes &i, const CoreInfo &n) { record(i, n, 20, 41); }, -1, 5,
       [](CoreInfo &e) { e.rom_offset = 41; }},
  };
  const uint32_t slot = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    CoreInfo built = info_for(c.core_length, c.rom_length, "judged");
    Bytes image = make_image(built, false);
    // The patch changes the image and not the struct, so built still tells where the record lies;
    // decoded() then makes the same change in the copy that is expected.
    c.patch(image, built);
    place(slot, image);
    CoreInfo expected = built;
    c.decoded(expected);

    CoreInfo read;
    std::memset(&read, 0, sizeof read);
    int result = 0;
    Output output = capture([&] { result = orvane_readcoreinfo(slot, &read); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(reads(), c.reads);
    // Whatever was decoded up to the refusal is in place.
    if (c.reads <= 2) {
      EXPECT_EQ(read.rom_offset, expected.rom_offset);
    }
    // The trailer is decoded before it is judged, so even a refused record length or offset is
    // found in the struct.
    if (c.reads >= 2) {
      EXPECT_EQ(read.record_length, expected.record_length);
      EXPECT_EQ(read.record_offset, expected.record_offset);
    }
    if (c.reads == 5)
      expect_same_info(read, expected);
  }
}

TEST_F(CoreInfoTest, ChecksEveryTransfer) {
  struct Case {
    const char *what;
    int opcode;
    uint64_t nth;
    bool on_reply;
    const char *message; // after the transport's line
    std::size_t sent;    // requests of the record read that went out
  };
  // A block request whose reply is lost did go out and counts in sent; a lost address request does
  // not. So the second block read gives 4, but the second address, the third request in order,
  // gives 2. Only a failed first block adds a message of its own.
  const Case cases[] = {
      {"first block read", CMD_READ_BLOCK, 1, true, "Read from flash timeout\n",
       2},
      {"trailer read", CMD_READ_BLOCK, 2, true, "", 4},
      {"first record block", CMD_READ_BLOCK, 3, true, "", 6},
      {"second record block", CMD_READ_BLOCK, 4, true, "", 7},
      {"last record block", CMD_READ_BLOCK, 5, true, "", 8},
      {"trailer address", CMD_SET_READ_ADDR, 2, false, "", 2},
      {"record address", CMD_SET_READ_ADDR, 3, false, "", 4},
  };
  const uint32_t slot = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    CoreInfo built = info_for(0x300, 0x40, "checked");
    place(slot, make_image(built, false));
    // Armed after restart(), so that nth counts within this record read. A reply fails by not
    // coming in time, a request by an error when it is sent.
    fail(c.opcode, c.nth, c.on_reply,
         c.on_reply ? emu::FaultKind::Timeout : emu::FaultKind::Error);
    CoreInfo read;
    int result = 0;
    Output output = capture([&] { result = orvane_readcoreinfo(slot, &read); });
    EXPECT_EQ(result, -1);
    std::string transport =
        c.on_reply ? read_timeout_line()
                   : usb_error_line("orvane_writedata", -1,
                                    "LIBUSB_ERROR_IO - Input/output error");
    EXPECT_EQ(without_handles(output.err), transport + c.message);
    EXPECT_EQ(output.out, "");
    // Nothing follows the failed transfer.
    std::vector<Request> expected =
        record_reads(slot * SLOT_SIZE, built.rom_offset, built.record_offset);
    // The full request list is cut to the part before the failure, which checks both the order up
    // to there and that nothing was sent afterwards.
    expected.resize(c.sent);
    EXPECT_TRUE(same_requests(sent(), expected));
  }
}

TEST_F(CoreInfoTest, ResetNotSentEndsTheRead) {
  CoreInfo built = info_for(0x300, 0x40, "reset");
  place(0, make_image(built, false));
  // A pending reset goes out before the first address request of a read. When it cannot be sent,
  // the read must stop, or it would talk to a board whose core was not reset.
  make_reset_pending();
  fail(CMD_FPGA_RESET, 1, false, emu::FaultKind::Error);
  CoreInfo read;
  int result = 0;
  capture([&] { result = orvane_readcoreinfo(0, &read); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(CoreInfoTest, SlotOutsideTheFlashSendsNothing) {
  CoreInfo read;
  // 16 is the first number after the last slot. 0x1001 guards against judging the address instead
  // of the number: with a slot size of 0x100000 the product wraps in 32 bits to 0x100000, which is
  // the start of slot 1.
  for (uint32_t slot : {16u, 0x1001u}) {
    int result = 0;
    capture([&] { result = orvane_readcoreinfo(slot, &read); });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(sent().empty());
  }
}

} // namespace
} // namespace flashtests

// What the programs share: a whole slot image from a core, a ROM and a
// name, the checks that refuse inputs before any traffic, telling an erased
// slot from an invalid record, and comparing the flash with what was meant.
#include "flash_fixture.h"

#include <cstring>

#include "expected_image.h"

namespace flashtests {
namespace {

// Compares the builder with expected::image, which lays out the same core, ROM and name
// separately. The image is 3 bytes, the core, a 96-byte record and the ROM, so 99 bytes come on
// top of the core and ROM lengths.
TEST(SlotImage, MatchesAnIndependentLayout) {
  struct Case {
    uint32_t core;
    uint32_t rom;
    const char *name;
    std::string stored; // the name as the record holds it
  };
  // 70 characters do not fit the 64-byte name field: the first 63 are kept and the last byte stays
  // zero.
  const std::string long_name(70, 'n');
  // The sector case adds up to 65181 + 99 + 256 = 65536 bytes. The last case fills the slot to its
  // final byte, which leaves no tail to check.
  const Case cases[] = {
      {42, 0, "shortest", "shortest"},
      {100000, 16384, "my core", "my core"},
      // Ends exactly at a sector: not enlarged.
      {0x10000 - 99 - 0x100, 0x100, "", ""},
      {700000, 0x10000, long_name.c_str(), long_name.substr(0, 63)},
      {SLOT_SIZE - 99 - 5, 5, "full", "full"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.core);
    Bytes core = random_bytes(c.core, c.core);
    Bytes rom = random_bytes(c.rom, c.rom + 1);
    Bytes image(SLOT_SIZE, 0x11);
    uint32_t length = orvane_build_slot_image(image.data(), core.data(), c.core,
                                              rom.data(), c.rom, c.name);
    Bytes expected = expected::image(core, rom, c.stored);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(length, orvane_image_length(c.core, c.rom));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
    // Nothing written past the image.
    EXPECT_EQ(std::count(image.begin() + length, image.end(), 0x11),
              static_cast<long>(SLOT_SIZE - length));
  }
}

// The size check and the builder must agree: whatever orvane_check_image refuses,
// orvane_build_slot_image answers with 0 and leaves the output alone. A core of 42 bytes is the
// smallest accepted, and core plus ROM may take up to SLOT_SIZE - 99.
TEST(SlotImage, RefusesWhatWouldNotReadBackOrFit) {
  struct Case {
    uint32_t core;
    uint32_t rom;
    int result;
  };
  // In the last case 100 + 4294967145 + 99 is 4294967344, which 32-bit arithmetic would turn into
  // 48, a length that seems to fit.
  const Case cases[] = {
      {41, 0, IMAGE_CORE_TOO_SMALL},
      {0, 100, IMAGE_CORE_TOO_SMALL},
      {42, 0, IMAGE_OK},
      {SLOT_SIZE - 99, 0, IMAGE_OK},
      {SLOT_SIZE - 99, 1, IMAGE_TOO_LARGE},
      {SLOT_SIZE - 98, 0, IMAGE_TOO_LARGE},
      {100, 0xFFFFFFFFu - 150, IMAGE_TOO_LARGE}, // would wrap in 32 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.core) + " " + std::to_string(c.rom));
    EXPECT_EQ(orvane_check_image(c.core, c.rom), c.result);
    if (c.result != IMAGE_OK) {
      // These buffers are far smaller than an image, so the builder has to refuse before it
      // copies; one that checked afterwards would run past their ends.
      uint8_t untouched[4] = {1, 2, 3, 4};
      uint8_t input[64] = {};
      EXPECT_EQ(
          orvane_build_slot_image(untouched, input, c.core, input, c.rom, "x"),
          0u);
      EXPECT_EQ(untouched[0], 1);
    }
  }
}

// The name starts after the last slash or backslash, ends at the first dot, and has its
// underscores turned into spaces. "a.b.c.rbf" therefore gives "a", and a file name that begins
// with a dot gives an empty name.
TEST(SlotImage, CoreNameFromPath) {
  const std::pair<const char *, std::string> cases[] = {
      {"./UPDATE/my_new_core.rbf", "my new core"},
      {"./UPDATE/a.b.c.rbf", "a"},
      {"./UPDATE/.x.rbf", ""},
      {"dir\\sub/ab\\cd.rbf", "cd"},
      {"plain", "plain"},
      {"/", ""},
  };
  for (const auto &c : cases) {
    char name[CORE_NAME_SIZE];
    // The filler is not zero, so a name written without its terminator would show up as trailing Z
    // characters in the comparison.
    std::memset(name, 0x5A, sizeof name);
    orvane_core_name(c.first, name);
    EXPECT_EQ(std::string(name), c.second) << c.first;
  }
  std::string stem(70, 'x');
  char name[CORE_NAME_SIZE];
  orvane_core_name(("d/" + stem + ".rbf").c_str(), name);
  EXPECT_EQ(std::string(name), stem.substr(0, 63));
}

// The stem becomes part of a file name, so separators, dots, spaces and other special characters
// each become one underscore. Replacement goes byte by byte: the two bytes of one UTF-8 letter
// give two underscores. An empty name falls back to the slot number, as in "slot15".
TEST(SlotImage, FileStemFromAnUntrustedRecordName) {
  const struct {
    std::string name;
    uint32_t slot;
    std::string stem;
  } cases[] = {
      {"Arcade Game v2", 3, "Arcade_Game_v2"},
      {"../../etc/passwd", 3, "______etc_passwd"},
      {"<img src=x>\\a:b*?", 3, "_img_src_x__a_b__"},
      {"a b\xc3\xa9", 3, "a_b__"},
      {"keep-this_1", 3, "keep-this_1"},
      {"", 15, "slot15"},
      {std::string("ab\0cd", 5), 3, "ab"},
  };
  for (const auto &c : cases) {
    char name[CORE_NAME_SIZE] = {};
    // Copying by size carries the zero inside "ab\0cd" and the letters behind it into the field,
    // which shows that the name ends at the first zero.
    std::memcpy(name, c.name.data(), c.name.size());
    char stem[FILE_STEM_SIZE];
    std::memset(stem, 0x5A, sizeof stem);
    orvane_file_stem(name, c.slot, stem);
    EXPECT_EQ(std::string(stem), c.stem) << c.name;
  }
  // A name field without a zero gives all of its bytes, and no more.
  char full[CORE_NAME_SIZE + 8];
  // The eight bytes after the field hold the same letter, so reading past the field would make the
  // stem longer than CORE_NAME_SIZE.
  std::memset(full, 'q', sizeof full);
  char stem[FILE_STEM_SIZE];
  orvane_file_stem(full, 0, stem);
  EXPECT_EQ(std::string(stem), std::string(CORE_NAME_SIZE, 'q'));
}

// A record is inside when its core ends no later than the ROM and the ROM ends no later than the
// slot. In the first case the core covers 3 to 1002, the 96-byte record follows, and the ROM
// starts at 1099.
TEST(SlotImage, RecordInSlot) {
  const struct {
    uint32_t core_offset, core_length, rom_offset, rom_length;
    int inside;
  } cases[] = {
      {3, 1000, 1099, 5000, 1},
      {3, 1000, 1099, 0, 1},
      {3, SLOT_SIZE - 99, SLOT_SIZE - 96, 96, 1}, // ends on the last byte
      {3, 1000, 1099, SLOT_SIZE - 1098, 0},       // one byte into the next
      {3, 2000, 1099, 500, 0},                    // core past the image
      {3, 1000, 0xFFFFFF00u, 0x200, 0},           // wraps round in 32 bits
      {0xFFFFFFF0u, 0x20, 1099, 100, 0},
  };
  for (const auto &c : cases) {
    CoreInfo info = {};
    info.core_offset = c.core_offset;
    info.core_length = c.core_length;
    info.rom_offset = c.rom_offset;
    info.rom_length = c.rom_length;
    EXPECT_EQ(orvane_record_in_slot(&info), c.inside)
        << c.core_offset << "+" << c.core_length << ", " << c.rom_offset << "+"
        << c.rom_length;
  }
}

// The image stores the core from offset 3 with the bits of each byte reversed, and reversal is its
// own inverse. A null ROM is accepted here because its length is 0.
TEST(SlotImage, ReversingTwiceGivesTheBitstreamBack) {
  Bytes core = random_bytes(1000, 7);
  Bytes image(SLOT_SIZE);
  ASSERT_NE(
      orvane_build_slot_image(image.data(), core.data(), 1000, nullptr, 0, "r"),
      0u);
  Bytes back(1000);
  orvane_reverse_bits(back.data(), image.data() + 3, 1000);
  EXPECT_EQ(back, core);
  // The round trip alone would also pass if neither function reversed anything; this pins the
  // stored byte to the reversed one.
  EXPECT_EQ(image[3], expected::bit_reversed(core[0]));
}

// A name fits whole when it has at most CORE_NAME_SIZE - 1 bytes and no zero among them, since a
// reader of the record would stop at that zero. The function gets the length separately and so can
// see such a zero.
TEST(SlotImage, NamesThatFitARecordWhole) {
  const std::string longest(CORE_NAME_SIZE - 1, 'n');
  struct Case {
    std::string name;
    int result;
  };
  // The strings with a zero inside are built with an explicit length; from the bare literal the
  // string would end before the zero.
  const Case cases[] = {{"", 0},
                        {"my core", 0},
                        {longest, 0},
                        {longest + "n", -1},
                        {std::string("a\0b", 3), -1},
                        {std::string("\0", 1), -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        orvane_check_name(c.name.data(), static_cast<uint32_t>(c.name.size())),
        c.result);
  }
}

// Printable ASCII passes through, a quote or backslash gets a backslash in front, and other bytes
// become \x with two hex digits. The result stays on one line and no two different names look
// alike.
TEST(SlotImage, EscapedNamesShowEveryByte) {
  struct Case {
    std::string field; // the record's 64 bytes, zero-padded
    std::string shown;
  };
  const std::string full(CORE_NAME_SIZE, '\xff');
  std::string full_shown;
  for (int i = 0; i < CORE_NAME_SIZE; ++i)
    full_shown += "\\xff";
  const Case cases[] = {
      {"plain name 1.0", "plain name 1.0"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"tab\tnl\n\x7f\x80~", "tab\\x09nl\\x0a\\x7f\\x80~"},
      {"", ""},
      // No terminating zero in the record: all 64 bytes, nothing beyond.
      {full, full_shown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    char field[CORE_NAME_SIZE + 8];
    std::memset(field, 0, sizeof field);
    std::memcpy(field, c.field.data(), c.field.size());
    // A read beyond the 64-byte field would bring these X characters into the text, which matters
    // for the full field that has no zero to stop at.
    std::memset(field + CORE_NAME_SIZE, 'X', 8);
    char text[ESCAPED_NAME_SIZE];
    orvane_escape_name(field, text);
    EXPECT_EQ(std::string(text), c.shown);
  }
  // The worst case is 64 bytes at four characters each, 256, plus the terminating zero: the buffer
  // size is exactly that, so a longer escape form needs a larger ESCAPED_NAME_SIZE.
  EXPECT_EQ(full_shown.size() + 1, static_cast<size_t>(ESCAPED_NAME_SIZE));
}

// A backup for one slot must have exactly SLOT_SIZE bytes and one for ALL_SLOTS exactly
// FLASH_SIZE; slots run from 0 to 15. The length is 64 bits wide because FLASH_SIZE plus 4 GiB,
// cut to 32 bits, would look like a correct size.
TEST(SlotImage, BackupsAreExactlyASlotOrTheFlash) {
  struct Case {
    int32_t slot;
    uint64_t length;
    int result;
  };
  const Case cases[] = {
      {0, SLOT_SIZE, BACKUP_OK},
      {15, SLOT_SIZE, BACKUP_OK},
      {ALL_SLOTS, FLASH_SIZE, BACKUP_OK},
      {3, SLOT_SIZE - 1, BACKUP_WRONG_SIZE},
      {3, SLOT_SIZE + 1, BACKUP_WRONG_SIZE},
      {3, FLASH_SIZE, BACKUP_WRONG_SIZE},
      {ALL_SLOTS, SLOT_SIZE, BACKUP_WRONG_SIZE},
      {ALL_SLOTS, FLASH_SIZE + (uint64_t{1} << 32), BACKUP_WRONG_SIZE},
      {3, 0, BACKUP_WRONG_SIZE},
      {16, SLOT_SIZE, BACKUP_NO_SLOT},
      {-2, SLOT_SIZE, BACKUP_NO_SLOT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + std::to_string(c.length));
    EXPECT_EQ(orvane_check_backup(c.slot, c.length), c.result);
  }
}

class SlotInfoTest : public BoardTest {};

TEST_F(SlotInfoTest, ExtractGivesBackTheBitstreamAndRom) {
  Bytes core = random_bytes(7000, 11);
  Bytes rom = random_bytes(900, 12);
  Bytes image(SLOT_SIZE);
  uint32_t length = orvane_build_slot_image(image.data(), core.data(), 7000,
                                            rom.data(), 900, "back");
  // The image goes straight into the simulated flash, so the test depends on the read path alone.
  std::copy_n(image.begin(), length, board().flash().begin() + 9 * SLOT_SIZE);
  CoreInfo info;
  ASSERT_EQ(orvane_extract_info(9, &info), SLOT_VALID);
  Bytes read(SLOT_SIZE, 0x11);
  Bytes bitstream(SLOT_SIZE, 0x22);
  ASSERT_EQ(orvane_extract(9, &info, read.data(), bitstream.data()), 0);
  EXPECT_TRUE(std::equal(core.begin(), core.end(), bitstream.begin()));
  EXPECT_TRUE(
      std::equal(rom.begin(), rom.end(), read.begin() + info.rom_offset));
  // Read up to the end of the ROM and no further.
  const uint32_t end = 3 + 7000 + 96 + 900;
  // Five blocks went to orvane_extract_info. The image ends at 7999, and (7999 + 31) / 32 gives
  // 250 more. Those blocks cover 8000 bytes, so byte 7999 was fetched, yet the next check finds it
  // was not stored in the caller's buffer.
  EXPECT_EQ(board().counters().blocks_read, 5u + (end + 31) / 32);
  EXPECT_EQ(read[end], 0x11);
  EXPECT_EQ(bitstream[7000], 0x22);
}

// orvane_extract checks the record it is handed even if orvane_extract_info accepted it before,
// and must do so before it sends anything to the board.
TEST_F(SlotInfoTest, ExtractRefusesARecordThatPointsOutsideTheSlot) {
  Bytes image(SLOT_SIZE);
  uint32_t length = orvane_build_slot_image(
      image.data(), random_bytes(100, 13).data(), 100, nullptr, 0, "out");
  std::copy_n(image.begin(), length, board().flash().begin());
  CoreInfo info;
  ASSERT_EQ(orvane_extract_info(0, &info), SLOT_VALID);
  struct Case {
    const char *what;
    std::function<void(CoreInfo &)> change;
  };
  // The ROM offset is 3 + 100 + 96 = 199. With that as its length the core ends at 202, past the
  // empty ROM's end at 199.
  const Case cases[] = {
      {"ROM past the end", [](CoreInfo &i) { i.rom_length = SLOT_SIZE; }},
      {"core past the ROM's end",
       [](CoreInfo &i) { i.core_length = i.rom_offset; }},
      {"offset near 4 GiB",
       [](CoreInfo &i) {
         i.rom_offset = 0xFFFFFFF0u;
         i.rom_length = 0x20;
       }},
  };
  Bytes read(SLOT_SIZE);
  Bytes bitstream(SLOT_SIZE);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CoreInfo changed = info;
    c.change(changed);
    mark();
    EXPECT_EQ(orvane_extract(0, &changed, read.data(), bitstream.data()),
              SLOT_OUTSIDE);
    EXPECT_TRUE(sent().empty());
  }
  // The record is the unchanged, valid one here, so it is the slot number past 15 that is refused.
  EXPECT_EQ(orvane_extract(16, &info, read.data(), bitstream.data()),
            SLOT_OUTSIDE);

  // The same record on the flash: told before anything else is read.
  put_be32(board().flash().data() + 3 + 100 + 16, 0xFFFFF);
  EXPECT_EQ(orvane_extract_info(0, &info), SLOT_OUTSIDE);
}

// The block counts show how far each answer had to read. Erased and plainly wrong slots are
// settled by the first 32-byte block; the others go on to the record. With a 5000-byte core the
// record covers bytes 5003 to 5098, which touch four blocks, and that makes five in all.
TEST_F(SlotInfoTest, TellsValidEmptyInvalidAndFailedApart) {
  Bytes core = random_bytes(5000, 3);
  Bytes rom = random_bytes(300, 4);
  Bytes image(SLOT_SIZE);
  uint32_t length = orvane_build_slot_image(image.data(), core.data(), 5000,
                                            rom.data(), 300, "the core");
  struct Case {
    const char *what;
    std::function<void(Bytes &)> prepare; // the slot's content
    bool fail_third_read;
    int result;
    uint64_t blocks;
  };
  // The byte at offset 10 lies in the first block but after the 3-byte prefix: a slot counts as
  // empty only if more than the prefix is erased. The failed third read is itself counted, hence 3
  // blocks.
  const Case cases[] = {
      {"valid",
       [&](Bytes &s) { std::copy_n(image.begin(), length, s.begin()); }, false,
       SLOT_VALID, 5},
      {"erased", [](Bytes &) {}, false, SLOT_EMPTY, 1},
      {"prefix erased, data after it", [](Bytes &s) { s[10] = 0; }, false,
       SLOT_INVALID, 1},
      {"zeros", [](Bytes &s) { std::fill(s.begin(), s.end(), 0); }, false,
       SLOT_INVALID, 1},
      {"bad magic",
       [&](Bytes &s) {
         std::copy_n(image.begin(), length, s.begin());
         s[3 + 5000] = 'x';
       },
       false, SLOT_INVALID, 5},
      {"read fails after the prefix",
       [&](Bytes &s) { std::copy_n(image.begin(), length, s.begin()); }, true,
       -1, 3},
  };
  const uint32_t slot = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // 0xFF is the erased state, so the "erased" case has nothing to prepare.
    Bytes content(SLOT_SIZE, 0xFF);
    c.prepare(content);
    std::copy(content.begin(), content.end(),
              board().flash().begin() + slot * SLOT_SIZE);
    if (c.fail_third_read)
      fail(CMD_READ_BLOCK, 3, true);
    uint64_t before = board().counters().blocks_read;
    CoreInfo info;
    int result = 99;
    Output output = capture([&] { result = orvane_readslotinfo(slot, &info); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(board().counters().blocks_read - before, c.blocks);
    EXPECT_EQ(without_handles(output.err),
              c.fail_third_read ? read_timeout_line() : "");
    if (result == SLOT_VALID) {
      EXPECT_STREQ(info.name, "the core");
      EXPECT_EQ(info.core_length, 5000u);
      EXPECT_EQ(info.rom_length, 300u);
    }
  }
  // The first block lost: a failure, not an empty slot.
  restart();
  fail(CMD_READ_BLOCK, 1, true);
  CoreInfo info;
  int result = 0;
  capture([&] { result = orvane_readslotinfo(slot, &info); });
  EXPECT_EQ(result, -1);
}

class VerifyTest : public BoardTest {};

// The 1000 bytes take 32 blocks, and only 8 bytes of the last one belong to the comparison. The
// first difference is reported as a flash address, not as an offset into the buffer.
TEST_F(VerifyTest, ComparesAndReportsTheFirstAbsoluteAddress) {
  fill_flash(8);
  const uint32_t address = 3 * SLOT_SIZE + 0x40;
  const uint32_t count = 1000; // ends inside a block
  Bytes flash(board().flash().begin() + address,
              board().flash().begin() + address + count);
  struct Case {
    const char *what;
    std::vector<uint32_t> changed; // offsets in the expected bytes
  };
  const Case cases[] = {
      {"equal", {}},
      {"one byte", {517}},
      {"first and last byte", {0, count - 1}},
      {"three bytes", {999, 40, 41}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected = flash;
    for (uint32_t at : c.changed)
      expected[at] ^= 0x01;
    // Both results start at a value no case expects, so the equal case proves that they are set to
    // 0 and not just left alone.
    uint32_t first = 77;
    uint32_t differing = 77;
    progress_calls().clear();
    int result =
        orvane_verifyflash(expected.data(), count, address, &first, &differing);
    EXPECT_EQ(result, c.changed.empty() ? 0 : 1);
    EXPECT_EQ(differing, c.changed.size());
    // The offsets are not sorted: for 999, 40 and 41 the lowest is 40, so the reported address is
    // address + 40.
    uint32_t lowest =
        c.changed.empty()
            ? 0
            : address + *std::min_element(c.changed.begin(), c.changed.end());
    EXPECT_EQ(first, lowest);
    ASSERT_FALSE(progress_calls().empty());
    EXPECT_EQ(progress_calls().front(), (ProgressCall{0, 0}));
    EXPECT_GE(progress_calls().back().fraction, 1000u);
  }
  // Blocks past the count are read whole but never compared.
  EXPECT_EQ(orvane_verifyflash(flash.data(), 1, address, nullptr, nullptr), 0);
}

// A read error gives -1, apart from the 1 that means the contents differ, so a caller can tell a
// lost block from wrong data.
TEST_F(VerifyTest, AFailedReadIsNotADifference) {
  Bytes expected(4096, 0xFF);
  fail(CMD_READ_BLOCK, 50, true);
  uint32_t first = 5;
  uint32_t differing = 5;
  int result = 0;
  Output output = capture([&] {
    result = orvane_verifyflash(expected.data(), 4096, 0, &first, &differing);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(without_handles(output.err), read_timeout_line());
  // 4096 bytes would take 128 blocks; the count stops at the failing 50th, so nothing is read
  // after an error.
  EXPECT_EQ(board().counters().blocks_read, 50u);
}

} // namespace
} // namespace flashtests

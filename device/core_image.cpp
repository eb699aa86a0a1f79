// Layout of a core slot: 3-byte prefix, bit-reversed bitstream, 96-byte
// core information record, ROM.
#include <stdio.h>
#include <string.h>

#include "handle.h"
#include "orvane.h"

namespace {

const uint8_t kMagic[4] = {'o', 'r', 'v', 'k'};
const uint32_t kRecordVersion = 1;
const uint32_t kPrefixSize = 3;
// The highest offset or length accepted from flash. The prefix has 24 bits, so it can hold values
// above this.
const uint32_t kLimit = 0xFFFFF;
// As the lower bound for the prefix it also keeps prefix - 8, where the record is looked up, from
// going below the slot's start.
const uint32_t kMinOffset = 42;

// Swaps the nibbles, then the pairs, then the single bits: 0x01 becomes 0x10, 0x40 and at last
// 0x80. Applied twice it gives the value back, so one function serves both directions.
uint8_t reverse_bits(uint8_t value) {
  value = static_cast<uint8_t>((value & 0xF0) >> 4 | (value & 0x0F) << 4);
  value = static_cast<uint8_t>((value & 0xCC) >> 2 | (value & 0x33) << 2);
  value = static_cast<uint8_t>((value & 0xAA) >> 1 | (value & 0x55) << 1);
  return value;
}

bool within(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high;
}

// Reads n blocks from the device's read address into buffer.
int read_blocks(OrvaneHandle &board, uint8_t *buffer, int n) {
  for (int i = 0; i < n; ++i)
    if (ops::read_block(board, buffer + i * BLOCK_SIZE) != 0)
      return -1;
  return 0;
}

// Reads a slot's record with five block reads. Returns SLOT_VALID,
// SLOT_EMPTY, SLOT_INVALID, or -1 when a transfer failed (first_failed tells
// whether it was the first block's).
int read_slot_record(OrvaneHandle &board, uint32_t slot, CoreInfo *info,
                     bool *first_failed) {
  // slot * SLOT_SIZE wraps round for large numbers and would read slot 0.
  if (slot >= FLASH_SIZE / SLOT_SIZE)
    return SLOT_INVALID;
  uint32_t base = slot * SLOT_SIZE;
  // Holds the whole record, which the last step reads as three blocks; the earlier steps use only
  // its first block.
  uint8_t buffer[CORE_INFO_SIZE];

  // A reset left pending by startcore has to go out before the flash is read. A failure of the
  // reset or of the address command also counts as the first block's.
  if (ops::fpga_reset(board) != 0 || ops::set_read_addr(board, base) != 0 ||
      read_blocks(board, buffer, 1) != 0) {
    *first_failed = true;
    return -1;
  }
  uint32_t prefix = static_cast<uint32_t>(buffer[0]) << 16 |
                    static_cast<uint32_t>(buffer[1]) << 8 | buffer[2];
  info->rom_offset = prefix;
  if (!within(prefix, kMinOffset, kLimit)) {
    // An erased slot gives a prefix of 0xFFFFFF, which is out of range. It counts as empty only if
    // the whole first block is 0xFF, otherwise as invalid.
    bool erased = true;
    for (int i = 0; i < BLOCK_SIZE; ++i)
      erased = erased && buffer[i] == 0xFF;
    return erased ? SLOT_EMPTY : SLOT_INVALID;
  }

  // The prefix ends the record, whose last eight bytes locate it.
  if (ops::set_read_addr(board, base + prefix - 8) != 0 ||
      read_blocks(board, buffer, 1) != 0)
    return -1;
  // In an image from build_core_image with a core of 1000 bytes, the record starts at 1003 and the
  // prefix is 1099. The read at 1091 is then record byte 88, where its length and offset stand.
  info->record_length = get_be32(buffer);
  info->record_offset = get_be32(buffer + 4);
  // Checked before the offset is used as a flash address.
  if (!within(info->record_offset, kMinOffset, kLimit) ||
      !within(info->record_length, 16, kLimit))
    return SLOT_INVALID;

  if (ops::set_read_addr(board, base + info->record_offset) != 0 ||
      read_blocks(board, buffer, 3) != 0)
    return -1;
  memcpy(info->magic, buffer, 4);
  info->version = get_be32(buffer + 4);
  info->core_length = get_be32(buffer + 8);
  info->core_offset = get_be32(buffer + 12);
  info->rom_length = get_be32(buffer + 16);
  info->rom_offset = get_be32(buffer + 20);
  memcpy(info->name, buffer + 24, sizeof info->name);

  // Each field is checked on its own; whether the parts fit the slot together is left to
  // orvane_record_in_slot. The fields stay filled in info even when the result is SLOT_INVALID.
  bool valid = memcmp(info->magic, kMagic, sizeof kMagic) == 0 &&
               info->version == kRecordVersion &&
               within(info->core_length, kMinOffset, kLimit) &&
               within(info->core_offset, kPrefixSize, kLimit) &&
               info->rom_length <= kLimit &&
               within(info->rom_offset, kMinOffset, kLimit);
  return valid ? SLOT_VALID : SLOT_INVALID;
}

} // namespace

// Folds empty, invalid and failed into -1, and reports a failure only when it came at the first
// block. Callers that must tell these apart use readslotinfo.
int ops::readcoreinfo(OrvaneHandle &board, uint32_t slot, CoreInfo *info) {
  bool first_failed = false;
  int result = read_slot_record(board, slot, info, &first_failed);
  if (first_failed)
    complain(board, "Read from flash timeout\n");
  return result == SLOT_VALID ? 0 : -1;
}

int ops::readslotinfo(OrvaneHandle &board, uint32_t slot, CoreInfo *info) {
  bool first_failed = false;
  return read_slot_record(board, slot, info, &first_failed);
}

extern "C" {

uint32_t get_be32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 |
         static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void put_be32(uint8_t *bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// The caller sets core_length, rom_length and name in info; the other fields are filled in here.
// Returns the offset at which the caller puts the ROM, which is also where the record ends. No
// length is checked, so image must have room for prefix, core and record.
uint32_t build_core_image(uint8_t *image, const uint8_t *bitstream,
                          CoreInfo *info) {
  uint32_t length = info->core_length;
  info->core_offset = kPrefixSize;
  for (uint32_t i = 0; i < length; ++i)
    image[kPrefixSize + i] = reverse_bits(bitstream[i]);
  info->record_offset = kPrefixSize + length;
  info->rom_offset = kPrefixSize + length + CORE_INFO_SIZE;
  memcpy(info->magic, kMagic, sizeof kMagic);
  info->record_length = CORE_INFO_SIZE;
  info->version = kRecordVersion;

  // The field offsets must match those in read_slot_record.
  uint8_t *record = image + info->record_offset;
  memcpy(record, info->magic, 4);
  put_be32(record + 4, info->version);
  put_be32(record + 8, info->core_length);
  put_be32(record + 12, info->core_offset);
  put_be32(record + 16, info->rom_length);
  put_be32(record + 20, info->rom_offset);
  memcpy(record + 24, info->name, sizeof info->name);
  put_be32(record + 88, info->record_length);
  put_be32(record + 92, info->record_offset);

  // The prefix is the ROM offset in 24 bits, high byte first: 1099 is stored as 00 04 4B.
  image[0] = static_cast<uint8_t>(info->rom_offset >> 16);
  image[1] = static_cast<uint8_t>(info->rom_offset >> 8);
  image[2] = static_cast<uint8_t>(info->rom_offset);
  return info->rom_offset;
}

int orvane_readcoreinfo(uint32_t slot, CoreInfo *info) {
  return ops::readcoreinfo(default_board(), slot, info);
}

int orvane_readslotinfo(uint32_t slot, CoreInfo *info) {
  return ops::readslotinfo(default_board(), slot, info);
}

int orvane_check_image(uint32_t core_length, uint32_t rom_length) {
  if (core_length < MIN_CORE_SIZE)
    return IMAGE_CORE_TOO_SMALL;
  // Computed in 64 bits: lengths near 4 GiB must not wrap round to "fits".
  uint64_t end = uint64_t{kPrefixSize} + core_length + CORE_INFO_SIZE +
                 uint64_t{rom_length};
  // An image that fills the slot exactly still fits.
  return end > SLOT_SIZE ? IMAGE_TOO_LARGE : IMAGE_OK;
}

// Rounds up to whole sectors; an exact multiple stays as it is. The mask works only for a power of
// two, and the sum is in 32 bits, so the lengths should have passed orvane_check_image first.
uint32_t orvane_image_length(uint32_t core_length, uint32_t rom_length) {
  uint32_t end = kPrefixSize + core_length + CORE_INFO_SIZE + rom_length;
  return (end + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1);
}

// Takes the last part of the path up to its first dot, with underscores as spaces:
// "cores/my_core.v2.bin" gives "my core". The name is cut to CORE_NAME_SIZE - 1 characters, and is
// empty when the file name starts with a dot.
void orvane_core_name(const char *path, char *name) {
  const char *start = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\')
      start = p + 1;
  size_t n = 0;
  for (const char *p = start; *p != '\0' && *p != '.' && n < CORE_NAME_SIZE - 1;
       ++p)
    name[n++] = *p == '_' ? ' ' : *p;
  name[n] = '\0';
}

// Returns the length to write, or 0 with image untouched when the parts do not fit. The buffer
// must hold orvane_image_length bytes, since the padding is written too.
uint32_t orvane_build_slot_image(uint8_t *image, const uint8_t *core,
                                 uint32_t core_length, const uint8_t *rom,
                                 uint32_t rom_length, const char *name) {
  if (orvane_check_image(core_length, rom_length) != IMAGE_OK)
    return 0;
  uint32_t length = orvane_image_length(core_length, rom_length);
  // The erased tail of the last sector is skipped by the writer.
  memset(image, 0xFF, length);
  CoreInfo info;
  memset(&info, 0, sizeof info);
  size_t n = 0;
  // Stops one short of the field, so the zeros from memset always end the name.
  while (n < CORE_NAME_SIZE - 1 && name[n] != '\0') {
    info.name[n] = name[n];
    ++n;
  }
  info.core_length = core_length;
  info.rom_length = rom_length;
  uint32_t rom_offset = build_core_image(image, core, &info);
  // Without a ROM the pointer is not used and may be null.
  if (rom_length > 0)
    memcpy(image + rom_offset, rom, rom_length);
  return length;
}

int orvane_record_in_slot(const CoreInfo *info) {
  // In 64 bits: offsets and lengths near 4 GiB must not wrap round.
  uint64_t end = uint64_t{info->rom_offset} + info->rom_length;
  // The core may not reach past the ROM's end, which itself must lie within the slot.
  uint64_t core_end = uint64_t{info->core_offset} + info->core_length;
  return end <= SLOT_SIZE && core_end <= end ? 1 : 0;
}

// Keeps ASCII letters, digits, '-' and '_' and turns the rest into '_', so "Core 2.1" gives
// "Core_2_1". An empty name falls back to the slot's number, as in "slot3".
void orvane_file_stem(const char *name, uint32_t slot, char *stem) {
  size_t n = 0;
  // Bounded by the field size as well, because a name read from flash need not end in a zero.
  for (; n < CORE_NAME_SIZE && name[n] != '\0'; ++n) {
    char c = name[n];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem[n] = keep ? c : '_';
  }
  if (n == 0)
    snprintf(stem, FILE_STEM_SIZE, "slot%u", static_cast<unsigned>(slot));
  else
    stem[n] = '\0';
}

void orvane_reverse_bits(uint8_t *out, const uint8_t *in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    out[i] = reverse_bits(in[i]);
}

// Returns 0 for a name that the record can hold whole, the empty one included, and -1 otherwise.
int orvane_check_name(const char *name, uint32_t length) {
  if (length > CORE_NAME_SIZE - 1)
    return -1;
  if (length == 0)
    return 0;
  // The record ends a name at its first zero byte: the rest would be lost.
  return memchr(name, '\0', length) == nullptr ? 0 : -1;
}

// A byte can grow to four characters, 0x0A becoming \x0a, so text needs up to 4 * CORE_NAME_SIZE +
// 1 bytes. Escaping the backslash itself keeps the result unambiguous.
void orvane_escape_name(const char *name, char *text) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < CORE_NAME_SIZE && name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '"' || c == '\\') {
      text[n++] = '\\';
      text[n++] = static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text[n++] = static_cast<char>(c);
    } else {
      text[n++] = '\\';
      text[n++] = 'x';
      text[n++] = kHex[c >> 4];
      text[n++] = kHex[c & 0x0F];
    }
  }
  text[n] = '\0';
}

} // extern "C"

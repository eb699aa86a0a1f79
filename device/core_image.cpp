// Layout of a core slot: 3-byte prefix, bit-reversed bitstream, 96-byte
// core information record, ROM.
#include <stdio.h>
#include <string.h>

#include "orvane.h"

namespace {

const uint8_t kMagic[4] = {'o', 'r', 'v', 'k'};
const uint32_t kRecordVersion = 1;
const uint32_t kPrefixSize = 3;
const uint32_t kLimit = 0xFFFFF;
const uint32_t kMinOffset = 42;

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
int read_blocks(uint8_t *buffer, int n) {
  for (int i = 0; i < n; ++i)
    if (cmd_read_block(buffer + i * BLOCK_SIZE) != 0)
      return -1;
  return 0;
}

} // namespace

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

  image[0] = static_cast<uint8_t>(info->rom_offset >> 16);
  image[1] = static_cast<uint8_t>(info->rom_offset >> 8);
  image[2] = static_cast<uint8_t>(info->rom_offset);
  return info->rom_offset;
}

int orvane_readcoreinfo(uint32_t slot, CoreInfo *info) {
  // slot * SLOT_SIZE wraps round for large numbers and would read slot 0.
  if (slot >= FLASH_SIZE / SLOT_SIZE)
    return -1;
  uint32_t base = slot * SLOT_SIZE;
  uint8_t buffer[CORE_INFO_SIZE];

  if (cmd_fpga_reset() != 0 || cmd_set_read_addr(base) != 0 ||
      read_blocks(buffer, 1) != 0) {
    fprintf(stderr, "Read from flash timeout\n");
    return -1;
  }
  uint32_t prefix = static_cast<uint32_t>(buffer[0]) << 16 |
                    static_cast<uint32_t>(buffer[1]) << 8 | buffer[2];
  info->rom_offset = prefix;
  if (!within(prefix, kMinOffset, kLimit))
    return -1;

  // The prefix ends the record, whose last eight bytes locate it.
  if (cmd_set_read_addr(base + prefix - 8) != 0 || read_blocks(buffer, 1) != 0)
    return -1;
  info->record_length = get_be32(buffer);
  info->record_offset = get_be32(buffer + 4);
  if (!within(info->record_offset, kMinOffset, kLimit) ||
      !within(info->record_length, 16, kLimit))
    return -1;

  if (cmd_set_read_addr(base + info->record_offset) != 0 ||
      read_blocks(buffer, 3) != 0)
    return -1;
  memcpy(info->magic, buffer, 4);
  info->version = get_be32(buffer + 4);
  info->core_length = get_be32(buffer + 8);
  info->core_offset = get_be32(buffer + 12);
  info->rom_length = get_be32(buffer + 16);
  info->rom_offset = get_be32(buffer + 20);
  memcpy(info->name, buffer + 24, sizeof info->name);

  bool valid = memcmp(info->magic, kMagic, sizeof kMagic) == 0 &&
               info->version == kRecordVersion &&
               within(info->core_length, kMinOffset, kLimit) &&
               within(info->core_offset, kPrefixSize, kLimit) &&
               info->rom_length <= kLimit &&
               within(info->rom_offset, kMinOffset, kLimit);
  return valid ? 0 : -1;
}

} // extern "C"

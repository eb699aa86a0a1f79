// Reads a range of flash back into memory, one 32-byte block per command.
// A stop request ends a read or a verify between two blocks, when every
// request has had its reply.
#include <string.h>

#include "operation.h"
#include "orvane.h"

extern "C" {

int orvane_readflash(uint8_t *buffer, uint32_t count, uint32_t address) {
  progress_phase(PHASE_READ, count);
  if (stop_requested())
    return OP_STOPPED;
  progress_update(0, 0);
  if (cmd_fpga_reset() != 0)
    return -1;
  if (cmd_set_read_addr(address) != 0)
    return -1;
  if (count == 0)
    return 0;
  uint32_t offset = 0;
  while (offset < count) {
    if (stop_requested())
      return OP_STOPPED;
    uint32_t wanted = count - offset;
    if (wanted >= BLOCK_SIZE) {
      if (cmd_read_block(buffer + offset) != 0)
        return -1;
    } else {
      // The device always sends whole blocks; the caller's buffer may end
      // before this one does.
      uint8_t last[BLOCK_SIZE];
      if (cmd_read_block(last) != 0)
        return -1;
      memcpy(buffer + offset, last, wanted);
    }
    offset += BLOCK_SIZE;
    progress_done(offset);
    progress_update(offset, count);
  }
  return 0;
}

int orvane_readflash_slot(uint8_t *buffer, uint32_t slot) {
  // slot * SLOT_SIZE wraps round for large numbers and would read slot 0.
  if (slot >= FLASH_SIZE / SLOT_SIZE)
    return -1;
  return orvane_readflash(buffer, SLOT_SIZE, slot * SLOT_SIZE);
}

int orvane_readflash_all(uint8_t *buffer) {
  return orvane_readflash(buffer, FLASH_SIZE, 0);
}

int orvane_verifyflash(const uint8_t *expected, uint32_t count,
                       uint32_t address, uint32_t *first_difference,
                       uint32_t *differing) {
  if (first_difference != nullptr)
    *first_difference = 0;
  if (differing != nullptr)
    *differing = 0;
  progress_phase(PHASE_VERIFY, count);
  if (stop_requested())
    return OP_STOPPED;
  progress_update(0, 0);
  if (cmd_fpga_reset() != 0 || cmd_set_read_addr(address) != 0)
    return -1;
  uint32_t found = 0;
  uint32_t first = 0;
  for (uint32_t offset = 0; offset < count; offset += BLOCK_SIZE) {
    if (stop_requested())
      return OP_STOPPED;
    uint8_t block[BLOCK_SIZE];
    if (cmd_read_block(block) != 0)
      return -1;
    uint32_t wanted = count - offset < BLOCK_SIZE ? count - offset : BLOCK_SIZE;
    for (uint32_t i = 0; i < wanted; ++i) {
      if (block[i] == expected[offset + i])
        continue;
      if (found == 0)
        first = address + offset + i;
      ++found;
    }
    progress_done(offset + BLOCK_SIZE);
    progress_update(offset + BLOCK_SIZE, count);
  }
  if (found == 0)
    return 0;
  if (first_difference != nullptr)
    *first_difference = first;
  if (differing != nullptr)
    *differing = found;
  return 1;
}

} // extern "C"

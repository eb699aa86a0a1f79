// Reads a range of flash back into memory, one 32-byte block per command.
// A stop request ends a read or a verify between two blocks, when every
// request has had its reply.
#include <string.h>

#include "handle.h"
#include "operation.h"
#include "orvane.h"

// Sets the start address once and then asks for block after block without naming an address, so
// the blocks must be read in order, with no other address command in between. Reading copies each
// block to the caller's buffer, while verifying compares it with the expected bytes and keeps only
// a tally. The slot and whole-flash forms work out a range and go through the same loop, and the
// flat functions do all this on the default board.
int ops::readflash(OrvaneHandle &board, uint8_t *buffer, uint32_t count,
                   uint32_t address) {
  progress_phase(board, PHASE_READ, count);
  if (stop_requested(board))
    return OP_STOPPED;
  progress_update(board, 0, 0);
  if (fpga_reset(board) != 0)
    return -1;
  if (set_read_addr(board, address) != 0)
    return -1;
  // An empty read still goes through the reset and the address command, so it can fail with -1.
  if (count == 0)
    return 0;
  uint32_t offset = 0;
  while (offset < count) {
    if (stop_requested(board))
      return OP_STOPPED;
    // For a count of 40, the first pass has 40 wanted and reads straight into the buffer; the
    // second has 8 and goes through last.
    uint32_t wanted = count - offset;
    if (wanted >= BLOCK_SIZE) {
      if (read_block(board, buffer + offset) != 0)
        return -1;
    } else {
      // The device always sends whole blocks; the caller's buffer may end
      // before this one does.
      uint8_t last[BLOCK_SIZE];
      if (read_block(board, last) != 0)
        return -1;
      memcpy(buffer + offset, last, wanted);
    }
    offset += BLOCK_SIZE;
    progress_done(board, offset);
    progress_update(board, offset, count);
  }
  return 0;
}

int ops::readflash_slot(OrvaneHandle &board, uint8_t *buffer, uint32_t slot) {
  // slot * SLOT_SIZE wraps round for large numbers and would read slot 0.
  if (slot >= FLASH_SIZE / SLOT_SIZE)
    return -1;
  return readflash(board, buffer, SLOT_SIZE, slot * SLOT_SIZE);
}

// The buffer must have room for FLASH_SIZE bytes.
int ops::readflash_all(OrvaneHandle &board, uint8_t *buffer) {
  return readflash(board, buffer, FLASH_SIZE, 0);
}

// Returns 0 when all bytes match, 1 when some differ, -1 on failure and OP_STOPPED on a stop.
int ops::verifyflash(OrvaneHandle &board, const uint8_t *expected,
                     uint32_t count, uint32_t address,
                     uint32_t *first_difference, uint32_t *differing) {
  // Cleared before any traffic and filled in only after a full pass, so a failed or stopped verify
  // leaves both at 0 even if differences were already found.
  if (first_difference != nullptr)
    *first_difference = 0;
  if (differing != nullptr)
    *differing = 0;
  progress_phase(board, PHASE_VERIFY, count);
  if (stop_requested(board))
    return OP_STOPPED;
  progress_update(board, 0, 0);
  if (fpga_reset(board) != 0 || set_read_addr(board, address) != 0)
    return -1;
  uint32_t found = 0;
  uint32_t first = 0;
  for (uint32_t offset = 0; offset < count; offset += BLOCK_SIZE) {
    if (stop_requested(board))
      return OP_STOPPED;
    uint8_t block[BLOCK_SIZE];
    if (read_block(board, block) != 0)
      return -1;
    uint32_t wanted = count - offset < BLOCK_SIZE ? count - offset : BLOCK_SIZE;
    for (uint32_t i = 0; i < wanted; ++i) {
      if (block[i] == expected[offset + i])
        continue;
      // A flash address, not an offset: with address 0x1000, offset 32 and i 5 it is 0x1025.
      if (found == 0)
        first = address + offset + i;
      ++found;
    }
    progress_done(board, offset + BLOCK_SIZE);
    progress_update(board, offset + BLOCK_SIZE, count);
  }
  if (found == 0)
    return 0;
  if (first_difference != nullptr)
    *first_difference = first;
  if (differing != nullptr)
    *differing = found;
  return 1;
}

extern "C" {

int orvane_readflash(uint8_t *buffer, uint32_t count, uint32_t address) {
  return ops::readflash(default_board(), buffer, count, address);
}

int orvane_readflash_slot(uint8_t *buffer, uint32_t slot) {
  return ops::readflash_slot(default_board(), buffer, slot);
}

int orvane_readflash_all(uint8_t *buffer) {
  return ops::readflash_all(default_board(), buffer);
}

int orvane_verifyflash(const uint8_t *expected, uint32_t count,
                       uint32_t address, uint32_t *first_difference,
                       uint32_t *differing) {
  return ops::verifyflash(default_board(), expected, count, address,
                          first_difference, differing);
}

} // extern "C"

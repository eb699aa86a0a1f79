// Transfers between a caller's buffer and the board's memory, 32 bytes per
// report. A stop request ends a transfer between two chunks.
#include <string.h>

#include "exchange.h"
#include "handle.h"
#include "le32.h"
#include "operation.h"
#include "orvane.h"

namespace {

// Ends a write sequence, so that the board takes the next one afresh.
int end_write(OrvaneHandle &board) {
  // The request carries its opcode alone. It closes a write both at its normal end and on a stop.
  Report report;
  begin_request(report, CMD_MEM_WRITE_END);
  return exchange(board, report);
}

} // namespace

// Each request carries its own address, so the read can be left between chunks with nothing to
// close. A size of 70 gives chunks of 32, 32 and 6 at offsets 0, 32 and 64.
int ops::read_memory(OrvaneHandle &board, uint8_t *destination, uint32_t size,
                     uint32_t address) {
  if (board.verbosity() > 0)
    say(board, "reading %08x bytes from %08x...\n", size, address);
  progress_phase(board, PHASE_READ, size);
  progress_update(board, 0, 0);
  uint32_t remaining = size;
  uint32_t position = 0;
  while (remaining > 0) {
    if (stop_requested(board))
      return OP_STOPPED;
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    Report report;
    begin_request(report, CMD_MEM_READ);
    put_le32(report + 2, address);
    if (exchange(board, report) != 0) {
      complain(board, "readMemory timeout 1!\n");
      return -1;
    }
    // Copies only chunk bytes, so a short last chunk does not run past destination.
    memcpy(destination + position, report + 2, chunk);
    remaining -= chunk;
    progress_done(board, size - remaining);
    progress_update(board, size - remaining, size);
    address += chunk;
    position += chunk;
  }
  return 0;
}

// The address goes out once; data requests carry only a length and bytes, so their order matters.
// Size 0 still sends the address and the end.
int ops::write_memory(OrvaneHandle &board, const uint8_t *source, uint32_t size,
                      uint32_t address) {
  if (board.verbosity() > 0)
    say(board, "writing %08x bytes to %08x...\n", size, address);
  progress_phase(board, PHASE_WRITE, size);
  progress_update(board, 0, 0);
  // Nothing has been sent yet, so this stop needs no end_write.
  if (stop_requested(board))
    return OP_STOPPED;
  Report report;
  begin_request(report, CMD_MEM_WRITE_ADDR);
  put_le32(report + 2, address);
  if (exchange(board, report) != 0) {
    complain(board, "Receive timeout\n");
    return -1;
  }
  uint32_t remaining = size;
  uint32_t offset = 0;
  while (remaining > 0) {
    // The sequence is open here and must be closed; if that fails, -1 replaces OP_STOPPED, which
    // promises a usable link.
    if (stop_requested(board))
      return end_write(board) == 0 ? OP_STOPPED : -1;
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    // The exchange left its reply in report, so the request is built anew each round.
    begin_request(report, CMD_MEM_WRITE_DATA);
    report[1] = static_cast<uint8_t>(chunk);
    memcpy(report + 2, source + offset, chunk);
    if (exchange(board, report) != 0) {
      complain(board, "Receive timeout\n");
      return -1;
    }
    remaining -= chunk;
    offset += chunk;
    progress_done(board, size - remaining);
    progress_update(board, size - remaining, size);
  }
  return end_write(board);
}

extern "C" {

int readMemory(uint8_t *destination, uint32_t size, uint32_t address) {
  return ops::read_memory(default_board(), destination, size, address);
}

int writeMemory(const uint8_t *source, uint32_t size, uint32_t address) {
  return ops::write_memory(default_board(), source, size, address);
}

// The transfers do not call this; callers check first. From 0xFFFFFFF0 16 bytes remain: length 16
// gives 0, 17 gives -1.
int orvane_check_memory(uint32_t address, uint64_t length) {
  // The board's address is 32 bits wide: a transfer past its end would
  // wrap round to address 0.
  return length > (uint64_t{1} << 32) - address ? -1 : 0;
}

} // extern "C"

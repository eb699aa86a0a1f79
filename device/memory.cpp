// Transfers between a caller's buffer and the board's memory, 32 bytes per
// report. A stop request ends a transfer between two chunks.
#include <stdio.h>
#include <string.h>

#include "exchange.h"
#include "le32.h"
#include "operation.h"
#include "orvane.h"

namespace {

// Ends a write sequence, so that the board takes the next one afresh.
int end_write() {
  Report report;
  begin_request(report, CMD_MEM_WRITE_END);
  return exchange(report);
}

} // namespace

extern "C" {

int readMemory(uint8_t *destination, uint32_t size, uint32_t address) {
  if (lib_verbosity > 0)
    printf("reading %08x bytes from %08x...\n", size, address);
  progress_phase(PHASE_READ, size);
  progress_update(0, 0);
  uint32_t remaining = size;
  uint32_t position = 0;
  while (remaining > 0) {
    if (stop_requested())
      return OP_STOPPED;
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    Report report;
    begin_request(report, CMD_MEM_READ);
    put_le32(report + 2, address);
    if (exchange(report) != 0) {
      fprintf(stderr, "readMemory timeout 1!\n");
      return -1;
    }
    memcpy(destination + position, report + 2, chunk);
    remaining -= chunk;
    progress_done(size - remaining);
    progress_update(size - remaining, size);
    address += chunk;
    position += chunk;
  }
  return 0;
}

int writeMemory(const uint8_t *source, uint32_t size, uint32_t address) {
  if (lib_verbosity > 0)
    printf("writing %08x bytes to %08x...\n", size, address);
  progress_phase(PHASE_WRITE, size);
  progress_update(0, 0);
  if (stop_requested())
    return OP_STOPPED;
  Report report;
  begin_request(report, CMD_MEM_WRITE_ADDR);
  put_le32(report + 2, address);
  if (exchange(report) != 0) {
    fprintf(stderr, "Receive timeout\n");
    return -1;
  }
  uint32_t remaining = size;
  uint32_t offset = 0;
  while (remaining > 0) {
    if (stop_requested())
      return end_write() == 0 ? OP_STOPPED : -1;
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    begin_request(report, CMD_MEM_WRITE_DATA);
    report[1] = static_cast<uint8_t>(chunk);
    memcpy(report + 2, source + offset, chunk);
    if (exchange(report) != 0) {
      fprintf(stderr, "Receive timeout\n");
      return -1;
    }
    remaining -= chunk;
    offset += chunk;
    progress_done(size - remaining);
    progress_update(size - remaining, size);
  }
  return end_write();
}

int orvane_check_memory(uint32_t address, uint64_t length) {
  // The board's address is 32 bits wide: a transfer past its end would
  // wrap round to address 0.
  return length > (uint64_t{1} << 32) - address ? -1 : 0;
}

} // extern "C"

// Transfers between a caller's buffer and the board's memory, 32 bytes per
// report.
#include <stdio.h>
#include <string.h>

#include "le32.h"
#include "orvane.h"

namespace {

const unsigned int kReadTimeoutMs = 4000;
const unsigned int kWriteTimeoutMs = 2000;

} // namespace

extern "C" {

int readMemory(uint8_t *destination, uint32_t size, uint32_t address) {
  if (lib_verbosity > 0)
    printf("reading %08x bytes from %08x...\n", size, address);
  progress_update(0, 0);
  uint32_t remaining = size;
  uint32_t position = 0;
  while (remaining > 0) {
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    Report report;
    memset(report, 0, sizeof report);
    report[0] = CMD_MEM_READ;
    put_le32(report + 2, address);
    orvane_writedata(report);
    if (orvane_readdata(report, kReadTimeoutMs) != 0) {
      fprintf(stderr, "readMemory timeout 1!\n");
      return -1;
    }
    memcpy(destination + position, report + 2, chunk);
    remaining -= chunk;
    progress_update(size - remaining, size);
    address += chunk;
    position += chunk;
  }
  return 0;
}

int writeMemory(const uint8_t *source, uint32_t size, uint32_t address) {
  if (lib_verbosity > 0)
    printf("writing %08x bytes to %08x...\n", size, address);
  progress_update(0, 0);
  Report report;
  memset(report, 0, sizeof report);
  report[0] = CMD_MEM_WRITE_ADDR;
  put_le32(report + 2, address);
  orvane_writedata(report);
  if (orvane_readdata(report, kWriteTimeoutMs) != 0) {
    fprintf(stderr, "Receive timeout\n");
    return -1;
  }
  uint32_t remaining = size;
  uint32_t offset = 0;
  while (remaining > 0) {
    uint32_t chunk = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    memset(report, 0, sizeof report);
    memcpy(report + 2, source + offset, chunk);
    report[1] = static_cast<uint8_t>(chunk);
    report[0] = CMD_MEM_WRITE_DATA;
    orvane_writedata(report);
    if (orvane_readdata(report, kWriteTimeoutMs) != 0) {
      fprintf(stderr, "Receive timeout\n");
      return -1;
    }
    remaining -= chunk;
    offset += chunk;
    progress_update(size - remaining, size);
  }
  memset(report, 0, sizeof report);
  report[0] = CMD_MEM_WRITE_END;
  orvane_writedata(report);
  if (orvane_readdata(report, kWriteTimeoutMs) != 0)
    return -1;
  return 0;
}

} // extern "C"

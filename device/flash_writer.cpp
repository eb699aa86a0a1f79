// Erases a region of whole sectors and programs it block by block, moving
// the write address past runs of erased bytes instead of sending them.
#include <string.h>

#include "exchange.h"
#include "handle.h"
#include "orvane.h"

namespace {

struct RleState {
  const uint8_t *data;
  uint32_t size;
  uint32_t block_size;
  uint32_t position;
};

const uint8_t kErased = 0xFF;

// How the writer passes over erased bytes.
enum class Runs {
  // With one address command per MAX_RUN bytes, and one after the last
  // block too: what the programs that write cores have always sent.
  Bounded,
  // With one address command for each run of erased blocks however long,
  // and none where nothing follows: a backup's slots are mostly erased.
  Whole,
};

// Length of the run of equal bytes that starts at the encoder's position,
// at most MAX_RUN and never past the end of the data.
uint32_t measure_run(const RleState &state) {
  uint32_t limit = state.size - state.position;
  if (limit > MAX_RUN)
    limit = MAX_RUN;
  const uint8_t *start = state.data + state.position;
  uint32_t run = 1;
  while (run < limit && start[run] == start[0])
    ++run;
  return run;
}

bool erased_block(const uint8_t *block) {
  for (uint32_t i = 0; i < BLOCK_SIZE; ++i)
    if (block[i] != kErased)
      return false;
  return true;
}

// Bytes of erased data from the encoder's position that the writer passes
// over with an address command instead of writing them: whole blocks, or
// 0 when the next block is to be written.
uint32_t erased_run(const RleState &state, Runs runs) {
  if (runs == Runs::Bounded) {
    uint32_t run = measure_run(state);
    if (run > BLOCK_SIZE && state.data[state.position] == kErased)
      return run - run % BLOCK_SIZE;
    return 0;
  }
  uint32_t run = 0;
  while (state.position + run < state.size &&
         erased_block(state.data + state.position + run))
    run += BLOCK_SIZE;
  return run;
}

int erase_sector(OrvaneHandle &board, uint32_t sector) {
  Report report;
  begin_request(report, CMD_ERASE_SECTOR);
  report[2] = static_cast<uint8_t>(sector);
  if (exchange(board, report) != 0)
    return -1;
  return report[2] == 0xFF ? -1 : 0;
}

int write_block(OrvaneHandle &board, const uint8_t *block) {
  Report report;
  begin_request(report, CMD_WRITE_BLOCK);
  memcpy(report + 2, block, BLOCK_SIZE);
  if (exchange(board, report) != 0) {
    complain(board, "Usb ERROR\n");
    return -1;
  }
  return 0;
}

// Erases the region and writes data into it; `name` is the caller's, for
// the messages.
int write_region(OrvaneHandle &board, const char *name, const uint8_t *data,
                 uint32_t size, uint32_t address, Runs runs) {
  if ((address & (SECTOR_SIZE - 1)) != 0 || address >= FLASH_SIZE) {
    complain(board, "%s: bad address\n", name);
    return -1;
  }
  // Sector numbers travel in one byte: a region past the end of the flash
  // would wrap round and erase sectors at its start.
  if (size == 0 || (size & (SECTOR_SIZE - 1)) != 0 ||
      size > FLASH_SIZE - address) {
    complain(board, "%s: bad length\n", name);
    return -1;
  }
  // Refused before the erase, which would otherwise leave the region blank.
  if (data == nullptr) {
    complain(board, "Runlength Encoder ERROR");
    return -1;
  }
  // Set before any traffic, so that a failed reset or address command
  // counts as part of the erase.
  ops::progress_phase(board, PHASE_ERASE, size);
  RleState rle_state = {data, size, BLOCK_SIZE, 0};

  // The address command before the erase already passes over a leading
  // run where whole runs are skipped; a region with nothing to write needs
  // no address at all.
  const uint32_t start = runs == Runs::Whole ? erased_run(rle_state, runs) : 0;
  if (ops::fpga_reset(board) != 0)
    return -1;
  uint32_t write_address = address + start;
  if (start < size && ops::set_write_addr(board, write_address) != 0)
    return -1;

  uint32_t sectors = size / SECTOR_SIZE;
  uint32_t first = address / SECTOR_SIZE;
  if (board.verbosity() >= 1) {
    if (sectors == 1)
      say(board, "Erasing Sector 0x%04x...\n", first);
    else
      say(board, "Erasing Sectors 0x%04x-0x%04x...\n", first,
          first + sectors - 1);
  }
  ops::progress_update(board, 0, 0);
  for (uint32_t i = 0; i < sectors; ++i) {
    if (erase_sector(board, first + i) != 0)
      return -1;
    ops::progress_done(board, (i + 1) * SECTOR_SIZE);
    ops::progress_update(board, i, sectors);
  }
  if (board.verbosity() >= 1) {
    say_line(board, "Erasing complete");
    say(board, "Flashing data (addr:%08x size:%08x)...\n", address, size);
  }

  ops::progress_phase(board, PHASE_WRITE, size);
  ops::progress_update(board, 0, 0);
  rle_state.position = start;
  uint32_t done = start;
  if (done > 0) {
    ops::progress_done(board, done);
    ops::progress_update(board, done, size);
  }
  while (done < size) {
    uint32_t skip = erased_run(rle_state, runs);
    if (skip > 0) {
      rle_state.position += skip;
      write_address += skip;
      done += skip;
      if ((runs == Runs::Bounded || done < size) &&
          ops::set_write_addr(board, write_address) != 0)
        return -1;
    } else {
      const uint8_t *block = data + rle_state.position;
      rle_state.position += BLOCK_SIZE;
      if (write_block(board, block) != 0)
        return -1;
      write_address += BLOCK_SIZE;
      done += BLOCK_SIZE;
    }
    ops::progress_done(board, done);
    ops::progress_update(board, done, size);
  }
  if (board.verbosity() >= 1)
    say_line(board, "Flashing complete");
  return 0;
}

} // namespace

int ops::writeflash(OrvaneHandle &board, const uint8_t *data, uint32_t size,
                    uint32_t address) {
  return write_region(board, "orvane_writeflash", data, size, address,
                      Runs::Bounded);
}

int ops::restoreflash(OrvaneHandle &board, const uint8_t *data, uint32_t size,
                      uint32_t address) {
  return write_region(board, "orvane_restoreflash", data, size, address,
                      Runs::Whole);
}

int ops::writeflash_slot(OrvaneHandle &board, const uint8_t *data,
                         uint32_t slot) {
  // Checked here because slot * SLOT_SIZE wraps round for large numbers.
  if (slot >= FLASH_SIZE / SLOT_SIZE) {
    complain(board, "orvane_writeflash: bad address\n");
    return -1;
  }
  return writeflash(board, data, SLOT_SIZE, slot * SLOT_SIZE);
}

int ops::writeflash_all(OrvaneHandle &board, const uint8_t *data) {
  return writeflash(board, data, FLASH_SIZE, 0);
}

extern "C" {

int orvane_writeflash(const uint8_t *data, uint32_t size, uint32_t address) {
  return ops::writeflash(default_board(), data, size, address);
}

int orvane_restoreflash(const uint8_t *data, uint32_t size, uint32_t address) {
  return ops::restoreflash(default_board(), data, size, address);
}

int orvane_writeflash_slot(const uint8_t *data, uint32_t slot) {
  return ops::writeflash_slot(default_board(), data, slot);
}

int orvane_writeflash_all(const uint8_t *data) {
  return ops::writeflash_all(default_board(), data);
}

} // extern "C"

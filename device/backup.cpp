// Backups: a slot or the whole flash as a file holds it, raw, and written
// back whole, one slot at a time.
#include "handle.h"
#include "operation.h"
#include "orvane.h"

int ops::writeflash_slots(OrvaneHandle &board, const uint8_t *data,
                          uint32_t first, uint32_t count, uint32_t *written) {
  if (written != nullptr)
    *written = 0;
  if (first >= SLOT_COUNT || count == 0 || count > SLOT_COUNT - first) {
    complain(board, "orvane_writeflash_slots: bad slots\n");
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Only here: once a slot's erase has begun, stopping before its write
    // is complete would leave it unusable.
    if (stop_requested(board))
      return OP_STOPPED;
    if (restoreflash(board, data + uint64_t{i} * SLOT_SIZE, SLOT_SIZE,
                     (first + i) * SLOT_SIZE) != 0)
      return -1;
    if (written != nullptr)
      *written = i + 1;
  }
  return 0;
}

extern "C" {

int orvane_check_backup(int32_t slot, uint64_t length) {
  uint64_t size;
  if (slot == ALL_SLOTS)
    size = FLASH_SIZE;
  else if (slot >= 0 && slot < static_cast<int32_t>(SLOT_COUNT))
    size = SLOT_SIZE;
  else
    return BACKUP_NO_SLOT;
  return length == size ? BACKUP_OK : BACKUP_WRONG_SIZE;
}

int orvane_writeflash_slots(const uint8_t *data, uint32_t first, uint32_t count,
                            uint32_t *written) {
  return ops::writeflash_slots(default_board(), data, first, count, written);
}

} // extern "C"

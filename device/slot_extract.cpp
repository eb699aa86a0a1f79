// Reading a slot's image back into the bitstream and the ROM it was built
// from. The record comes from the board and may point anywhere: nothing is
// read or copied from outside the slot (orvane_record_in_slot).
#include "handle.h"
#include "orvane.h"

int ops::extract_info(OrvaneHandle &board, uint32_t slot, CoreInfo *info) {
  int result = readslotinfo(board, slot, info);
  if (result != SLOT_VALID)
    return result;
  return orvane_record_in_slot(info) ? SLOT_VALID : SLOT_OUTSIDE;
}

int ops::extract(OrvaneHandle &board, uint32_t slot, const CoreInfo *info,
                 uint8_t *image, uint8_t *core) {
  if (slot >= SLOT_COUNT || !orvane_record_in_slot(info))
    return SLOT_OUTSIDE;
  int result = readflash(board, image, info->rom_offset + info->rom_length,
                         slot * SLOT_SIZE);
  if (result != 0)
    return result;
  orvane_reverse_bits(core, image + info->core_offset, info->core_length);
  return 0;
}

extern "C" {

int orvane_extract_info(uint32_t slot, CoreInfo *info) {
  return ops::extract_info(default_board(), slot, info);
}

int orvane_extract(uint32_t slot, const CoreInfo *info, uint8_t *image,
                   uint8_t *core) {
  return ops::extract(default_board(), slot, info, image, core);
}

} // extern "C"

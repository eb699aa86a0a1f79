// Reading a slot's image back into the bitstream and the ROM it was built
// from. The record comes from the board and may point anywhere: nothing is
// read or copied from outside the slot (orvane_record_in_slot).
#include "orvane.h"

extern "C" {

int orvane_extract_info(uint32_t slot, CoreInfo *info) {
  int result = orvane_readslotinfo(slot, info);
  if (result != SLOT_VALID)
    return result;
  return orvane_record_in_slot(info) ? SLOT_VALID : SLOT_OUTSIDE;
}

int orvane_extract(uint32_t slot, const CoreInfo *info, uint8_t *image,
                   uint8_t *core) {
  if (slot >= SLOT_COUNT || !orvane_record_in_slot(info))
    return SLOT_OUTSIDE;
  int result = orvane_readflash(image, info->rom_offset + info->rom_length,
                                slot * SLOT_SIZE);
  if (result != 0)
    return result;
  orvane_reverse_bits(core, image + info->core_offset, info->core_length);
  return 0;
}

} // extern "C"

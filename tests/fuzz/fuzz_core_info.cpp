// Arbitrary slot contents: the record reader must never crash, read out of
// bounds, or accept a record that breaks its own limits.
#include <cstring>

#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_board();
  SlotContent slot(data, size);
  CoreInfo info;
  std::memset(&info, 0, sizeof info);
  if (orvane_readcoreinfo(0, &info) != 0)
    return 0;
  bool valid = std::memcmp(info.magic, "orvk", 4) == 0 && info.version == 1 &&
               info.core_length >= 42 && info.core_length <= 0xFFFFF &&
               info.core_offset >= 3 && info.core_offset <= 0xFFFFF &&
               info.rom_length <= 0xFFFFF && info.rom_offset >= 42 &&
               info.rom_offset <= 0xFFFFF && info.record_offset >= 42 &&
               info.record_offset <= 0xFFFFF && info.record_length >= 16 &&
               info.record_length <= 0xFFFFF;
  if (!valid)
    std::abort();
  return 0;
}

// Arbitrary core, ROM and name, laid out as a slot image and read back: the
// record must come back field for field whenever its limits allow, and be
// refused otherwise.
#include <cstring>
#include <vector>

#include "fuzz_board.h"

namespace {

uint32_t take16(const uint8_t *&data, size_t &size) {
  uint32_t value = 0;
  for (int i = 0; i < 2 && size > 0; ++i, ++data, --size)
    value = value << 8 | *data;
  return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_board();
  // Small lengths keep runs fast; the layout does not change above them.
  uint32_t core_length = take16(data, size) & 0x1FFF;
  uint32_t rom_length = take16(data, size) & 0xFFF;
  CoreInfo info;
  std::memset(&info, 0, sizeof info);
  size_t name = std::min(size, sizeof info.name);
  if (name > 0)
    std::memcpy(info.name, data, name);
  data += name;
  size -= name;
  std::vector<uint8_t> core(core_length);
  for (size_t i = 0; i < core.size(); ++i)
    core[i] = size > 0 ? data[i % size] : 0;
  info.core_length = core_length;
  info.rom_length = rom_length;

  std::vector<uint8_t> image(3 + core_length + CORE_INFO_SIZE + rom_length,
                             0xFF);
  uint32_t rom_offset = build_core_image(image.data(), core.data(), &info);
  if (rom_offset != 3 + core_length + CORE_INFO_SIZE)
    std::abort();
  for (uint32_t i = 0; i < core_length; ++i) {
    uint8_t b = core[i], r = 0;
    for (int bit = 0; bit < 8; ++bit)
      r = static_cast<uint8_t>(r | ((b >> bit) & 1) << (7 - bit));
    if (image[3 + i] != r)
      std::abort();
  }

  SlotContent slot(image.data(), image.size());
  CoreInfo back;
  std::memset(&back, 0, sizeof back);
  int result = orvane_readcoreinfo(0, &back);
  bool readable = core_length >= 42;
  if ((result == 0) != readable)
    std::abort();
  if (result == 0 &&
      (std::memcmp(back.magic, "orvk", 4) != 0 || back.version != 1 ||
       back.core_length != core_length || back.core_offset != 3 ||
       back.rom_length != rom_length || back.rom_offset != rom_offset ||
       std::memcmp(back.name, info.name, sizeof info.name) != 0 ||
       back.record_length != CORE_INFO_SIZE ||
       back.record_offset != 3 + core_length))
    std::abort();
  return 0;
}

// The flash image a completed update must leave at address 0, laid out
// here on its own, without the library, so that tests compare the
// program's work with an independent account of the format.
#ifndef ORVANE_TESTS_EXPECTED_IMAGE_H
#define ORVANE_TESTS_EXPECTED_IMAGE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace expected {

inline uint8_t bit_reversed(uint8_t byte) {
  uint8_t result = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (byte & (1u << bit))
      result |= static_cast<uint8_t>(0x80u >> bit);
  return result;
}

inline void put_be(std::vector<uint8_t> &bytes, size_t at, uint32_t value,
                   int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// The image's length on the flash: prefix, core, record and ROM, rounded
// up to whole 64 KiB sectors.
inline size_t image_length(size_t core_size, size_t rom_size) {
  const size_t sector = 0x10000;
  return (3 + core_size + 96 + rom_size + sector - 1) / sector * sector;
}

// The ROM offset as a 24-bit prefix, the bit-reversed core, the 96-byte
// record (the name field zero behind the name), the ROM, and erased bytes
// up to the end of the last sector. Core and ROM are any byte containers.
template <class Core, class Rom>
std::vector<uint8_t> image(const Core &core, const Rom &rom,
                           const std::string &name) {
  const size_t record = 3 + core.size();
  const size_t rom_offset = record + 96;
  std::vector<uint8_t> image(image_length(core.size(), rom.size()), 0xFF);
  put_be(image, 0, static_cast<uint32_t>(rom_offset), 3);
  for (size_t i = 0; i < core.size(); ++i)
    image[3 + i] = bit_reversed(static_cast<uint8_t>(core[i]));
  std::fill_n(image.begin() + record, 96, 0);
  std::copy_n("orvk", 4, image.begin() + record);
  put_be(image, record + 4, 1, 4);
  put_be(image, record + 8, static_cast<uint32_t>(core.size()), 4);
  put_be(image, record + 12, 3, 4);
  put_be(image, record + 16, static_cast<uint32_t>(rom.size()), 4);
  put_be(image, record + 20, static_cast<uint32_t>(rom_offset), 4);
  std::copy(name.begin(), name.end(), image.begin() + record + 24);
  put_be(image, record + 88, 96, 4);
  put_be(image, record + 92, static_cast<uint32_t>(record), 4);
  for (size_t i = 0; i < rom.size(); ++i)
    image[rom_offset + i] = static_cast<uint8_t>(rom[i]);
  return image;
}

} // namespace expected

#endif

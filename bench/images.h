// The images both benchmarks flash, made the same way so that their figures
// compare.
#ifndef ORVANE_BENCH_IMAGES_H
#define ORVANE_BENCH_IMAGES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orvane.h"

namespace bench {

inline std::vector<uint8_t> random_bytes(size_t size, uint32_t seed,
                                         bool erased_too) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> data(size);
  // Without erased bytes the data has no run the writer could skip.
  for (uint8_t &byte : data)
    byte = static_cast<uint8_t>(erased_too ? generator() & 0xFF
                                           : generator() % 0xFF);
  return data;
}

inline std::vector<uint8_t> typical_bitstream() {
  return random_bytes(700000, 1, false);
}

inline std::vector<uint8_t> typical_rom() {
  return random_bytes(16384, 2, true);
}

// What the updater writes: a 700,000-byte bitstream and a 16 KiB ROM behind
// the record, erased bytes up to the next sector boundary.
inline std::vector<uint8_t> typical_image() {
  std::vector<uint8_t> bitstream = typical_bitstream();
  std::vector<uint8_t> rom = typical_rom();
  CoreInfo info;
  std::memset(&info, 0, sizeof info);
  std::strcpy(info.name, "typical core");
  info.core_length = static_cast<uint32_t>(bitstream.size());
  info.rom_length = static_cast<uint32_t>(rom.size());
  std::vector<uint8_t> image(SLOT_SIZE, 0xFF);
  uint32_t rom_offset = build_core_image(image.data(), bitstream.data(), &info);
  std::copy(rom.begin(), rom.end(), image.begin() + rom_offset);
  uint32_t length = (rom_offset + info.rom_length + SECTOR_SIZE - 1) /
                    SECTOR_SIZE * SECTOR_SIZE;
  image.resize(length);
  return image;
}

} // namespace bench

#endif

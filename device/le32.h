// Addresses in request reports are stored least significant byte first.
#ifndef ORVANE_LE32_H
#define ORVANE_LE32_H

#include <stdint.h>

inline void put_le32(uint8_t *bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

#endif

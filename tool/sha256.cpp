// SHA-256 of what a station wrote, for its log. Written here rather than
// taken from a library: the tool is also cross-built for Windows, where no
// packaged hashing library comes with the cross compiler.
#include <cstdio>

#include "many.h"

namespace tool {

namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value. The callers pass 2 to 25.
uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  // Words are big-endian whatever the host's byte order; the casts keep a byte of 0x80 or more
  // from being shifted into an int's sign bit.
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 |
           static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    // The last term is a plain shift, not a rotation: >> binds tighter than ^.
    uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ w[i - 15] >> 3;
    uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ w[i - 2] >> 10;
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  for (int i = 0; i < 8; ++i)
    v[i] = state[i];
  for (int i = 0; i < 64; ++i) {
    uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
    uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + choice + kRound[i] + w[i];
    uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
    uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // Runs from the top down so that each word is copied before it is overwritten. The old v[7] is
    // already in t1, and v[4] then holds the old v[3], to which t1 is added.
    for (int k = 7; k > 0; --k)
      v[k] = v[k - 1];
    v[4] += t1;
    v[0] = t1 + s0 + majority;
  }
  // Adding to the incoming state chains this block to those before it, so blocks must be
  // compressed in order.
  for (int i = 0; i < 8; ++i)
    state[i] += v[i];
}

} // namespace

std::string sha256_hex(const uint8_t *data, std::size_t size) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // For 150 bytes, whole is 128 and rest 22. For none, both are 0 and data is never read.
  std::size_t whole = size / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64)
    compress(state, data + at);
  // The rest, the 0x80 marker and the length in bits: one block or two.
  uint8_t tail[128] = {};
  std::size_t rest = size - whole;
  for (std::size_t i = 0; i < rest; ++i)
    tail[i] = data[whole + i];
  tail[rest] = 0x80;
  // The marker and length take 9 bytes: a rest of 55 just fills one block, 56 needs a second.
  std::size_t blocks = rest < 56 ? 1 : 2;
  // Widened before multiplying, so a 32-bit size_t cannot wrap.
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  // Big-endian, ending at the last block's final byte: 3 bytes of input give tail[63] = 24.
  for (int i = 0; i < 8; ++i)
    tail[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (std::size_t b = 0; b < blocks; ++b)
    compress(state, tail + 64 * b);
  std::string hex;
  // Eight digits and the terminating zero; the padding keeps leading zeros, so the digest always
  // has 64 characters.
  char digits[9];
  for (uint32_t word : state) {
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

} // namespace tool

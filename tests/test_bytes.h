// Bytes for the tests that run programs: random content, whole files, and
// the sanitizer options a child under umockdev's preload needs.
#ifndef ORVANE_TESTS_TEST_BYTES_H
#define ORVANE_TESTS_TEST_BYTES_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace testbytes {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t &byte : bytes)
    byte = static_cast<uint8_t>(generator());
  return bytes;
}

// A whole file; empty when it cannot be read. In one read: flash dumps are
// 16 MiB, which a byte-wise copy takes long for in an unoptimised build.
inline Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  const std::streamoff size = in.tellg();
  if (size <= 0)
    return {};
  Bytes bytes(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// An instrumented child sees umockdev's preload library ahead of the
// sanitizer runtime.
inline std::string asan_options() {
  const char *given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  return options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
}

} // namespace testbytes

#endif

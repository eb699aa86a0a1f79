// Arbitrary directory entry names: the core-file test and the display name
// must stay within their bounds and follow their rules.
#include <cstdlib>
#include <cstring>
#include <string>

#include "input.h"
#include "orvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An entry name is text without a zero byte, at most 255 bytes.
  std::string entry(reinterpret_cast<const char *>(data),
                    std::min<size_t>(size, 255));
  entry = entry.substr(0, entry.find('\0'));
  std::string path = "./UPDATE/" + entry;

  bool chosen = is_core_name(entry.c_str());
  bool expected =
      entry.size() >= 6 && entry.compare(entry.size() - 4, 4, ".rbf") == 0;
  if (chosen != expected)
    std::abort();

  // Guard bytes around the 64-byte field.
  char field[64 + 16];
  std::memset(field, 0x5A, sizeof field);
  orvane_core_name(path.c_str(), field + 8);
  const char *name = field + 8;
  size_t length = strnlen(name, 64);
  if (length > 63)
    std::abort();
  for (size_t i = 0; i < 8; ++i)
    if (field[i] != 0x5A || field[8 + 64 + i] != 0x5A)
      std::abort();

  size_t slash = path.find_last_of("/\\");
  std::string stem = path.substr(slash + 1);
  stem = stem.substr(0, stem.find('.')).substr(0, 63);
  for (char &c : stem)
    if (c == '_')
      c = ' ';
  if (stem != std::string(name, length))
    std::abort();
  return 0;
}

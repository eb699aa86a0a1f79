// Numbers and choices on the command line.
#include <cstdlib>

#include "orvane.h"
#include "tool.h"

namespace tool {

// Builds the value digit by digit and hands any failure to bad(), which reports the text together
// with the limit. Because value is at most max before each step, the multiplication cannot wrap
// for a max below 2^60.
uint64_t parse_number(const std::string &text, const char *what, uint64_t max) {
  auto bad = [&]() -> uint64_t {
    fail(kBadInput, std::string("bad ") + what + " '" + text +
                        "': expected a number, decimal or 0x hex, at most " +
                        std::to_string(max));
  };
  bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::size_t start = hex ? 2 : 0;
  // Only empty text ends here, since the prefix counts as hex only with something after it. A bare
  // "0x" is read as decimal and fails at the 'x'.
  if (text.size() == start)
    return bad();
  uint64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return bad();
    // "0x1F" gives 1, then 1 * 16 + 15 = 31.
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > max)
      return bad();
  }
  return value;
}

uint32_t parse_slot(const std::string &text) {
  // Slots count from 0, so the limit is one less than the number that fit in the flash.
  return static_cast<uint32_t>(
      parse_number(text, "slot", FLASH_SIZE / SLOT_SIZE - 1));
}

int choose_link_form(const std::string &option, bool option_given) {
  const char *environment = std::getenv("ORVANE_LINK");
  // An option that was given wins over the environment, even when it is empty. This return also
  // keeps a null pointer out of the string built below.
  if (!option_given && (environment == nullptr || *environment == '\0'))
    return ORVANE_LINK_PLAIN;
  const std::string text = option_given ? option : environment;
  const int form = orvane_parse_link_form(text.c_str());
  if (form < 0)
    fail(kBadInput, std::string("bad link form '") + text + "' (" +
                        (option_given ? "--link" : "ORVANE_LINK") +
                        "): expected plain or posted");
  return form;
}

} // namespace tool

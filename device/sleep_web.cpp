#include <emscripten.h>

#include "orvane.h"

// Yields to the browser while it waits (-sASYNCIFY); a busy wait would
// freeze the page.
void sleep_ms(unsigned int milliseconds) { emscripten_sleep(milliseconds); }

uint64_t orvane_clock_us(void) {
  return static_cast<uint64_t>(emscripten_get_now() * 1000.0);
}

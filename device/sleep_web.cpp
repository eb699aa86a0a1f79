#include <emscripten.h>

#include "orvane.h"

// Yields to the browser while it waits (-sASYNCIFY); a busy wait would
// freeze the page.
void sleep_ms(unsigned int milliseconds) { emscripten_sleep(milliseconds); }

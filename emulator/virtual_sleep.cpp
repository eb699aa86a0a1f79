// The library's pause, on a virtual clock: in-process tests and the
// benchmark never wait.
#include "fake_usb.h"
#include "host.h"
#include "orvane.h"

namespace emu {

namespace {
uint64_t clock_ms = 0;
}

uint64_t virtual_ms() { return clock_ms; }
void reset_virtual_ms() { clock_ms = 0; }
void advance_virtual_ms(uint64_t ms) { clock_ms += ms; }

} // namespace emu

extern "C" void sleep_ms(unsigned int milliseconds) {
  emu::advance_virtual_ms(milliseconds);
}

uint64_t clock_ms() { return emu::virtual_ms(); }

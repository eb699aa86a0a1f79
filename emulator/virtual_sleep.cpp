// The library's pause, on a virtual clock: in-process tests and the
// benchmark never wait.
#include <atomic>

#include "fake_usb.h"
#include "host.h"
#include "orvane.h"

namespace emu {

namespace {
// Atomic, as boards used from several threads all sleep on it.
std::atomic<uint64_t> clock_us{0};
} // namespace

uint64_t virtual_ms() { return clock_us / 1000u; }
uint64_t virtual_us() { return clock_us; }
void reset_virtual_ms() { clock_us = 0; }
void advance_virtual_ms(uint64_t ms) { clock_us += ms * 1000u; }
void advance_virtual_us(uint64_t us) { clock_us += us; }

} // namespace emu

extern "C" void sleep_ms(unsigned int milliseconds) {
  emu::advance_virtual_ms(milliseconds);
}

uint64_t clock_ms() { return emu::virtual_ms(); }

uint64_t orvane_clock_us(void) { return emu::virtual_us(); }

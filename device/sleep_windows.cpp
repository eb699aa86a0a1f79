/*
 * Waits through Win32 and keeps time from two separate system counters.
 */
#include <windows.h>

#include "host.h"
#include "orvane.h"

void sleep_ms(unsigned int milliseconds) { Sleep(milliseconds); }

uint64_t clock_ms() { return GetTickCount64(); }

uint64_t orvane_clock_us(void) {
  static LARGE_INTEGER frequency = {};
  if (frequency.QuadPart == 0)
    QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  const uint64_t per_second = static_cast<uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart, as ticks * 1000000 could overflow on a long
  // uptime.
  return ticks / per_second * 1000000u +
         ticks % per_second * 1000000u / per_second;
}

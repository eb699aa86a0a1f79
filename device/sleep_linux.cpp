/*
 * Waits and reads the monotonic clock, which setting the wall clock does not move; milliseconds
 * are the microsecond reading divided down.
 */
#include <time.h>
#include <unistd.h>

#include "host.h"
#include "orvane.h"

void sleep_ms(unsigned int milliseconds) { usleep(milliseconds * 1000u); }

uint64_t clock_ms() { return orvane_clock_us() / 1000u; }

uint64_t orvane_clock_us(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

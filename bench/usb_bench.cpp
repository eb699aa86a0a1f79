// usb-bench: flashes the typical slot-0 image (a 700,000-byte bitstream
// without erased bytes and a 16 KiB ROM) through the device library and the
// system's libusb. Run it under orvane-emu, which stands in for the board:
//
//   orvane-emu --stats -- usb-bench
//
// It counts the library's transfers (the link with libusb_interrupt_transfer
// wrapped) and prints round trips per second and the CPU time this process,
// the host side, spends per round trip.
#include <libusb.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "images.h"
#include "orvane.h"

namespace {

unsigned long long out_transfers = 0;
unsigned long long in_transfers = 0;

double clock_ms(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

} // namespace

extern "C" int __real_libusb_interrupt_transfer(libusb_device_handle *,
                                                unsigned char, unsigned char *,
                                                int, int *, unsigned int);

extern "C" int __wrap_libusb_interrupt_transfer(libusb_device_handle *handle,
                                                unsigned char endpoint,
                                                unsigned char *data, int length,
                                                int *transferred,
                                                unsigned int timeout) {
  ++((endpoint & LIBUSB_ENDPOINT_IN) != 0 ? in_transfers : out_transfers);
  return __real_libusb_interrupt_transfer(handle, endpoint, data, length,
                                          transferred, timeout);
}

int main() {
  const std::vector<uint8_t> image = bench::typical_image();
  if (orvane_usb_init(0) != 0) {
    fprintf(stderr, "usb-bench: no board; run it under orvane-emu\n");
    return 1;
  }
  const uint32_t sectors = static_cast<uint32_t>(image.size()) / SECTOR_SIZE;
  double wall = clock_ms(CLOCK_MONOTONIC);
  double cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  int result =
      orvane_writeflash(image.data(), static_cast<uint32_t>(image.size()), 0);
  wall = clock_ms(CLOCK_MONOTONIC) - wall;
  cpu = clock_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu;
  orvane_usb_close();
  if (result != 0) {
    fprintf(stderr, "usb-bench: the write failed\n");
    return 1;
  }
  // The library's own pauses: 400 ms after the FPGA reset, 1 ms before
  // each erase reply.
  const double pauses = 400.0 + sectors;
  const double busy = wall - pauses;
  printf("typical slot-0 image through the real libusb (%zu bytes, %u "
         "sectors)\n",
         image.size(), sectors);
  printf("  transfers: %llu OUT, %llu IN (round trips)\n", out_transfers,
         in_transfers);
  printf("  wall %.0f ms (%.0f ms of it the library's fixed pauses)\n", wall,
         pauses);
  printf("  round trips per second: %.0f (pauses excluded)\n",
         in_transfers / (busy / 1e3));
  printf("  host CPU per round trip: %.1f us (%.0f ms in all, %.0f ms per "
         "MiB)\n",
         cpu * 1e3 / in_transfers, cpu,
         cpu / (static_cast<double>(image.size()) / 0x100000));
  return 0;
}

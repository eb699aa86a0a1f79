// flash-bench: flashes representative images through the device library
// against the in-process board and sets the host CPU time it takes beside
// the time the same traffic needs on a full-speed USB link.
//
// Link model: every interrupt transfer, request or reply, takes one 1 ms
// frame, and every sector erase takes the erase time (--erase-ms). The
// library's own pauses (400 ms after the FPGA reset, 1 ms before each erase
// reply) are shown but left out of the model, so the ratio does not flatter.
//
// Host time is the CPU time of the whole process during the write, so it
// includes the board model and the libusb stand-in, not only the library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "images.h"
#include "orvane.h"

namespace {

const uint32_t kMiB = 0x100000;

struct Image {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t address;
};

struct Figures {
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t skips = 0;
  uint64_t erases = 0;
  uint64_t pause_ms = 0;
  double host_ms = 0;
};

double cpu_ms() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

Image typical_slot0() {
  return {"slot 0, typical core", bench::typical_image(), 0};
}

// Alternating 4 KiB stretches of data and of erased bytes.
Image half_erased_slot() {
  std::vector<uint8_t> data = bench::random_bytes(SLOT_SIZE, 3, true);
  for (uint32_t at = 4096; at < SLOT_SIZE; at += 8192)
    std::fill_n(data.begin() + at, 4096, 0xFF);
  return {"slot 1, half erased", data, SLOT_SIZE};
}

bool flash_one(const Image &image, Figures *figures) {
  emu::Config config;
  config.record = false;
  emu::fake_reset(config);
  if (orvane_usb_init(0) != 0)
    return false;
  progress_set_callback(1000, progress_store);
  emu::reset_virtual_ms();
  const emu::Counters before = emu::fake_board().counters();

  double start = cpu_ms();
  int result = orvane_writeflash(image.data.data(),
                                 static_cast<uint32_t>(image.data.size()),
                                 image.address);
  figures->host_ms = cpu_ms() - start;

  const emu::Counters &after = emu::fake_board().counters();
  uint64_t transfers = after.transfers - before.transfers;
  figures->requests = after.requests - before.requests;
  figures->replies = transfers - figures->requests;
  // The first address command sets the region's start; the rest skip.
  figures->skips = after.address_commands - before.address_commands - 1;
  figures->erases = after.erases - before.erases;
  figures->pause_ms = emu::virtual_ms();

  const std::vector<uint8_t> &flash = emu::fake_board().flash();
  bool same = std::equal(image.data.begin(), image.data.end(),
                         flash.begin() + image.address);
  orvane_usb_close();
  if (result != 0 || !same) {
    fprintf(stderr, "flash-bench: %s: %s\n", image.name.c_str(),
            result != 0 ? "the write failed" : "the flash differs");
    return false;
  }
  return true;
}

void usage() {
  fprintf(stderr, "usage: flash-bench [--erase-ms N] [--repeat N]\n"
                  "  --erase-ms N  modeled erase time per sector (default "
                  "100)\n"
                  "  --repeat N    runs per image; the least host time is "
                  "shown (default 3)\n");
}

bool parse_count(const char *text, long *value) {
  char *end = nullptr;
  *value = strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value >= 0 && *value <= 100000;
}

} // namespace

int main(int argc, char **argv) {
  long erase_ms = 100;
  long repeat = 3;
  for (int i = 1; i < argc; ++i) {
    long *target = strcmp(argv[i], "--erase-ms") == 0 ? &erase_ms
                   : strcmp(argv[i], "--repeat") == 0 ? &repeat
                                                      : nullptr;
    if (target == nullptr || i + 1 == argc || !parse_count(argv[++i], target) ||
        (target == &repeat && repeat == 0)) {
      usage();
      return 2;
    }
  }

  std::vector<Image> images;
  images.push_back(typical_slot0());
  images.push_back(
      {"whole flash, random", bench::random_bytes(FLASH_SIZE, 4, true), 0});
  images.push_back(
      {"whole flash, erased", std::vector<uint8_t>(FLASH_SIZE, 0xFF), 0});
  images.push_back(half_erased_slot());

  printf("link model: 1 ms per interrupt transfer, %ld ms per sector erase\n",
         erase_ms);
  printf("%-22s %8s %9s %9s %8s %7s %10s %9s %11s %8s\n", "image", "bytes",
         "reports", "replies", "skips", "erases", "link ms", "pause ms",
         "host ms/MiB", "host %");
  bool all_met = true;
  for (const Image &image : images) {
    Figures best;
    for (long run = 0; run < repeat; ++run) {
      Figures figures;
      if (!flash_one(image, &figures))
        return 1;
      if (run == 0 || figures.host_ms < best.host_ms)
        best = figures;
    }
    double link_ms = static_cast<double>(best.requests + best.replies) +
                     static_cast<double>(best.erases) * erase_ms;
    double mib = static_cast<double>(image.data.size()) / kMiB;
    double share = 100.0 * best.host_ms / link_ms;
    all_met = all_met && share < 1.0;
    printf("%-22s %8zu %9llu %9llu %8llu %7llu %10.0f %9llu %11.2f %8.4f\n",
           image.name.c_str(), image.data.size(),
           static_cast<unsigned long long>(best.requests),
           static_cast<unsigned long long>(best.replies),
           static_cast<unsigned long long>(best.skips),
           static_cast<unsigned long long>(best.erases), link_ms,
           static_cast<unsigned long long>(best.pause_ms), best.host_ms / mib,
           share);
  }
  printf("target: host time under 1%% of link time for every image: %s\n",
         all_met ? "met" : "MISSED");
  return all_met ? 0 : 1;
}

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
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "fake_usb.h"
#include "images.h"
#include "orvane.h"
#include "tool.h"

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
  uint64_t resets = 0;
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

// With `recording` set, the session is recorded into that file, as
// orvane --record and ORVANE_RECORD do.
bool flash_one(const Image &image, Figures *figures,
               const std::string &recording = "") {
  emu::Config config;
  config.record = false;
  emu::fake_reset(config);
  const char *argv[] = {"flash-bench"};
  if (!recording.empty() &&
      orvane_record_start(recording.c_str(), "flash-bench", 1, argv) != 0) {
    fprintf(stderr, "flash-bench: cannot record into %s\n", recording.c_str());
    return false;
  }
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
  figures->resets = after.resets - before.resets;
  figures->pause_ms = emu::virtual_ms();

  const std::vector<uint8_t> &flash = emu::fake_board().flash();
  bool same = std::equal(image.data.begin(), image.data.end(),
                         flash.begin() + image.address);
  orvane_usb_close();
  if (!recording.empty() && orvane_record_stop() != 0) {
    fprintf(stderr, "flash-bench: the recording failed\n");
    return false;
  }
  if (result != 0 || !same) {
    fprintf(stderr, "flash-bench: %s: %s\n", image.name.c_str(),
            result != 0 ? "the write failed" : "the flash differs");
    return false;
  }
  return true;
}

// What the board tool does for a slot: `orvane read` of a whole slot and
// `orvane write --verify` of the typical image, run as the program runs
// them (file reading and writing included), against the transfers the
// protocol cannot do without.
struct ToolFigures {
  uint64_t transfers = 0;
  uint64_t erases = 0;
  uint64_t resets = 0; // sent once per process, so counted where it went out
  double host_ms = 0;
};

void put_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool tool_one(bool write, const std::string &dir, ToolFigures *figures) {
  emu::Config config;
  config.record = false;
  emu::fake_reset(config);
  emu::reset_virtual_ms();
  tool::Options options;
  options.quiet = true;
  // The commands' report lines are not figures.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  double start = cpu_ms();
  int status = 1;
  try {
    if (write)
      status = tool::command_write(options, "0", dir + "/typical_core.rbf",
                                   dir + "/typical.rom", "", false, true);
    else
      status = tool::command_read(options, false, {"0", dir + "/slot0.bin"});
  } catch (const tool::Failure &failure) {
    fprintf(stderr, "flash-bench: %s\n", failure.what());
  }
  figures->host_ms = cpu_ms() - start;
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const emu::Counters &counters = emu::fake_board().counters();
  figures->transfers = counters.transfers;
  figures->erases = counters.erases;
  figures->resets = counters.resets;
  return status == 0;
}

// The typical slot-0 write recorded: the capture's size and the host time
// it adds, against the same write without.
bool recording_figures(long erase_ms, long repeat, const Figures &plain) {
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("flash-bench-" + std::to_string(getpid()) + ".pcapng"))
          .string();
  Figures best;
  for (long run = 0; run < repeat; ++run) {
    Figures figures;
    if (!flash_one(typical_slot0(), &figures, path)) {
      std::filesystem::remove(path);
      return false;
    }
    if (run == 0 || figures.host_ms < best.host_ms)
      best = figures;
  }
  const uint64_t size = std::filesystem::file_size(path);
  std::filesystem::remove(path);
  const uint64_t transfers = best.requests + best.replies;
  const double link_ms = static_cast<double>(transfers) +
                         static_cast<double>(best.erases) * erase_ms;
  const double share = 100.0 * best.host_ms / link_ms;
  const double added = best.host_ms - plain.host_ms;
  printf("\nrecorded (orvane --record, ORVANE_RECORD), slot 0, typical core:\n"
         "  capture %llu bytes (%.1f MiB, %.1f bytes per transfer)\n"
         "  host ms %.1f against %.1f without (%+.1f ms, %+.2f us per "
         "transfer); host %% %.4f\n",
         static_cast<unsigned long long>(size),
         static_cast<double>(size) / kMiB,
         static_cast<double>(size) / static_cast<double>(transfers),
         best.host_ms, plain.host_ms, added,
         1000.0 * added / static_cast<double>(transfers), share);
  return share < 1.0;
}

bool tool_figures(long erase_ms, long repeat, const Figures &typical_write) {
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("flash-bench-" + std::to_string(getpid())))
                        .string();
  std::filesystem::create_directories(dir);
  put_file(dir + "/typical_core.rbf", bench::typical_bitstream());
  put_file(dir + "/typical.rom", bench::typical_rom());
  const uint32_t image = static_cast<uint32_t>(bench::typical_image().size());
  struct Row {
    const char *name;
    bool write;
    uint64_t floor;
  };
  // The read address, then one round trip per block; for the write the
  // version query (the SD card check), the writer's own transfers and the
  // read-back. The FPGA reset is added where it went out.
  const Row rows[] = {
      {"orvane read (slot)", false, 1 + 2ull * (SLOT_SIZE / BLOCK_SIZE)},
      {"orvane write --verify", true,
       2 + typical_write.requests + typical_write.replies -
           typical_write.resets + 1 + 2ull * (image / BLOCK_SIZE)},
  };
  printf("\n%-24s %10s %10s %8s %10s %9s %8s\n", "tool command", "transfers",
         "floor", "x floor", "link ms", "host ms", "host %");
  bool all_met = true;
  for (const Row &row : rows) {
    ToolFigures best;
    for (long run = 0; run < repeat; ++run) {
      ToolFigures figures;
      if (!tool_one(row.write, dir, &figures)) {
        std::filesystem::remove_all(dir);
        return false;
      }
      if (run == 0 || figures.host_ms < best.host_ms)
        best = figures;
    }
    double link_ms = static_cast<double>(best.transfers) +
                     static_cast<double>(best.erases) * erase_ms;
    double share = 100.0 * best.host_ms / link_ms;
    uint64_t floor = row.floor + best.resets;
    all_met = all_met && share < 1.0;
    printf("%-24s %10llu %10llu %8.3f %10.0f %9.1f %8.4f\n", row.name,
           static_cast<unsigned long long>(best.transfers),
           static_cast<unsigned long long>(floor),
           static_cast<double>(best.transfers) / floor, link_ms, best.host_ms,
           share);
  }
  std::filesystem::remove_all(dir);
  return all_met;
}

// A golden flash as boards are preloaded with: the typical core in slots 0
// and 1, every other slot erased.
std::vector<uint8_t> golden_flash() {
  std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
  const std::vector<uint8_t> core = bench::typical_image();
  for (uint32_t slot = 0; slot < 2; ++slot)
    std::copy(core.begin(), core.end(), flash.begin() + slot * SLOT_SIZE);
  return flash;
}

// The transfers a write of the whole flash slot by slot cannot do without:
// two per erased sector and per block that is not erased, and one address
// command for each stretch of such blocks within a slot.
uint64_t restore_floor(const std::vector<uint8_t> &flash) {
  uint64_t blocks = 0;
  uint64_t stretches = 0;
  bool in_stretch = false;
  for (uint32_t at = 0; at < FLASH_SIZE; at += BLOCK_SIZE) {
    if (at % SLOT_SIZE == 0)
      in_stretch = false;
    const bool erased =
        std::all_of(flash.begin() + at, flash.begin() + at + BLOCK_SIZE,
                    [](uint8_t byte) { return byte == 0xFF; });
    if (!erased) {
      ++blocks;
      stretches += in_stretch ? 0 : 1;
    }
    in_stretch = !erased;
  }
  return 2ull * (FLASH_SIZE / SECTOR_SIZE) + 2 * blocks + stretches;
}

// What `orvane restore --all` (and the Python module's and the page's
// whole-flash restore) has the library do: the flash written back slot by
// slot, each erased and written before the next.
bool restore_figures(long erase_ms, long repeat) {
  const std::vector<uint8_t> image = golden_flash();
  Figures best;
  uint64_t addresses = 0;
  for (long run = 0; run < repeat; ++run) {
    emu::Config config;
    config.record = false;
    emu::fake_reset(config);
    if (orvane_usb_init(0) != 0)
      return false;
    const emu::Counters before = emu::fake_board().counters();
    double start = cpu_ms();
    int result = orvane_writeflash_slots(image.data(), 0, SLOT_COUNT, nullptr);
    double host_ms = cpu_ms() - start;
    const emu::Counters &after = emu::fake_board().counters();
    const bool same = emu::fake_board().flash() == image;
    Figures figures;
    figures.requests = after.requests - before.requests;
    figures.replies = after.transfers - before.transfers - figures.requests;
    figures.erases = after.erases - before.erases;
    figures.resets = after.resets - before.resets;
    figures.host_ms = host_ms;
    addresses = after.address_commands - before.address_commands;
    orvane_usb_close();
    if (result != 0 || !same) {
      fprintf(stderr, "flash-bench: golden flash: %s\n",
              result != 0 ? "the restore failed" : "the flash differs");
      return false;
    }
    if (run == 0 || figures.host_ms < best.host_ms)
      best = figures;
  }
  const uint64_t transfers = best.requests + best.replies;
  const uint64_t floor = restore_floor(image) + best.resets;
  const double link_ms = static_cast<double>(transfers) +
                         static_cast<double>(best.erases) * erase_ms;
  const double share = 100.0 * best.host_ms / link_ms;
  printf("\nwhole-flash restore (orvane restore --all) of a golden flash, "
         "the typical core\nin slots 0 and 1, the other slots erased:\n"
         "  %llu transfers (%llu reports, %llu replies), %llu address "
         "commands, %llu erases\n"
         "  floor %llu transfers (x %.3f); link ms %.0f; host ms %.1f; host "
         "%% %.4f\n",
         static_cast<unsigned long long>(transfers),
         static_cast<unsigned long long>(best.requests),
         static_cast<unsigned long long>(best.replies),
         static_cast<unsigned long long>(addresses),
         static_cast<unsigned long long>(best.erases),
         static_cast<unsigned long long>(floor),
         static_cast<double>(transfers) / static_cast<double>(floor), link_ms,
         best.host_ms, share);
  return share < 1.0;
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
  Figures typical_write;
  for (const Image &image : images) {
    Figures best;
    for (long run = 0; run < repeat; ++run) {
      Figures figures;
      if (!flash_one(image, &figures))
        return 1;
      if (run == 0 || figures.host_ms < best.host_ms)
        best = figures;
    }
    if (&image == &images.front())
      typical_write = best;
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
  all_met = recording_figures(erase_ms, repeat, typical_write) && all_met;
  all_met = tool_figures(erase_ms, repeat, typical_write) && all_met;
  all_met = restore_figures(erase_ms, repeat) && all_met;
  printf("target: host time under 1%% of link time for every image and "
         "command: %s\n",
         all_met ? "met" : "MISSED");
  return all_met ? 0 : 1;
}

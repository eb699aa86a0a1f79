// update: writes a new FPGA core and menu ROM into the board's flash and
// restarts the board on it.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"
#include "input.h"
#include "input_file.h"
#include "orvane.h"
#include "stop_signals.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be set by the build"
#endif

namespace {

const size_t WORK_BUFFER_SIZE = 0x2000000;
const char kInputDir[] = "./UPDATE";
const char kRomPath[] = "./UPDATE/rom-menu.bin";
const uint32_t kProgressScale = 1000;
const int kKeyU = 0x75;
const int kEndOfInput = EOF;

int app_verbosity = 0;
char core_path[256];

[[noreturn]] void wait_key_and_exit(int status) {
  puts("\npress any key.");
  read_key();
  exit(status);
}

void print_usage(void) {
  printf("update (beta %s) - Orvane updater.\n"
         "usage: update <options>\n"
         "-h --help                                  this help\n"
         "--verbose                                  enable verbose messages\n"
         "--debug                                    enable debug messages\n",
         __DATE__);
}

int print_progress(uint32_t fraction, uint32_t position) {
  stop_signals_line_open(1);
  printf("\r%s: %u.%u%% (%u bytes).", "Flashing", fraction / 10, fraction % 10,
         position);
  if (fraction == 1000)
    putchar('\n');
  int flushed = fflush(stdout);
  stop_signals_line_open(fraction != 1000);
  return flushed;
}

uint8_t *allocate_work_buffer() {
  uint8_t *buffer = static_cast<uint8_t *>(malloc(WORK_BUFFER_SIZE));
  if (buffer == nullptr) {
    fprintf(stderr, "out of memory: cannot allocate a work buffer.\n");
    wait_key_and_exit(-1);
  }
  return buffer;
}

// Reads a whole input file. A file larger than the limit, or one that cannot
// be read to its end, is refused: flashing part of a core bricks the board.
int load_input_file(uint8_t *buffer, const char *path) {
  long count = read_input_file(path, buffer, INPUT_LIMIT);
  switch (count) {
  case INPUT_CANNOT_OPEN:
    fprintf(stderr, "error opening: '%s'\n", path);
    exit(-1);
  case INPUT_READ_ERROR:
    fprintf(stderr, "error reading: '%s'\n", path);
    exit(-1);
  case INPUT_TOO_LARGE:
    fprintf(stderr, "file too large (more than %d bytes): '%s'\n", INPUT_LIMIT,
            path);
    exit(-1);
  default:
    return static_cast<int>(count);
  }
}

// Finds the core file in ./UPDATE and sets core_path. The listing runs as
// the invoking user: the program may hold more rights than its user.
void find_core_file() {
  if (use_real_file_identity() != 0) {
    fprintf(stderr, "cannot switch file access to the invoking user.\n");
    wait_key_and_exit(-1);
  }
  DIR *dir = opendir(kInputDir);
  if (dir == nullptr) {
    fprintf(stderr, "error opening: '%s'\n", kInputDir);
    wait_key_and_exit(-1);
  }
  bool found = false;
  while (struct dirent *entry = readdir(dir)) {
    if (!is_core_name(entry->d_name))
      continue;
    int length = snprintf(core_path, sizeof core_path, "%s/%s", kInputDir,
                          entry->d_name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof core_path) {
      fprintf(stderr,
              "core file name too long (at most %zu characters): '%s'\n",
              sizeof core_path - sizeof kInputDir - 1, entry->d_name);
      wait_key_and_exit(-1);
    }
    found = true;
    break;
  }
  if (closedir(dir) != 0) {
    fprintf(stderr, "error closing: '%s'\n", kInputDir);
    wait_key_and_exit(-1);
  }
  if (!found) {
    fprintf(stderr, "FPGA core not found.\n");
    wait_key_and_exit(-1);
  }
  if (use_own_file_identity() != 0) {
    fprintf(stderr, "cannot switch file access back from the invoking user.\n");
    wait_key_and_exit(-1);
  }
}

// With ORVANE_RECORD set, every transfer of the run goes into that file,
// created before anything reaches the board, and as the invoking user: the
// program may hold more rights than its user.
void start_recording(int argc, char **argv) {
  const char *path = getenv("ORVANE_RECORD");
  if (path == nullptr || *path == '\0')
    return;
  if (use_real_file_identity() != 0) {
    fprintf(stderr, "cannot switch file access to the invoking user.\n");
    exit(-1);
  }
  int started = orvane_record_start(path, "update " ORVANE_VERSION, argc, argv);
  int error = errno;
  if (use_own_file_identity() != 0) {
    fprintf(stderr, "cannot switch file access back from the invoking user.\n");
    exit(-1);
  }
  if (started != 0) {
    fprintf(stderr, "cannot create the recording '%s': %s\n", path,
            strerror(error));
    exit(-1);
  }
}

[[noreturn]] void run_update(uint8_t *core_buffer, uint8_t *image_buffer,
                             int card) {
  uint8_t *rom_buffer = allocate_work_buffer();
  while (card == 0) {
    fprintf(stderr, "please remove the sd card before flashing.\n");
    puts("press any key to continue.");
    if (read_key() == kEndOfInput) {
      fprintf(stderr, "no more input while waiting for the sd card to be "
                      "removed; nothing was written.\n");
      exit(-1);
    }
    if (orvane_getversion(nullptr, &card) < 0) {
      fprintf(stderr, "getversion failed.\n");
      wait_key_and_exit(-1);
    }
  }

  char name[CORE_NAME_SIZE];
  orvane_core_name(core_path, name);
  printf("using core name: '%s'\n", name);

  int core_size = load_input_file(core_buffer, core_path);
  // The record reader refuses shorter cores, which would leave slot 0
  // unusable.
  if (orvane_check_image(static_cast<uint32_t>(core_size), 0) ==
      IMAGE_CORE_TOO_SMALL) {
    fprintf(stderr,
            "core file too small (%d bytes, at least %d needed): '%s'\n",
            core_size, MIN_CORE_SIZE, core_path);
    exit(-1);
  }
  printf("flashing core from '%s' (%d bytes to %08x.)...\n", core_path,
         core_size, 0);
  int rom_size = load_input_file(rom_buffer, kRomPath);
  // Past the first slot the image would overwrite the core in slot 1.
  if (orvane_check_image(static_cast<uint32_t>(core_size),
                         static_cast<uint32_t>(rom_size)) != IMAGE_OK) {
    uint32_t image_end = static_cast<uint32_t>(core_size) + 3 + CORE_INFO_SIZE +
                         static_cast<uint32_t>(rom_size);
    fprintf(stderr,
            "core and rom do not fit the core slot (%u bytes, at most %u): "
            "'%s', '%s'\n",
            image_end, SLOT_SIZE, core_path, kRomPath);
    exit(-1);
  }
  printf("flashing roms from '%s' (%d bytes to %08x.)...\n", kRomPath, rom_size,
         core_size);

  uint32_t image_length = orvane_build_slot_image(
      image_buffer, core_buffer, static_cast<uint32_t>(core_size), rom_buffer,
      static_cast<uint32_t>(rom_size), name);

  int status = 0;
  // Stopped half way, the write would leave the menu core unusable.
  stop_signals_hold("stopping now would leave slot 0 unusable; finishing the "
                    "write first (press Ctrl-C again to stop at once).",
                    "stopped at once: the write of slot 0 was cut short; slot "
                    "0 must be written again: run the update again.");
  int written = orvane_writeflash(image_buffer, image_length, 0);
  int stop = stop_signals_release();
  if (stop != 0) {
    // A complete write ended the progress line; a failed one left it open.
    if (written == 0)
      fprintf(stderr, "slot 0 was written completely; stopped as asked.\n");
    else
      fprintf(stderr, "\nflash write failed; stopped as asked. slot 0 must "
                      "be written again: run the update again.\n");
    exit(128 + stop);
  }
  if (written != 0) {
    // The writer may stop without a word of its own (a refused erase); the
    // progress line is left open.
    fprintf(stderr, "\nflash write failed; run the update again.\n");
    status = -1;
  }
  free(rom_buffer);
  if (orvane_startcore(0) != 0)
    status = -1;
  orvane_usb_close();
  free(core_buffer);
  free(image_buffer);
  wait_key_and_exit(status);
}

} // namespace

int main(int argc, char **argv) {
  uint8_t *core_buffer = allocate_work_buffer();
  uint8_t *image_buffer = allocate_work_buffer();
  if (parse_options(argc, argv, &app_verbosity) != 0) {
    print_usage();
    exit(-1);
  }
  start_recording(argc, argv);
  find_core_file();

  if (app_verbosity >= 1) {
    printf("using core:    '%s'\n", core_path);
    printf("using romfile: '%s'\n", kRomPath);
  }
  if (orvane_usb_init(app_verbosity) < 0) {
    fprintf(stderr, "initialization failed.\n");
    wait_key_and_exit(-1);
  }
  int version = 0;
  int card = 0;
  if (orvane_getversion(&version, &card) < 0) {
    fprintf(stderr, "getversion failed.\n");
    wait_key_and_exit(-1);
  }
  if (app_verbosity >= 1) {
    printf("Firmware Version: %02x\n", version);
    printf("sd card detected: %s\n", card == 0 ? "yes" : "no");
  }
  keep_real_file_identity();
  progress_set_callback(kProgressScale, print_progress);

  puts("\nThis will update your Orvane.\n"
       "Before proceeding, make sure to remove the sd card from the Orvane.\n"
       "Press u to update, or any other key to abort.");
  if (read_key() != kKeyU)
    exit(0);
  run_update(core_buffer, image_buffer, card);
}

// One open board as the library holds it, and the operations on it. Every
// operation takes the board it acts on; the flat functions of orvane.h are
// the same operations on the default board, the handle forms
// (handles.cpp) on a board the caller opened. Nothing here is shared
// between boards, so that two boards may be used from two threads at once.
#ifndef ORVANE_HANDLE_H
#define ORVANE_HANDLE_H

#include <stdint.h>

#include <atomic>

#include "link.h"
#include "orvane.h"
#include "recording.h"

// The progress meter of a board's long operations.
struct Meter {
  // At most one of the two is set: the flat callback, or the handle's with
  // its user pointer.
  ProgressCallback callback = nullptr;
  OrvaneProgress user_callback = nullptr;
  void *user = nullptr;
  uint32_t scale = 100;
  uint32_t last_reported = 0;
  uint32_t stored_fraction = 0;
  uint32_t stored_position = 0;
  // What the operation under way is doing, in bytes, for callers that show
  // more than a fraction.
  int phase = PHASE_NONE;
  uint32_t done = 0;
  uint32_t total = 0;
};

struct OrvaneHandle {
  // The default board reads its verbosity from lib_verbosity, which
  // programs set directly; a handle has its own.
  explicit OrvaneHandle(int *verbosity_source = nullptr)
      : verbosity_at(verbosity_source != nullptr ? verbosity_source
                                                 : &own_verbosity) {}
  OrvaneHandle(const OrvaneHandle &) = delete;
  OrvaneHandle &operator=(const OrvaneHandle &) = delete;

  int verbosity() const { return *verbosity_at; }
  void set_verbosity(int level) { *verbosity_at = level; }

  usb_link::UsbLink link = {};
  // The context was made for listing or waiting (the default board's
  // only); opening the link still sets its log level.
  bool context_quiet = false;
  // A transfer found the board gone since the link was opened.
  bool lost = false;
  int link_form = ORVANE_LINK_PLAIN;
  // Set from the start (the process's for the default board, the open for
  // a handle) and by every core start; the first flash access after either
  // resets the FPGA so the board serves flash commands again.
  bool reset_pending = true;
  Meter meter;
  // orvane_handle_request_stop's request, for this board alone; atomic, as
  // another thread or a signal handler may make it.
  std::atomic<int> stop{0};
  recording::Recording recording;
  // Where the board's lines go; standard output and error without one.
  OrvaneOutput output = nullptr;
  void *output_user = nullptr;

private:
  int own_verbosity = 0;
  int *verbosity_at;
};

// The board the flat functions act on.
OrvaneHandle &default_board();

// What the library prints for a board: on standard output (say, say_line
// as puts writes it) and standard error (complain), or to the board's
// output when it has one.
#if defined(__GNUC__)
#define ORVANE_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define ORVANE_PRINTF(a, b)
#endif
void say(OrvaneHandle &board, const char *format, ...) ORVANE_PRINTF(2, 3);
void say_line(OrvaneHandle &board, const char *text);
void complain(OrvaneHandle &board, const char *format, ...) ORVANE_PRINTF(2, 3);

// The operations of orvane.h on one board, named as the flat function
// without its prefix.
namespace ops {

// The link (usb_link.cpp).
int writedata(OrvaneHandle &board, const uint8_t *report);
int readdata(OrvaneHandle &board, uint8_t *report, unsigned int timeout_ms);
void print_usb_error(OrvaneHandle &board, const char *label, int code);
int usb_location(OrvaneHandle &board, int *bus, int *address);
int usb_lost(OrvaneHandle &board);
int set_link_form(OrvaneHandle &board, int form);
int usb_check(OrvaneHandle &board);
// Releases the interface and closes the device and the context.
void usb_close(OrvaneHandle &board);

// Single commands (commands.cpp).
int set_read_addr(OrvaneHandle &board, uint32_t address);
int set_write_addr(OrvaneHandle &board, uint32_t address);
int read_block(OrvaneHandle &board, uint8_t *block);
int fpga_reset(OrvaneHandle &board);
int set_jtagslot(OrvaneHandle &board, int32_t slot);
int start_bootloader(OrvaneHandle &board);
int setjtagslot(OrvaneHandle &board, int32_t slot);
int getstatus(OrvaneHandle &board, int32_t *first, int32_t *second,
              int32_t *third, int32_t *fourth, int32_t *fifth);
int startcore(OrvaneHandle &board, int32_t slot);
int getversion(OrvaneHandle &board, int32_t *version, int32_t *card);

// Device memory (memory.cpp).
int read_memory(OrvaneHandle &board, uint8_t *destination, uint32_t size,
                uint32_t address);
int write_memory(OrvaneHandle &board, const uint8_t *source, uint32_t size,
                 uint32_t address);

// The progress meter (progress.cpp).
void set_progress(OrvaneHandle &board, uint32_t scale,
                  ProgressCallback callback, OrvaneProgress user_callback,
                  void *user);
void progress_update(OrvaneHandle &board, uint32_t position, uint32_t total);
int progress_get_phase(OrvaneHandle &board, uint32_t *done, uint32_t *total);
// Starts a phase (PHASE_ERASE, ...) of `total` bytes with none done. The
// callback hears nothing of it: the operation resets the meter as before.
void progress_phase(OrvaneHandle &board, int phase, uint32_t total);
// Bytes of the phase done so far; set before each progress_update.
void progress_done(OrvaneHandle &board, uint32_t done);

// Flash (flash_writer.cpp, flash_reader.cpp, backup.cpp).
int writeflash(OrvaneHandle &board, const uint8_t *data, uint32_t size,
               uint32_t address);
int restoreflash(OrvaneHandle &board, const uint8_t *data, uint32_t size,
                 uint32_t address);
int writeflash_slot(OrvaneHandle &board, const uint8_t *data, uint32_t slot);
int writeflash_all(OrvaneHandle &board, const uint8_t *data);
int readflash(OrvaneHandle &board, uint8_t *buffer, uint32_t count,
              uint32_t address);
int readflash_slot(OrvaneHandle &board, uint8_t *buffer, uint32_t slot);
int readflash_all(OrvaneHandle &board, uint8_t *buffer);
int verifyflash(OrvaneHandle &board, const uint8_t *expected, uint32_t count,
                uint32_t address, uint32_t *first_difference,
                uint32_t *differing);
int writeflash_slots(OrvaneHandle &board, const uint8_t *data, uint32_t first,
                     uint32_t count, uint32_t *written);

// Slot records and images (core_image.cpp, slot_extract.cpp).
int readcoreinfo(OrvaneHandle &board, uint32_t slot, CoreInfo *info);
int readslotinfo(OrvaneHandle &board, uint32_t slot, CoreInfo *info);
int extract_info(OrvaneHandle &board, uint32_t slot, CoreInfo *info);
int extract(OrvaneHandle &board, uint32_t slot, const CoreInfo *info,
            uint8_t *image, uint8_t *core);

// Recording (recording.cpp).
int record_start(OrvaneHandle &board, const char *path, const char *application,
                 int argc, const char *const *argv);
int record_stop(OrvaneHandle &board);

} // namespace ops

#endif

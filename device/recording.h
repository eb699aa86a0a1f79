// The recording of a session, as the link sees it: what usb_link.cpp hands
// over for each transfer of a board. The file's forms are
// capture_format.h's.
#ifndef ORVANE_RECORDING_H
#define ORVANE_RECORDING_H

#include <stdint.h>
#include <stdio.h>

#include <string>

struct OrvaneHandle;

namespace recording {

// A board's recording under way, if any.
struct Recording {
  FILE *file = nullptr;
  std::string path;
  bool write_failed = false;
  uint64_t next_urb = 0;
  // Bytes of whole blocks in the file.
  uint64_t written = 0;
};

// A recording of the board is under way.
bool active(const OrvaneHandle &board);

// Microseconds since the epoch on the host's wall clock, as usbmon stamps
// its events.
int64_t now_us();

// One interrupt transfer of the board: its endpoint (with 0x80 for IN),
// the buffer and the length asked for, libusb's result and the bytes it
// moved, the times of submission and completion.
void transfer(OrvaneHandle &board, unsigned char endpoint, const uint8_t *data,
              int length, int result, int transferred, int64_t submitted_us,
              int64_t completed_us);

} // namespace recording

#endif

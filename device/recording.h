// The recording of a session, as the link sees it: what usb_link.cpp hands
// over for each transfer. The file's forms are capture_format.h's.
#ifndef ORVANE_RECORDING_H
#define ORVANE_RECORDING_H

#include <stdint.h>

namespace recording {

// A recording is under way.
bool active();

// Microseconds since the epoch on the host's wall clock, as usbmon stamps
// its events.
int64_t now_us();

// One interrupt transfer of the open board: its endpoint (with 0x80 for
// IN), the buffer and the length asked for, libusb's result and the bytes
// it moved, the times of submission and completion.
void transfer(unsigned char endpoint, const uint8_t *data, int length,
              int result, int transferred, int64_t submitted_us,
              int64_t completed_us);

} // namespace recording

#endif

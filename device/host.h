// Host layer of the device library: what differs between the Linux and the
// Windows program. Each platform has its own source file beside this one.
#ifndef ORVANE_HOST_H
#define ORVANE_HOST_H

#include <stdint.h>

#include <string>

// Whether a request transfer counts as sent, from libusb's result and the
// number of bytes it moved.
bool request_transfer_ok(int result, int transferred, int length);

// libusb's result for a transfer of the link's own that ended with
// LIBUSB_TRANSFER_ERROR: an I/O error, as libusb's synchronous calls give
// it, where the platform says no more.
int failed_transfer_result();

// Milliseconds on a clock that only goes forward, on the same time base as
// sleep_ms.
uint64_t clock_ms();

// What keeps a program from opening an attached board on this platform,
// and what to do about it: the end of the message that says it could not
// be opened.
const char *open_advice();

// The system, for a recording's header: its name and release ("Linux
// 6.1.0") and the machine ("x86_64").
void host_system(std::string *system, std::string *machine);

#endif

// What the library's long operations tell the progress meter and ask of a
// stop request, beyond what orvane.h declares.
#ifndef ORVANE_OPERATION_H
#define ORVANE_OPERATION_H

#include <stdint.h>

// Starts a phase (PHASE_ERASE, ...) of `total` bytes with none done. The
// callback hears nothing of it: the operation resets the meter as before.
void progress_phase(int phase, uint32_t total);
// Bytes of the phase done so far; set before each progress_update.
void progress_done(uint32_t done);

// Whether orvane_request_stop asked the operation under way to stop.
bool stop_requested();

#endif

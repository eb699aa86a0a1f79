// The one progress meter of the library's long operations.
#include <stdio.h>

#include "operation.h"
#include "orvane.h"

namespace {

struct Meter {
  ProgressCallback callback;
  uint32_t scale;
  uint32_t last_reported;
  uint32_t stored_fraction;
  uint32_t stored_position;
  // What the operation under way is doing, in bytes, for callers that show
  // more than a fraction.
  int phase;
  uint32_t done;
  uint32_t total;
};

Meter meter = {nullptr, 100, 0, 0, 0, PHASE_NONE, 0, 0};

// Totals above this are shifted down first so that position * scale stays
// within 32 bits for scales up to 1024.
const uint32_t kShiftThreshold = 0x3FFFFF;

} // namespace

void progress_phase(int phase, uint32_t total) {
  meter.phase = phase;
  meter.done = 0;
  meter.total = total;
}

void progress_done(uint32_t done) {
  meter.done = done < meter.total ? done : meter.total;
}

extern "C" {

void progress_set_callback(uint32_t scale, ProgressCallback callback) {
  meter.scale = scale;
  meter.callback = callback;
}

void progress_update(uint32_t position, uint32_t total) {
  if (position == 0 && total == 0) {
    meter.last_reported = 0;
    meter.stored_fraction = 0;
    meter.stored_position = 0;
    if (meter.callback != nullptr)
      meter.callback(0, 0);
    return;
  }
  if (total == 0)
    return;
  uint32_t fraction;
  if (total > kShiftThreshold)
    fraction = ((position >> 10) * meter.scale) / (total >> 10);
  else
    fraction = (position * meter.scale) / total;
  if (fraction <= meter.last_reported)
    return;
  meter.last_reported = fraction;
  if (meter.callback != nullptr)
    meter.callback(fraction, position);
}

int progress_store(uint32_t fraction, uint32_t position) {
  meter.stored_fraction = fraction;
  meter.stored_position = position;
  if (lib_verbosity >= 2)
    printf("progress: %08x (%d.%d%%)\n", position, fraction / 10,
           fraction % 10);
  return 0;
}

uint32_t progress_get_fraction(void) { return meter.stored_fraction; }

uint32_t progress_get_position(void) { return meter.stored_position; }

int progress_get_phase(uint32_t *done, uint32_t *total) {
  if (done != nullptr)
    *done = meter.done;
  if (total != nullptr)
    *total = meter.total;
  return meter.phase;
}

} // extern "C"

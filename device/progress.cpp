// The progress meter of a board's long operations.
#include "handle.h"
#include "operation.h"
#include "orvane.h"

namespace {

// Totals above this are shifted down first so that position * scale stays
// within 32 bits for scales up to 1024.
const uint32_t kShiftThreshold = 0x3FFFFF;

// At most one callback runs: the user one wins when both are set, and with neither set the report
// is dropped.
void report(Meter &meter, uint32_t fraction, uint32_t position) {
  if (meter.user_callback != nullptr)
    meter.user_callback(meter.user, fraction, position);
  else if (meter.callback != nullptr)
    meter.callback(fraction, position);
}

} // namespace

void ops::progress_phase(OrvaneHandle &board, int phase, uint32_t total) {
  board.meter.phase = phase;
  board.meter.done = 0;
  board.meter.total = total;
}

// Clamps to the total set by progress_phase, so that call must come first; while the total is 0,
// done stays 0.
void ops::progress_done(OrvaneHandle &board, uint32_t done) {
  Meter &meter = board.meter;
  meter.done = done < meter.total ? done : meter.total;
}

// Leaves last_reported alone, so a new scale or callback is still measured against the old
// fraction until a 0, 0 update resets it.
void ops::set_progress(OrvaneHandle &board, uint32_t scale,
                       ProgressCallback callback, OrvaneProgress user_callback,
                       void *user) {
  Meter &meter = board.meter;
  meter.scale = scale;
  meter.callback = callback;
  meter.user_callback = user_callback;
  meter.user = user;
}

void ops::progress_update(OrvaneHandle &board, uint32_t position,
                          uint32_t total) {
  Meter &meter = board.meter;
  // A call with 0, 0 starts a new run. Without it, last_reported from the previous run would
  // suppress reports until the new fraction passed it.
  if (position == 0 && total == 0) {
    meter.last_reported = 0;
    meter.stored_fraction = 0;
    meter.stored_position = 0;
    report(meter, 0, 0);
    return;
  }
  if (total == 0)
    return;
  uint32_t fraction;
  // Both operands lose the same 10 bits, so the ratio holds: position 0x200000 of 0x400000 at
  // scale 1000 gives 2048 * 1000 / 4096 = 500.
  if (total > kShiftThreshold)
    fraction = ((position >> 10) * meter.scale) / (total >> 10);
  else
    fraction = (position * meter.scale) / total;
  // Reports only rise: repeats, steps backwards and a fraction still at 0 are dropped.
  if (fraction <= meter.last_reported)
    return;
  meter.last_reported = fraction;
  report(meter, fraction, position);
}

int ops::progress_get_phase(OrvaneHandle &board, uint32_t *done,
                            uint32_t *total) {
  const Meter &meter = board.meter;
  if (done != nullptr)
    *done = meter.done;
  if (total != nullptr)
    *total = meter.total;
  return meter.phase;
}

extern "C" {

void progress_set_callback(uint32_t scale, ProgressCallback callback) {
  ops::set_progress(default_board(), scale, callback, nullptr, nullptr);
}

void progress_update(uint32_t position, uint32_t total) {
  ops::progress_update(default_board(), position, total);
}

// Keeps the values for the two getters below; progress_update only zeroes them on reset. The
// message reads the fraction as tenths of a percent, so 505 prints as 50.5%.
int progress_store(uint32_t fraction, uint32_t position) {
  Meter &meter = default_board().meter;
  meter.stored_fraction = fraction;
  meter.stored_position = position;
  if (lib_verbosity >= 2)
    say(default_board(), "progress: %08x (%d.%d%%)\n", position, fraction / 10,
        fraction % 10);
  return 0;
}

uint32_t progress_get_fraction(void) {
  return default_board().meter.stored_fraction;
}

uint32_t progress_get_position(void) {
  return default_board().meter.stored_position;
}

int progress_get_phase(uint32_t *done, uint32_t *total) {
  return ops::progress_get_phase(default_board(), done, total);
}

} // extern "C"

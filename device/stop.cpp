// Stop requests: a signal handler, a progress callback or another thread
// asks the long operation under way to end at the next point where its
// traffic is complete, instead of ending the process in the middle of a
// command whose reply would then wait for the next program.
#include <atomic>

#include "handle.h"
#include "operation.h"
#include "orvane.h"

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a stop request must be settable from a signal handler");

} // namespace

bool stop_requested() { return requested.load(std::memory_order_relaxed) != 0; }

bool stop_requested(const OrvaneHandle &board) {
  return stop_requested() || board.stop.load(std::memory_order_relaxed) != 0;
}

extern "C" {

void orvane_request_stop(void) {
  requested.store(1, std::memory_order_relaxed);
}

int orvane_stop_requested(void) { return stop_requested() ? 1 : 0; }

int orvane_clear_stop(void) {
  return requested.exchange(0, std::memory_order_relaxed) != 0 ? 1 : 0;
}

} // extern "C"

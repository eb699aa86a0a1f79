// What the library's long operations ask of a stop request, beyond what
// orvane.h declares. A request is the process's, for every open board, or
// one handle's, for its board alone.
#ifndef ORVANE_OPERATION_H
#define ORVANE_OPERATION_H

struct OrvaneHandle;

// Whether orvane_request_stop asked the operations under way to stop.
bool stop_requested();
// Whether board's operation is to stop: the process's request, or the
// board's own (orvane_handle_request_stop).
bool stop_requested(const OrvaneHandle &board);

#endif

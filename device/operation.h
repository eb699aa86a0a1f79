// What the library's long operations ask of a stop request, beyond what
// orvane.h declares. The request is the process's, for every open board.
#ifndef ORVANE_OPERATION_H
#define ORVANE_OPERATION_H

// Whether orvane_request_stop asked the operations under way to stop.
bool stop_requested();

#endif

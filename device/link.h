// A board's link and the steps of opening it, shared by the link itself
// (usb_link.cpp) and the choice among several boards (usb_boards.cpp).
#ifndef ORVANE_LINK_H
#define ORVANE_LINK_H

#include <libusb.h>
#include <stdint.h>

struct OrvaneHandle;

namespace usb_link {

struct UsbLink {
  libusb_context *ctx;
  libusb_device *dev;
  libusb_device_handle *hdl;
  // A reply transfer timed out, and the board may still send that reply:
  // how long it may yet take (the missed reply's own time-out), 0 when no
  // reply is owed. The link takes it off the IN endpoint before the next
  // request goes out, or before the interface is released, so that no later
  // read takes it for its own.
  unsigned int stale_window_ms = 0;
  // The posted form could not end a reply transfer: it is still in flight
  // on hdl and would take a later reply, so the link sends nothing more,
  // and closing it leaves hdl and ctx open under that transfer.
  bool broken = false;
};

// How long a read of the IN endpoint waits when no reply is owed, to find
// out whether the board still holds one. The board's IN endpoint is polled
// once a 1 ms frame: a report it already holds goes to the first poll after
// the transfer is submitted and is reported at that frame's end, within
// 2 ms; behind a high-speed hub a full-speed board's answer comes a frame or
// two later still. 10 ms leaves several times that for the host's own
// scheduling, and costs an open no more than that.
constexpr unsigned int kDrainWaitMs = 10;
// The most reports one clearing of the IN endpoint takes: a board holds the
// replies of the requests whose replies went unread, one or two when the
// link clears them after every time-out; the bound keeps a board that never
// stops sending from holding the link for ever.
constexpr int kMaxStaleReports = 16;

// Takes whatever the board still holds on its IN endpoint and throws it
// away: a read with a time-out of wait_ms, then reads of kDrainWaitMs
// while reports come. Silent, as a time-out is its normal end; each read
// is recorded as every transfer is, and a board found gone sets its lost
// flag. Nothing happens on a closed link or a board already lost.
void drain(OrvaneHandle &board, unsigned int wait_ms);
// Drains for the reply the board still owes, if any, with its window.
void drain_owed(OrvaneHandle &board);
// A reply transfer of the board's link ended without its reply: that reply
// may still come within window_ms, and is taken off before the next
// request.
void reply_missed(OrvaneHandle &board, unsigned int window_ms);

// The first steps of opening the default board's link, as `name`
// (orvane_usb_init or orvane_usb_open): refuses an open link, takes the
// verbosity, and creates the context unless it exists, with
// orvane_usb_init's messages.
int begin_open(int verbosity, const char *name);
// Creates the board's context unless it exists, as the first step of
// opening the link: with the messages and log level of orvane_usb_init.
int open_context(OrvaneHandle &board);
// The default board's context for listing and waiting: made quietly when
// there is none.
bool quiet_context();
// The checks that follow opening a handle, as orvane_usb_find makes them.
int check_opened(OrvaneHandle &board);
// Claims interface 0 of the board's open device; libusb's result.
int claim_interface(OrvaneHandle &board);
// Moves one report through endpoint of the board: a reply when
// LIBUSB_ENDPOINT_IN is set in it, else a request. Every transfer of the
// link goes through here, so that a recording under way sees each one. 0
// when the whole report moved; otherwise -1 after the error line that
// orvane_readdata or orvane_writedata prints.
int transfer(OrvaneHandle &board, unsigned char endpoint, uint8_t *report,
             unsigned int timeout_ms);
// posted_round_trip's result when it could not post the reply (the link is
// closed, or libusb refused the transfer before anything moved): the plain
// form is then the caller's to carry out.
constexpr int kNotPosted = -2;
// The posted form of a request and its reply: the reply's transfer is
// submitted, the request in report sent through transfer(), and the reply
// awaited for window_ms from then into report, until *deadline_us on
// orvane_clock_us's clock. Both transfers are recorded and judged as
// transfer() does; 0 when a whole reply came, else -1, or kNotPosted.
int posted_round_trip(OrvaneHandle &board, uint8_t *report,
                      unsigned int window_ms, uint64_t *deadline_us);
// The attached board at bus and address in ctx's list, with a reference
// the caller gives back (libusb_unref_device); null when there is none.
libusb_device *board_at(libusb_context *ctx, int bus, int address);

} // namespace usb_link

#endif

// The link's state and the steps of opening it, shared by the link itself
// (usb_link.cpp) and the choice among several boards (usb_boards.cpp).
#ifndef ORVANE_LINK_H
#define ORVANE_LINK_H

#include <libusb.h>
#include <stdint.h>

namespace usb_link {

struct UsbLink {
  libusb_context *ctx;
  libusb_device *dev;
  libusb_device_handle *hdl;
};

extern UsbLink the_link;
// A transfer found the board gone since the link was opened.
extern bool board_lost;

// The first steps of opening the link, as `name` (orvane_usb_init or
// orvane_usb_open): refuses an open link, takes the verbosity, and creates
// the context unless it exists, with orvane_usb_init's messages.
int begin_open(int verbosity, const char *name);
// Creates the link's context unless it exists, as the first step of
// opening the link: with the messages and log level of orvane_usb_init.
int open_context();
// The context for listing and waiting: made quietly when there is none.
bool quiet_context();
// The checks that follow opening a handle, as orvane_usb_find makes them.
int check_opened();
// Claims interface 0 of the open handle; libusb's result.
int claim_interface();
// Moves one report through endpoint of the open board: a reply when
// LIBUSB_ENDPOINT_IN is set in it, else a request. Every transfer of the
// link goes through here, so that a recording under way sees each one. 0
// when the whole report moved; otherwise -1 after the error line that
// orvane_readdata or orvane_writedata prints.
int transfer(unsigned char endpoint, uint8_t *report, unsigned int timeout_ms);
// posted_round_trip's result when it could not post the reply (the link is
// closed, or libusb refused the transfer before anything moved): the plain
// form is then the caller's to carry out.
constexpr int kNotPosted = -2;
// The posted form of a request and its reply: the reply's transfer is
// submitted, the request in report sent through transfer(), and the reply
// awaited for window_ms from then into report. Both transfers are recorded
// and judged as transfer() does; 0 when a whole reply came, else -1, or
// kNotPosted.
int posted_round_trip(uint8_t *report, unsigned int window_ms);
// The attached board at bus and address, with a reference the caller
// gives back (libusb_unref_device); null when there is none.
libusb_device *board_at(int bus, int address);

} // namespace usb_link

#endif

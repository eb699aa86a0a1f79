// The in-process attachment of the emulated board: a stand-in for the
// libusb functions the device library calls, linked in place of libusb.
// Time-outs return at once and count on the virtual clock.
#ifndef ORVANE_EMU_FAKE_USB_H
#define ORVANE_EMU_FAKE_USB_H

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "link_model.h"

namespace emu {

struct FakeUsb {
  std::vector<std::string> calls; // libusb functions called, in order
  int log_level = -1;             // last level set on a context
  int live_contexts = 0;
  int open_handles = 0;
  int device_lists = 0;      // got and not yet freed
  int device_refs = 0;       // references taken and not yet given back
  int hotplug_callbacks = 0; // registered and not yet deregistered
  bool hotplug = true;       // whether the platform has hot-plug events
  uint64_t event_waits = 0;  // calls that waited for events
  // Asynchronous transfers: allocated and not yet freed, submitted and not
  // yet handed back through their callback, freed while still in flight
  // (which libusb forbids), and in flight on a handle when it was closed
  // (dropped: they never complete).
  int transfers = 0;
  int transfers_in_flight = 0;
  int freed_in_flight = 0;
  int closed_in_flight = 0;
  uint64_t callbacks = 0; // completion callbacks run
  // Faults of libusb's own machinery, set by a test after fake_reset: a
  // cancellation accepted but never carried out (the transfer stays in
  // flight on the board's link and its callback never runs, as over a host
  // controller that hangs), event handling that fails with this libusb
  // code, and a submission refused with this code (0: neither fails).
  bool cancel_never_ends = false;
  int events_error = 0;
  int submit_error = 0;
};

// The boards behind the stand-in, on bus 1: board i (from 0) in port 1-(i+1)
// with device number i+2 (a new one each time it is plugged in again),
// behind a hub of another maker at device number 1. On first use they are
// configured from the environment variable ORVANE_EMU (board options
// separated by blanks, --boards and --board among them), and each one's
// flash is dumped when the process ends, if asked for; with --stats among
// them, each one's link account (link_model.h) is printed then too.
Board &fake_board(); // the first
std::vector<Board *> fake_boards();
// Board `index`'s link account, the model's own count of its replies and
// their frames.
const LinkAccount &fake_link_account(std::size_t index);
// Board options separated by blanks, as ORVANE_EMU holds them, into one
// Config per board; false with a message in `error` for a wrong option.
bool parse_board_text(const char *text, std::vector<Config> *configs,
                      std::string *error);
// Replaces the boards with fresh ones and clears the call record.
void fake_reset(Config config = Config());
void fake_reset(std::vector<Config> configs);
FakeUsb &fake_usb();

// The virtual clock: what sleeps, expired time-outs and waits for events
// would have taken, kept in microseconds.
uint64_t virtual_ms();
uint64_t virtual_us();
void reset_virtual_ms();
void advance_virtual_ms(uint64_t ms);
void advance_virtual_us(uint64_t us);

} // namespace emu

#endif

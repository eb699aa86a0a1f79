// The in-process attachment of the emulated board: a stand-in for the
// libusb functions the device library calls, linked in place of libusb.
// Time-outs return at once and count on the virtual clock.
#ifndef ORVANE_EMU_FAKE_USB_H
#define ORVANE_EMU_FAKE_USB_H

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace emu {

struct FakeUsb {
  std::vector<std::string> calls; // libusb functions called, in order
  int log_level = -1;             // last level set on a context
  int live_contexts = 0;
  int open_handles = 0;
};

// The board behind the stand-in. On first use it is configured from the
// environment variable ORVANE_EMU (board options separated by blanks), and
// its flash is dumped when the process ends, if asked for.
Board &fake_board();
// Replaces the board with a fresh one and clears the call record.
void fake_reset(Config config = Config());
FakeUsb &fake_usb();

// Milliseconds that sleeps and expired time-outs would have taken.
uint64_t virtual_ms();
void reset_virtual_ms();
void advance_virtual_ms(uint64_t ms);

} // namespace emu

#endif

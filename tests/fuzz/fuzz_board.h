// One emulated board and an open link shared by all inputs of a fuzz run:
// setting a board up afresh for each input would cost more than the input.
#ifndef ORVANE_FUZZ_BOARD_H
#define ORVANE_FUZZ_BOARD_H

#include <algorithm>
#include <cstdlib>

#include "fake_usb.h"
#include "orvane.h"

inline emu::Board &fuzz_board() {
  static bool ready = false;
  if (!ready) {
    emu::Config config;
    config.record = false;
    emu::fake_reset(config);
    if (orvane_usb_init(0) != 0)
      std::abort();
    ready = true;
  }
  // The stand-in records every libusb call; millions of inputs would
  // otherwise fill the memory with that record.
  emu::fake_usb().calls.clear();
  return emu::fake_board();
}

// Puts bytes at the start of slot 0 for the length of one input, and erases
// them again afterwards.
class SlotContent {
public:
  SlotContent(const uint8_t *data, size_t size)
      : size_(std::min<size_t>(size, SLOT_SIZE)) {
    std::copy_n(data, size_, fuzz_board().flash().begin());
  }
  ~SlotContent() {
    std::fill_n(fuzz_board().flash().begin(), size_, uint8_t{0xFF});
  }
  SlotContent(const SlotContent &) = delete;
  SlotContent &operator=(const SlotContent &) = delete;

private:
  size_t size_;
};

#endif

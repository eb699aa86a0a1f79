// The link to the board for one command.
#include <cstdio>

#include "many.h"
#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

// A worker was given the board by its port: what is in that port now must
// be the very device chosen, or something written for one board could go
// to another. A board plugged in again gets a new device number.
void check_same_board(const Options &options, const OrvaneBoard &board) {
  const std::string found = std::to_string(board.bus) + ":" +
                            std::to_string(board.address) + ":" + board.serial;
  if (found != options.expect_board)
    fail(kBoardFailed, "the board in port " + options.device +
                           " is no longer the one chosen (bus " +
                           std::to_string(board.bus) + " device " +
                           std::to_string(board.address) +
                           "); nothing was sent to it");
}

// Opens the board; the one place where the tool chooses which.
void open_board(const Options &options) {
  if (options.check_only)
    throw InputsChecked();
  OrvaneBoard board = choose_board(options);
  if (options.worker)
    check_same_board(options, board);
  int opened = orvane_usb_open(options.verbosity, board.bus, board.address);
  if (opened == OPEN_BUSY)
    fail(kBoardFailed, "the board (bus " + std::to_string(board.bus) +
                           " device " + std::to_string(board.address) +
                           ") is in use by another program; nothing was "
                           "sent to it. Try again when that program is done.");
  if (opened != 0)
    fail(kBoardFailed, kNotFoundHint);
}

} // namespace

Session::Session(const Options &options) {
  open_board(options);
  // The station's log names each board's firmware.
  if (options.worker)
    worker_event({{"firmware", version().firmware}});
}

Session::~Session() { orvane_usb_close(); }

Session::Version Session::version() {
  int32_t firmware = 0;
  int32_t card = 0;
  if (orvane_getversion(&firmware, &card) != 0)
    fail(kBoardFailed, "the board did not answer the version query");
  Version version;
  version.firmware = firmware;
  version.sd_card = card == 0;
  return version;
}

void Session::require_no_sd_card() {
  if (version().sd_card)
    fail(kBoardFailed, "an SD card is inserted in the board: remove it and "
                       "try again (nothing was written)");
}

void Session::location(int *bus, int *address) {
  if (orvane_usb_location(bus, address) != 0)
    fail(kBoardFailed, "cannot tell where the board is attached");
}

void Session::note_core_stopped() {
  if (told_stopped_)
    return;
  told_stopped_ = true;
  // Told even with --quiet: the board no longer runs what it ran.
  std::fflush(stdout);
  std::fprintf(stderr, "orvane: reading or writing the flash stops the core "
                       "that was running; start one with 'orvane start "
                       "SLOT'\n");
}

} // namespace tool

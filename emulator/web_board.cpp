// Flat calls around one Board for the browser stand-in of navigator.usb and
// navigator.hid (web_standin.js), which carries transfers to it.
#include <emscripten.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "board.h"

namespace {

std::unique_ptr<emu::Board> board;

} // namespace

extern "C" {

// A fresh board configured by board options separated by blanks, as in
// ORVANE_EMU. Returns 0, or 2 after printing what was wrong.
EMSCRIPTEN_KEEPALIVE int board_create(const char *options) {
  std::vector<std::string> args;
  std::istringstream words(options);
  for (std::string word; words >> word;)
    args.push_back(word);
  emu::Config config;
  config.record = false;
  for (std::size_t i = 0; i < args.size();) {
    std::size_t used = 0;
    std::string error;
    if (!emu::parse_board_option(config, args, i, &used, &error)) {
      std::fprintf(stderr, "board: %s\n", error.c_str());
      return 2;
    }
    i += used;
  }
  board = std::make_unique<emu::Board>(std::move(config));
  return 0;
}

// The identifiers the board answers to: the build's.
EMSCRIPTEN_KEEPALIVE int board_vendor_id(void) { return ORVANE_VID; }
EMSCRIPTEN_KEEPALIVE int board_product_id(void) { return ORVANE_PID; }

// The board's endpoints as WebUSB numbers them (without the direction) and
// the result codes the stand-in turns into WebUSB's outcomes.
EMSCRIPTEN_KEEPALIVE int board_request_endpoint(void) {
  return emu::kRequestEndpoint & 0x7F;
}
EMSCRIPTEN_KEEPALIVE int board_reply_endpoint(void) {
  return emu::kReplyEndpoint & 0x7F;
}
EMSCRIPTEN_KEEPALIVE int board_code_timeout(void) { return emu::kErrorTimeout; }
EMSCRIPTEN_KEEPALIVE int board_code_no_device(void) {
  return emu::kErrorNoDevice;
}
EMSCRIPTEN_KEEPALIVE int board_code_pipe(void) { return emu::kErrorPipe; }
EMSCRIPTEN_KEEPALIVE int board_code_overflow(void) {
  return emu::kErrorOverflow;
}

// The class interface 0 declares: 0xFF (vendor) or 3 (HID).
EMSCRIPTEN_KEEPALIVE int board_interface_class(void) {
  return board->config().interface_class == emu::InterfaceClass::Hid ? 3 : 0xFF;
}

// An OUT transfer; returns a libusb code, the bytes moved in *transferred.
EMSCRIPTEN_KEEPALIVE int board_request(const uint8_t *data, int length,
                                       int *transferred) {
  emu::Transfer result = board->request(data, length);
  *transferred = result.transferred;
  return result.status;
}

// An IN transfer. Returns a libusb code; *transferred gets the bytes moved
// and *no_reply is 1 when the board has nothing to send (yet).
EMSCRIPTEN_KEEPALIVE int board_reply(uint8_t *buffer, int length,
                                     int *transferred, int *no_reply) {
  emu::Transfer result = board->reply(buffer, length);
  *transferred = result.transferred;
  *no_reply = result.no_reply ? 1 : 0;
  return result.status;
}

EMSCRIPTEN_KEEPALIVE int board_reply_pending(void) {
  return board->reply_pending() ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int board_gone(void) { return board->gone() ? 1 : 0; }

// The page is the board's one opener.
EMSCRIPTEN_KEEPALIVE int board_claim(void) { return board->claim(board.get()); }
EMSCRIPTEN_KEEPALIVE int board_release(void) {
  return board->release(board.get());
}
EMSCRIPTEN_KEEPALIVE int board_open(void) {
  return board->link_step(emu::LinkFault::Open);
}

EMSCRIPTEN_KEEPALIVE int board_jtag_slot(void) { return board->jtag_slot(); }
EMSCRIPTEN_KEEPALIVE int board_in_bootloader(void) {
  return board->in_bootloader() ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE uint8_t *board_flash(void) {
  return board->flash().data();
}

EMSCRIPTEN_KEEPALIVE double board_transfers(void) {
  return static_cast<double>(board->counters().transfers);
}

EMSCRIPTEN_KEEPALIVE double board_replies(void) {
  return static_cast<double>(board->counters().replies);
}

} // extern "C"

// The device library's link, web form, driven one transfer at a time from
// the browser tests (link.test.mjs) against the stand-in board.
#include <emscripten.h>
#include <string.h>

#include "orvane.h"

namespace {
Report report;
}

extern "C" {

EMSCRIPTEN_KEEPALIVE int probe_vendor_id(void) { return ORVANE_VID; }
EMSCRIPTEN_KEEPALIVE int probe_product_id(void) { return ORVANE_PID; }

EMSCRIPTEN_KEEPALIVE int probe_open(void) { return orvane_usb_init(0); }

// Sends a request with `opcode` and `argument` in byte 2.
EMSCRIPTEN_KEEPALIVE int probe_write(int opcode, int argument) {
  memset(report, 0, sizeof report);
  report[0] = static_cast<uint8_t>(opcode);
  report[2] = static_cast<uint8_t>(argument);
  return orvane_writedata(report);
}

EMSCRIPTEN_KEEPALIVE int probe_read(unsigned int timeout_ms) {
  memset(report, 0, sizeof report);
  return orvane_readdata(report, timeout_ms);
}

EMSCRIPTEN_KEEPALIVE int probe_reply_byte(int index) { return report[index]; }

// The link's form for what follows, and a whole exchange through it.
EMSCRIPTEN_KEEPALIVE int probe_set_link(int form) {
  return orvane_set_link_form(form);
}

EMSCRIPTEN_KEEPALIVE int probe_jtag(int slot) {
  return orvane_setjtagslot(slot);
}

} // extern "C"

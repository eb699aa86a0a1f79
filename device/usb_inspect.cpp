// A look at one board for a check of the set-up: how far a program gets
// with it, leaving everything as it was found. Not part of the web build,
// where the browser decides which board the page may open.
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "handle.h"
#include "link.h"
#include "orvane.h"

using namespace usb_link;

namespace {

const int kInterface = 0;

} // namespace

extern "C" {

const char *orvane_libusb_version(void) {
  // Written once, as callers on several threads may ask at the same time.
  static const std::string text = [] {
    const libusb_version *version = libusb_get_version();
    char written[64];
    snprintf(written, sizeof written, "%u.%u.%u.%u%s", version->major,
             version->minor, version->micro, version->nano,
             version->rc != nullptr ? version->rc : "");
    return std::string(written);
  }();
  return text.c_str();
}

int orvane_usb_inspect(int bus, int address, OrvaneInspection *inspection) {
  OrvaneInspection found;
  found.open = INSPECT_NOT_TRIED;
  found.kernel_driver = INSPECT_NOT_TRIED;
  found.detach = INSPECT_NOT_TRIED;
  found.claim = INSPECT_NOT_TRIED;
  found.attach = INSPECT_NOT_TRIED;
  found.version = INSPECT_NOT_TRIED;
  found.firmware = 0;
  found.card = 0;
  OrvaneHandle &board = default_board();
  usb_link::UsbLink &link = board.link;
  if (link.hdl != nullptr || !quiet_context())
    return -1;
  libusb_device *device = board_at(link.ctx, bus, address);
  if (device == nullptr)
    return -1;
  found.open = libusb_open(device, &link.hdl);
  libusb_unref_device(device);
  if (found.open != 0) {
    link.hdl = nullptr;
    *inspection = found;
    return 0;
  }
  link.dev = libusb_get_device(link.hdl);
  link.stale_window_ms = 0;
  board.lost = false;

  found.kernel_driver = libusb_kernel_driver_active(link.hdl, kInterface);
  if (found.kernel_driver == 1)
    found.detach = libusb_detach_kernel_driver(link.hdl, kInterface);
  if (found.kernel_driver != 1 || found.detach == 0)
    found.claim = libusb_claim_interface(link.hdl, kInterface);
  if (found.claim == 0) {
    // As a program opening the board does, so that the version query is
    // not answered by a reply left over from another program.
    drain(board, kDrainWaitMs);
    int32_t firmware = 0;
    int32_t card = 0;
    found.version = orvane_getversion(&firmware, &card) == 0 ? 0 : -1;
    found.firmware = firmware;
    found.card = card;
    drain_owed(board);
    libusb_release_interface(link.hdl, kInterface);
  }
  // A driver the programs would detach is put back as it was found.
  if (found.detach == 0)
    found.attach = libusb_attach_kernel_driver(link.hdl, kInterface);
  libusb_close(link.hdl);
  link.hdl = nullptr;
  link.dev = nullptr;
  *inspection = found;
  return 0;
}

} // extern "C"

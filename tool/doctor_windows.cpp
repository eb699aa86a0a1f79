// orvane doctor on Windows: whether the board has a driver that libusb can
// use. Windows binds none to its interface 0 by itself; WinUSB is bound
// once per computer, as WINUSB.txt in the zip describes.
#include <cstdio>

#include "doctor.h"
#include "tool.h"

namespace tool {

const char kOpenAdvice[] =
    "with the board attached, bind the WinUSB driver to its interface 0 "
    "once, as WINUSB.txt beside orvane.exe describes; 'orvane doctor' checks "
    "each step and says what to do";

namespace doctor {

namespace {

const char kWinUsbStep[] =
    "bind the WinUSB driver to the board's interface 0 once, as WINUSB.txt "
    "beside orvane.exe describes: in Zadig choose Options > List All "
    "Devices, pick the Orvane, select WinUSB and press Install Driver (or "
    "Replace Driver)";

// libusb's Windows backend cannot open a device whose driver it has no
// access method for.
bool no_usable_driver(int open) { return open == -12 || open == -5; }

} // namespace

struct BoardLook::Facts {};

BoardLook::BoardLook(const OrvaneBoard &board)
    : facts_(new Facts),
      board_(std::to_string(board.bus) + ":" + std::to_string(board.address)) {}

BoardLook::~BoardLook() = default;

void BoardLook::add_checks(const OrvaneInspection &found,
                           std::vector<Check> *checks) const {
  Check made;
  made.name = "driver";
  made.board = board_;
  if (found.open == 0 || in_use_at_open(found.open)) {
    made.status = Status::Ok;
    made.detail = "the board has a driver that libusb can use";
  } else if (no_usable_driver(found.open)) {
    made.status = Status::Problem;
    made.detail = "the board has no driver that libusb can use (" +
                  std::string(orvane_usb_error_text(found.open)) + ")";
    made.fix = kWinUsbStep;
  } else {
    made.status = Status::Problem;
    made.detail = std::string("libusb could not open the board: ") +
                  orvane_usb_error_text(found.open);
    made.fix = "unplug the board and plug it in again";
  }
  checks->push_back(made);
}

// WinUSB lets one program at a time open the device.
bool BoardLook::in_use_at_open(int open) const { return open == -3; }

std::string BoardLook::holders() const { return ""; }

void add_checks_without_board(std::vector<Check> *) {}

std::string no_board_fix() {
  return "check the cable (some carry power only) and try another port; "
         "Device Manager lists the board once Windows sees it. Then, once "
         "per computer: " +
         std::string(kWinUsbStep);
}

} // namespace doctor
} // namespace tool

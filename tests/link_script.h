// A script of transfers on the board's link, run through whichever libusb
// the program is linked to (the in-process stand-in, or the system's under
// orvane-emu), and what came of each step, as text that must be the same
// under both. Steps, separated by "; ":
//   out N    a version request whose second byte is N, blocking
//   in [MS]  a reply transfer, blocking (for MS ms)
//   post     a reply transfer submitted ahead (asynchronously, no time-out)
//   cancel   cancels it
//   posted   handles events until it has ended
//   release  gives the board's interface up
//   claim    claims it again
// Each step gives a line: the libusb code or the transfer's status, the
// bytes moved, and a reply's first two bytes.
#ifndef ORVANE_TESTS_LINK_SCRIPT_H
#define ORVANE_TESTS_LINK_SCRIPT_H

#include <libusb.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace link_script {

const unsigned char kOut = 0x02;
const unsigned char kIn = 0x81;
const int kReport = 34;
const unsigned int kOutTimeoutMs = 300;
const unsigned int kInTimeoutMs = 200;

inline const char *status_name(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return "completed";
  case LIBUSB_TRANSFER_TIMED_OUT:
    return "timed-out";
  case LIBUSB_TRANSFER_CANCELLED:
    return "cancelled";
  case LIBUSB_TRANSFER_STALL:
    return "stall";
  case LIBUSB_TRANSFER_NO_DEVICE:
    return "no-device";
  case LIBUSB_TRANSFER_OVERFLOW:
    return "overflow";
  default:
    return "error";
  }
}

inline std::string moved(int count, const unsigned char *reply) {
  char text[32];
  if (reply != nullptr && count >= 2)
    std::snprintf(text, sizeof text, " %d %02x %02x", count, reply[0],
                  reply[1]);
  else
    std::snprintf(text, sizeof text, " %d", count);
  return text;
}

inline void LIBUSB_CALL ended(libusb_transfer *transfer) {
  *static_cast<int *>(transfer->user_data) = 1;
}

inline std::string run(libusb_context *ctx, libusb_device_handle *handle,
                       const std::string &script) {
  std::string outcome;
  unsigned char posted_reply[kReport] = {};
  int posted_done = 0;
  bool in_flight = false;
  libusb_transfer *posted = libusb_alloc_transfer(0);
  std::istringstream steps(script);
  for (std::string step; std::getline(steps, step, ';');) {
    while (!step.empty() && step.front() == ' ')
      step.erase(step.begin());
    std::string line = step + ":";
    if (step.rfind("out ", 0) == 0) {
      unsigned char request[kReport] = {
          0xF0, static_cast<unsigned char>(std::stoi(step.substr(4)))};
      int count = 0;
      const int code = libusb_interrupt_transfer(handle, kOut, request, kReport,
                                                 &count, kOutTimeoutMs);
      line += " " + std::to_string(code) + moved(count, nullptr);
    } else if (step == "in" || step.rfind("in ", 0) == 0) {
      unsigned char reply[kReport] = {};
      int count = 0;
      const unsigned int timeout =
          step == "in" ? kInTimeoutMs
                       : static_cast<unsigned int>(std::stoi(step.substr(3)));
      const int code = libusb_interrupt_transfer(handle, kIn, reply, kReport,
                                                 &count, timeout);
      line += " " + std::to_string(code) + moved(count, reply);
    } else if (step == "post") {
      posted_done = 0;
      libusb_fill_interrupt_transfer(posted, handle, kIn, posted_reply, kReport,
                                     ended, &posted_done, 0);
      const int code = libusb_submit_transfer(posted);
      in_flight = code == 0;
      line += " " + std::to_string(code);
    } else if (step == "cancel") {
      line += " " + std::to_string(libusb_cancel_transfer(posted));
    } else if (step == "posted") {
      for (int i = 0; i < 20 && posted_done == 0; ++i) {
        timeval tv = {0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, &posted_done);
      }
      if (posted_done == 0) {
        line += " still in flight";
      } else {
        in_flight = false;
        line += std::string(" ") + status_name(posted->status) +
                moved(posted->actual_length, posted_reply);
      }
    } else if (step == "release") {
      line += " " + std::to_string(libusb_release_interface(handle, 0));
    } else if (step == "claim") {
      line += " " + std::to_string(libusb_claim_interface(handle, 0));
    } else {
      line += " unknown step";
    }
    outcome += line + "\n";
  }
  // Never freed in flight: cancelled and waited for first.
  if (in_flight && posted_done == 0) {
    libusb_cancel_transfer(posted);
    for (int i = 0; i < 20 && posted_done == 0; ++i) {
      timeval tv = {0, 100000};
      libusb_handle_events_timeout_completed(ctx, &tv, &posted_done);
    }
  }
  if (!in_flight || posted_done != 0)
    libusb_free_transfer(posted);
  return outcome;
}

} // namespace link_script

#endif

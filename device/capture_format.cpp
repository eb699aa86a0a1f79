#include "capture_format.h"

#include <libusb.h>

namespace capture_format {

namespace {

struct Pair {
  int result;
  int32_t status; // as Linux numbers errno, whatever the host
  bool urb;       // libusb's Linux backend gives the result for the status
};

// ENOENT is how usbmon shows a URB that libusb cancelled; libusb reports
// that as a time-out when its own time-out was the reason, as it is here.
const Pair kPairs[] = {
    {LIBUSB_SUCCESS, 0, true},
    {LIBUSB_ERROR_TIMEOUT, -2, false},        // ENOENT
    {LIBUSB_ERROR_NO_DEVICE, -19, true},      // ENODEV
    {LIBUSB_ERROR_PIPE, -32, true},           // EPIPE: a stall
    {LIBUSB_ERROR_OVERFLOW, -75, true},       // EOVERFLOW
    {LIBUSB_ERROR_IO, -71, true},             // EPROTO
    {LIBUSB_ERROR_INTERRUPTED, -4, false},    // EINTR
    {LIBUSB_ERROR_NO_MEM, -12, false},        // ENOMEM
    {LIBUSB_ERROR_INVALID_PARAM, -22, false}, // EINVAL
    {LIBUSB_ERROR_ACCESS, -13, false},        // EACCES
    {LIBUSB_ERROR_NOT_FOUND, -6, false},      // ENXIO
    {LIBUSB_ERROR_BUSY, -16, false},          // EBUSY
    {LIBUSB_ERROR_NOT_SUPPORTED, -95, false}, // EOPNOTSUPP
    {LIBUSB_ERROR_OTHER, -5, false},          // EIO
};

} // namespace

int32_t result_status(int result) {
  for (const Pair &pair : kPairs)
    if (pair.result == result)
      return pair.status;
  return result_status(LIBUSB_ERROR_OTHER);
}

int status_result(int32_t status) {
  for (const Pair &pair : kPairs)
    if (pair.status == status)
      return pair.result;
  switch (status) {
  case -104: // ECONNRESET: unlinked, as a time-out unlinks
    return LIBUSB_ERROR_TIMEOUT;
  case -108: // ESHUTDOWN
    return LIBUSB_ERROR_NO_DEVICE;
  default:
    return LIBUSB_ERROR_IO;
  }
}

int submit_error_result(int32_t status) {
  switch (status) {
  case 0:
    return LIBUSB_ERROR_IO;
  case -2:   // ENOENT
  case -104: // ECONNRESET
    return LIBUSB_ERROR_NOT_FOUND;
  default:
    return status_result(status);
  }
}

int usbd_status_result(uint32_t status) {
  if ((status & 0xC0000000u) != 0xC0000000u)
    return LIBUSB_SUCCESS;
  switch (status) {
  case 0xC0010000u: // canceled, as a time-out cancels
  case 0xC0006000u: // timeout
    return LIBUSB_ERROR_TIMEOUT;
  case 0xC0000004u: // stall PID
  case 0xC0000030u: // endpoint halted
    return LIBUSB_ERROR_PIPE;
  case 0xC0007000u: // device gone
  case 0xC0000005u: // device not responding
    return LIBUSB_ERROR_NO_DEVICE;
  case 0xC0000008u: // data overrun
  case 0xC000000Cu: // buffer overrun
  case 0xC0000012u: // babble detected
    return LIBUSB_ERROR_OVERFLOW;
  default:
    return LIBUSB_ERROR_IO;
  }
}

bool urb_gives_result(int result) {
  for (const Pair &pair : kPairs)
    if (pair.result == result)
      return pair.urb;
  return false;
}

} // namespace capture_format

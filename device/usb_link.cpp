// A board's USB link and the exchange of reports.
#include <libusb.h>
#include <string.h>

#include <new>

#include "handle.h"
#include "host.h"
#include "link.h"
#include "orvane.h"
#include "recording.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif

namespace {

const int kInterface = 0;
const unsigned char kRequestEndpoint = 0x02;
const unsigned char kReplyEndpoint = 0x81;
const unsigned int kRequestTimeoutMs = 1000;

const char *usb_error_text(int code) {
  switch (code) {
  case 0:
    return "OK";
  case -1:
    return "LIBUSB_ERROR_IO - Input/output error";
  case -2:
    return "LIBUSB_ERROR_INVALID_PARAM - Invalid parameter";
  case -3:
    return "LIBUSB_ERROR_ACCESS - Access denied (insufficient permissions)";
  case -4:
    return "LIBUSB_ERROR_NO_DEVICE - No such device (it may have been "
           "disconnected)";
  case -5:
    return "LIBUSB_ERROR_NOT_FOUND - Entity not found";
  case -6:
    return "LIBUSB_ERROR_BUSY - Resource busy";
  case -7:
    return "LIBUSB_ERROR_TIMEOUT - Operation timed out";
  case -8:
    return "LIBUSB_ERROR_OVERFLOW";
  case -9:
    return "LIBUSB_ERROR_PIPE - Pipe error";
  case -10:
    return "LIBUSB_ERROR_INTERRUPTED - System call interrupted (perhaps due "
           "to signal)";
  case -11:
    return "LIBUSB_ERROR_NO_MEM - Insufficient memory";
  case -12:
    return "LIBUSB_ERROR_NOT_SUPPORTED - Operation not supported or "
           "unimplemented on this platform";
  case -99:
    return "LIBUSB_ERROR_OTHER";
  default:
    return "Unknown";
  }
}

// How long a cancelled reply may take to finish; libusb ends a cancellation
// at once on a board that is still there.
const uint64_t kCancelWaitUs = 2000000;

// libusb's result for a transfer that has ended, as its synchronous calls
// give it.
int transfer_result(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return 0;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  case LIBUSB_TRANSFER_ERROR:
    return failed_transfer_result();
  default:
    return LIBUSB_ERROR_IO;
  }
}

// A reply's transfer submitted ahead of its request.
struct PostedReply {
  libusb_transfer *transfer = nullptr;
  unsigned char buffer[REPORT_SIZE] = {};
  int done = 0;           // the callback has run
  bool abandoned = false; // the callback frees what is left
  // The board's recording was under way at the submission. Kept here, as
  // an abandoned transfer's callback may run after its board is gone.
  bool recording = false;
  int64_t completed_us = 0;
};

void LIBUSB_CALL reply_done(libusb_transfer *transfer) {
  auto *posted = static_cast<PostedReply *>(transfer->user_data);
  posted->done = 1;
  if (posted->recording)
    posted->completed_us = recording::now_us();
  if (posted->abandoned) {
    libusb_free_transfer(transfer);
    delete posted;
  }
}

// Handles libusb's events of ctx until the posted reply's callback has run
// or the clock reaches deadline_us.
void await_reply(libusb_context *ctx, PostedReply *posted,
                 uint64_t deadline_us) {
  while (posted->done == 0) {
    const uint64_t now = orvane_clock_us();
    if (now >= deadline_us)
      return;
    const uint64_t left = deadline_us - now;
    timeval wait;
    wait.tv_sec = static_cast<decltype(wait.tv_sec)>(left / 1000000u);
    wait.tv_usec = static_cast<decltype(wait.tv_usec)>(left % 1000000u);
    const int handled =
        libusb_handle_events_timeout_completed(ctx, &wait, &posted->done);
    if (handled != 0 && handled != LIBUSB_ERROR_INTERRUPTED &&
        handled != LIBUSB_ERROR_TIMEOUT)
      return;
  }
}

// What a transfer on a broken link says instead of going out.
void refuse_broken(OrvaneHandle &board, unsigned char endpoint) {
  complain(board,
           "%s: the USB link is broken: nothing is sent until the board is "
           "opened again\n",
           (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? "orvane_readdata"
                                                : "orvane_writedata");
}

// Drops a handle that turned out unusable, so that nothing leaks and the
// link reads as not open.
void discard_handle(OrvaneHandle &board) {
  libusb_close(board.link.hdl);
  board.link.hdl = nullptr;
}

} // namespace

namespace usb_link {

// Creates the board's context unless it exists, as the first step of
// opening the link.
int open_context(OrvaneHandle &board) {
  usb_link::UsbLink &link = board.link;
  if (link.ctx != nullptr && board.context_quiet) {
    board.context_quiet = false;
    if (board.verbosity() > 0)
      libusb_set_option(link.ctx, LIBUSB_OPTION_LOG_LEVEL,
                        LIBUSB_LOG_LEVEL_INFO);
    return 0;
  }
  if (link.ctx != nullptr) {
    if (board.verbosity() > 0)
      say_line(board, "libusb already initialized.");
    return 0;
  }
  if (libusb_init(&link.ctx) != 0) {
    link.ctx = nullptr;
    complain(board, "Can't initialize libusb\n");
    complain(board, "USB Init failed\n");
    return -1;
  }
  if (board.verbosity() > 0)
    libusb_set_option(link.ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
  return 0;
}

bool quiet_context() {
  OrvaneHandle &board = default_board();
  if (board.link.ctx != nullptr)
    return true;
  if (libusb_init(&board.link.ctx) == 0) {
    board.context_quiet = true;
    return true;
  }
  board.link.ctx = nullptr;
  complain(board, "Can't initialize libusb\n");
  return false;
}

int check_opened(OrvaneHandle &board) {
  usb_link::UsbLink &link = board.link;
  if (board.verbosity() > 0)
    say_line(board, "Found Orvane on USB bus");
  link.dev = libusb_get_device(link.hdl);
  if (link.dev == nullptr) {
    complain(board, "Can't get Orvane device\n");
    discard_handle(board);
    return -1;
  }
  if (board.verbosity() > 0)
    say_line(board, "Got Orvane device");
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(link.dev, &descriptor) < 0) {
    complain(board, "failed to get device descriptor\n");
    discard_handle(board);
    return -1;
  }
  return 0;
}

int claim_interface(OrvaneHandle &board) {
  libusb_device_handle *handle = board.link.hdl;
  if (handle == nullptr)
    return LIBUSB_ERROR_NO_DEVICE;
  if (libusb_kernel_driver_active(handle, kInterface) > 0)
    libusb_detach_kernel_driver(handle, kInterface);
  const int claimed = libusb_claim_interface(handle, kInterface);
  // A reply left by the program before, which would answer our first
  // request.
  if (claimed == 0)
    drain(board, kDrainWaitMs);
  return claimed;
}

int begin_open(int verbosity, const char *name) {
  OrvaneHandle &board = default_board();
  // A second open of the same board would leave the first handle claimed
  // and unreachable.
  if (board.link.hdl != nullptr) {
    complain(board, "%s: the USB link is already open\n", name);
    return -1;
  }
  board.set_verbosity(verbosity);
  board.link.dev = nullptr;
  board.link.stale_window_ms = 0;
  board.lost = false;
  if (board.verbosity() > 1)
    say_line(board, name);
  return open_context(board);
}

// Records a transfer of the board's link that has ended.
void record(OrvaneHandle &board, unsigned char endpoint, uint8_t *report,
            int result, int transferred, int64_t submitted_us,
            int64_t completed_us) {
  if (recording::active(board))
    recording::transfer(board, endpoint, report, REPORT_SIZE, result,
                        transferred, submitted_us, completed_us);
}

// One blocking transfer of the board's open link, recorded: libusb's
// result.
int blocking_transfer(OrvaneHandle &board, unsigned char endpoint,
                      uint8_t *report, unsigned int timeout_ms,
                      int *transferred) {
  *transferred = 0;
  const bool recording = recording::active(board);
  const int64_t submitted = recording ? recording::now_us() : 0;
  const int result = libusb_interrupt_transfer(
      board.link.hdl, endpoint, report, REPORT_SIZE, transferred, timeout_ms);
  record(board, endpoint, report, result, *transferred, submitted,
         recording ? recording::now_us() : 0);
  return result;
}

// Judges a transfer that has ended, after its recording: 0 when the whole
// report moved, else -1 after the error line of orvane_readdata or
// orvane_writedata. A reply that timed out may still come, within
// window_ms.
int judged(OrvaneHandle &board, unsigned char endpoint, int result,
           int transferred, unsigned int window_ms) {
  const bool reply = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  // Every reply is a whole report. Past a short one the buffer still holds
  // the request, whose bytes would be taken for the board's answer. What
  // counts as a request sent is the host's to say.
  const bool complete =
      reply ? result == 0 && transferred == REPORT_SIZE
            : request_transfer_ok(result, transferred, REPORT_SIZE);
  if (complete)
    return 0;
  if (result == LIBUSB_ERROR_NO_DEVICE)
    board.lost = true;
  if (reply && result == LIBUSB_ERROR_TIMEOUT)
    reply_missed(board, window_ms);
  ops::print_usb_error(board, reply ? "orvane_readdata" : "orvane_writedata",
                       result);
  return -1;
}

void drain(OrvaneHandle &board, unsigned int wait_ms) {
  board.link.stale_window_ms = 0;
  if (board.link.hdl == nullptr || board.lost || board.link.broken)
    return;
  uint8_t stale[REPORT_SIZE];
  unsigned int wait = wait_ms;
  for (int taken = 0; taken < kMaxStaleReports; ++taken) {
    int transferred = 0;
    const int result =
        blocking_transfer(board, kReplyEndpoint, stale, wait, &transferred);
    if (result == LIBUSB_ERROR_NO_DEVICE)
      board.lost = true;
    if (result != 0)
      return;
    wait = kDrainWaitMs;
  }
}

void drain_owed(OrvaneHandle &board) {
  if (board.link.stale_window_ms > 0)
    drain(board, board.link.stale_window_ms);
}

void reply_missed(OrvaneHandle &board, unsigned int window_ms) {
  if (window_ms > board.link.stale_window_ms)
    board.link.stale_window_ms = window_ms;
}

int transfer(OrvaneHandle &board, unsigned char endpoint, uint8_t *report,
             unsigned int timeout_ms) {
  if (board.link.hdl == nullptr) {
    const bool reply = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    ops::print_usb_error(board, reply ? "orvane_readdata" : "orvane_writedata",
                         LIBUSB_ERROR_NO_DEVICE);
    return -1;
  }
  if (board.link.broken) {
    refuse_broken(board, endpoint);
    return -1;
  }
  // A reply the board still owes would otherwise answer this request.
  if ((endpoint & LIBUSB_ENDPOINT_IN) == 0)
    drain_owed(board);
  int transferred = 0;
  const int result =
      blocking_transfer(board, endpoint, report, timeout_ms, &transferred);
  return judged(board, endpoint, result, transferred, timeout_ms);
}

int posted_round_trip(OrvaneHandle &board, uint8_t *report,
                      unsigned int window_ms, uint64_t *deadline_us) {
  // On a broken link the plain form refuses the request and its reply.
  if (board.link.hdl == nullptr || board.link.broken)
    return kNotPosted;
  // Before the reply's transfer is posted: a reply the board still owes
  // would otherwise land in it.
  drain_owed(board);
  PostedReply *posted = new (std::nothrow) PostedReply;
  if (posted == nullptr)
    return kNotPosted;
  posted->transfer = libusb_alloc_transfer(0);
  if (posted->transfer == nullptr) {
    delete posted;
    return kNotPosted;
  }
  // No time-out of libusb's: the reply's runs from when the request has
  // gone, as it does in the plain form.
  libusb_fill_interrupt_transfer(posted->transfer, board.link.hdl,
                                 kReplyEndpoint, posted->buffer, REPORT_SIZE,
                                 reply_done, posted, 0);
  const bool recording = recording::active(board);
  posted->recording = recording;
  const int64_t submitted = recording ? recording::now_us() : 0;
  if (libusb_submit_transfer(posted->transfer) != 0) {
    // Nothing has moved: the plain form carries this request, with its
    // results and messages.
    libusb_free_transfer(posted->transfer);
    delete posted;
    return kNotPosted;
  }
  // The request goes out as in the plain form, whatever becomes of it: one
  // whose transfer failed may still have reached the board, and the reply
  // alone decides, as exchange() says.
  transfer(board, kRequestEndpoint, report, kRequestTimeoutMs);
  const uint64_t deadline =
      orvane_clock_us() + static_cast<uint64_t>(window_ms) * 1000u;
  *deadline_us = deadline;
  await_reply(board.link.ctx, posted, deadline);
  bool timed_out = false;
  if (!posted->done) {
    timed_out = true;
    libusb_cancel_transfer(posted->transfer);
    // Nothing else is sent before the cancellation has finished: a reply
    // still on its way would otherwise reach a later transfer's buffer, or
    // this one's after it was given up.
    await_reply(board.link.ctx, posted, orvane_clock_us() + kCancelWaitUs);
  }
  int result = LIBUSB_ERROR_TIMEOUT;
  int transferred = 0;
  int64_t completed = recording ? recording::now_us() : 0;
  if (posted->done) {
    const libusb_transfer_status status = posted->transfer->status;
    result = status == LIBUSB_TRANSFER_CANCELLED && timed_out
                 ? LIBUSB_ERROR_TIMEOUT
                 : transfer_result(status);
    transferred = posted->transfer->actual_length;
    if (transferred > 0)
      memcpy(report, posted->buffer, static_cast<size_t>(transferred));
    if (recording)
      completed = posted->completed_us;
    libusb_free_transfer(posted->transfer);
    delete posted;
  } else {
    // libusb never finished the cancellation, or could not handle events
    // to learn of it: the transfer is still in flight and would take a
    // later reply for its own, so the link is broken. The transfer is left
    // to its callback, which frees it should it ever run; it never ended,
    // so nothing is recorded for it.
    posted->abandoned = true;
    board.link.broken = true;
    complain(board, "orvane_readdata: the reply's transfer could not be "
                    "ended: the USB link is broken\n");
    return -1;
  }
  record(board, kReplyEndpoint, report, result, transferred, submitted,
         completed);
  return judged(board, kReplyEndpoint, result, transferred, window_ms);
}

} // namespace usb_link

void ops::print_usb_error(OrvaneHandle &board, const char *label, int code) {
  const usb_link::UsbLink &link = board.link;
  complain(board, "%s: ctx:%p dev:%p hdl:%p (%d) %s\n", label,
           static_cast<void *>(link.ctx), static_cast<void *>(link.dev),
           static_cast<void *>(link.hdl), code, usb_error_text(code));
}

int ops::writedata(OrvaneHandle &board, const uint8_t *report) {
  // libusb takes a non-const buffer for both directions; an OUT transfer
  // only reads it.
  return usb_link::transfer(board, kRequestEndpoint,
                            const_cast<uint8_t *>(report), kRequestTimeoutMs);
}

int ops::readdata(OrvaneHandle &board, uint8_t *report,
                  unsigned int timeout_ms) {
  return usb_link::transfer(board, kReplyEndpoint, report, timeout_ms);
}

void ops::usb_close(OrvaneHandle &board) {
  usb_link::UsbLink &link = board.link;
  if (board.verbosity() > 1)
    say_line(board, "orvane_usb_close");
  if (link.hdl != nullptr) {
    // Left on the board, a reply still owed would answer the next
    // program's first request.
    usb_link::drain_owed(board);
    int result = libusb_release_interface(link.hdl, kInterface);
    if (result < 0)
      print_usb_error(board, "orvane_usb_close", result);
    // A broken link's reply transfer is still in flight as far as libusb
    // knows: closed, or its context ended, libusb could complete it into
    // freed memory. The handle and the context stay open for the rest of
    // the process instead, a file and some memory, the lesser harm. The
    // release above gives the interface up, which ends the transfer at the
    // kernel, so that this program or another may open the board again.
    if (!link.broken)
      libusb_close(link.hdl);
    link.hdl = nullptr;
  }
  if (link.ctx != nullptr && !link.broken)
    libusb_exit(link.ctx);
  link.ctx = nullptr;
  link.broken = false;
  board.context_quiet = false;
}

int ops::usb_location(OrvaneHandle &board, int *bus, int *address) {
  const usb_link::UsbLink &link = board.link;
  if (link.hdl == nullptr || link.dev == nullptr)
    return -1;
  if (bus != nullptr)
    *bus = libusb_get_bus_number(link.dev);
  if (address != nullptr)
    *address = libusb_get_device_address(link.dev);
  return 0;
}

int ops::usb_lost(OrvaneHandle &board) { return board.lost ? 1 : 0; }

int ops::set_link_form(OrvaneHandle &board, int form) {
  if (orvane_link_form_name(form) == nullptr)
    return -1;
  board.link_form = form;
  return 0;
}

int ops::usb_check(OrvaneHandle &board) {
  if (board.link.hdl == nullptr || board.link.broken)
    return -1;
  int configuration = 0;
  if (libusb_get_configuration(board.link.hdl, &configuration) < 0)
    return -1;
  return getversion(board, nullptr, nullptr) == 0 ? 0 : -1;
}

using namespace usb_link;

extern "C" {

const char *orvane_usb_error_text(int code) { return usb_error_text(code); }

void print_usb_error(const char *label, int code) {
  ops::print_usb_error(default_board(), label, code);
}

int orvane_usb_find(void) {
  OrvaneHandle &board = default_board();
  if (board.verbosity() > 0)
    say_line(board, "searching for Orvane on USB bus");
  board.link.hdl =
      libusb_open_device_with_vid_pid(board.link.ctx, ORVANE_VID, ORVANE_PID);
  if (board.link.hdl == nullptr)
    return -1;
  return check_opened(board);
}

int orvane_usb_claim(void) {
  OrvaneHandle &board = default_board();
  if (board.link.hdl == nullptr)
    return -1;
  return claim_interface(board) < 0 ? -1 : 0;
}

int orvane_usb_init(int verbosity) {
  if (begin_open(verbosity, "orvane_usb_init") != 0)
    return -1;
  if (orvane_usb_find() != 0) {
    complain(default_board(), "No Orvane found on Bus\n");
    return -1;
  }
  if (orvane_usb_claim() != 0) {
    complain(default_board(), "could not claim interface.\n");
    return -1;
  }
  return 0;
}

int orvane_usb_close(void) {
  ops::usb_close(default_board());
  return 0;
}

int orvane_writedata(const uint8_t *report) {
  return ops::writedata(default_board(), report);
}

int orvane_readdata(uint8_t *report, unsigned int timeout_ms) {
  return ops::readdata(default_board(), report, timeout_ms);
}

int orvane_usb_location(int *bus, int *address) {
  return ops::usb_location(default_board(), bus, address);
}

int orvane_usb_lost(void) { return ops::usb_lost(default_board()); }

int orvane_set_link_form(int form) {
  return ops::set_link_form(default_board(), form);
}

int orvane_link_form(void) { return default_board().link_form; }

int orvane_parse_link_form(const char *text) {
  if (text == nullptr)
    return -1;
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED})
    if (strcmp(text, orvane_link_form_name(form)) == 0)
      return form;
  return -1;
}

const char *orvane_link_form_name(int form) {
  switch (form) {
  case ORVANE_LINK_PLAIN:
    return "plain";
  case ORVANE_LINK_POSTED:
    return "posted";
  default:
    return nullptr;
  }
}

int orvane_usb_check(void) { return ops::usb_check(default_board()); }

} // extern "C"

// libusb's asynchronous transfers in the in-process stand-in, against the
// emulated board: submission, completion only from the event calls,
// cancellation, time-outs on the virtual clock, a vanished board, the
// board's faults striking as they strike the blocking call, and the count
// of transfers left allocated or in flight.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_usb.h"

namespace {

const unsigned char kOut = emu::kRequestEndpoint;
const unsigned char kIn = emu::kReplyEndpoint;
const unsigned int kOutTimeoutMs = 1000;
const unsigned int kInTimeoutMs = 500;

// A report of zeros apart from its first byte. The reply to it starts with the same 0xF0, which
// the tests below take as the sign that a reply arrived.
std::array<uint8_t, emu::kReportSize> version_request() {
  std::array<uint8_t, emu::kReportSize> report{};
  report[0] = 0xF0;
  return report;
}

// What record() saw of a transfer, reached through user_data, so it must outlive the transfer's
// time in flight. The status means nothing while calls is 0; actual starts at -1 to tell "no
// callback" from "no bytes moved".
struct Seen {
  int calls = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual = -1;
  uint64_t at_us = 0;
};

// Copies the results out, because a transfer flagged to free itself is gone once its callback
// returns. Counting the calls lets a test notice a callback that ran twice.
void LIBUSB_CALL record(libusb_transfer *transfer) {
  Seen *seen = static_cast<Seen *>(transfer->user_data);
  ++seen->calls;
  seen->status = transfer->status;
  seen->actual = transfer->actual_length;
  seen->at_us = emu::virtual_us();
}

// libusb's blocking call gives a transfer's status as these codes.
int code_of(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return 0;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  // A cancelled transfer and one that ended in a plain error both come out as an I/O error.
  default:
    return LIBUSB_ERROR_IO;
  }
}

// One libusb context and one claimed handle on a freshly made emulated board. A test that needs
// another configuration calls open() again; transfers carry the handle they were made with, so
// they have to be made after that call.
class AsyncTransfer : public testing::Test {
protected:
  void SetUp() override { open(emu::Config()); }
  void TearDown() override { close(); }

  void open(emu::Config config) {
    // Lets go of the previous board's handle and context before fake_reset() replaces the board.
    // The clock goes back to 0 as well, so the tests can compare it with absolute times.
    close();
    emu::fake_reset(std::move(config));
    emu::reset_virtual_ms();
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = libusb_open_device_with_vid_pid(ctx_, ORVANE_VID, ORVANE_PID);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  }
  // The handle goes before the context it was opened in. Clearing both pointers makes a second
  // call do nothing, which TearDown() relies on when a test has closed the board itself.
  void close() {
    if (handle_ != nullptr)
      libusb_close(handle_);
    if (ctx_ != nullptr)
      libusb_exit(ctx_);
    handle_ = nullptr;
    ctx_ = nullptr;
  }

  // The transfer takes no isochronous packets and reports to `seen` through record(). The caller
  // frees it, unless it sets the flag that makes libusb do so; a time-out of 0 means none.
  libusb_transfer *make(unsigned char endpoint, uint8_t *buffer, Seen *seen,
                        unsigned int timeout) {
    libusb_transfer *transfer = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(transfer, handle_, endpoint, buffer,
                                   emu::kReportSize, record, seen, timeout);
    return transfer;
  }

  // Handles events until `seen` has its callback, as a program waits.
  void wait(const Seen &seen) {
    // One event call may end without this callback, so it is repeated, but at most 100 times, so
    // that a transfer that never completes fails the test instead of hanging it. If the callback
    // has already run, the loop is skipped and only the count is checked.
    for (int i = 0; i < 100 && seen.calls == 0; ++i) {
      timeval tv = {1, 0};
      int completed = 0;
      libusb_handle_events_timeout_completed(ctx_, &tv, &completed);
    }
    ASSERT_EQ(seen.calls, 1);
  }

  int events(unsigned int ms) {
    timeval tv{};
    // Splits the milliseconds into the two fields of a timeval: 1500 gives 1 second and 500000
    // microseconds, 100 gives 0 and 100000.
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(ms % 1000 * 1000);
    return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  }

  libusb_context *ctx_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
};

TEST_F(AsyncTransfer, RoundTripCompletesOnlyFromTheEventCalls) {
  auto request = version_request();
  std::array<uint8_t, emu::kReportSize> reply{};
  Seen out, in;
  libusb_transfer *to = make(kOut, request.data(), &out, kOutTimeoutMs);
  libusb_transfer *from = make(kIn, reply.data(), &in, kInTimeoutMs);
  ASSERT_EQ(libusb_submit_transfer(to), 0);
  EXPECT_EQ(out.calls, 0) << "a callback ran outside the event calls";
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 1);
  wait(out);
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(out.actual, emu::kReportSize);
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  EXPECT_EQ(in.calls, 0);
  wait(in);
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(in.actual, emu::kReportSize);
  EXPECT_EQ(reply[0], 0xF0);
  EXPECT_EQ(reply[3], 0x25) << "the firmware byte of the version reply";
  // The virtual clock moves when an event call has to wait, so 0 shows that both transfers were
  // ready when their events were handled.
  EXPECT_EQ(emu::virtual_ms(), 0u) << "no time-out ran";
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);
  libusb_free_transfer(to);
  libusb_free_transfer(from);
  EXPECT_EQ(emu::fake_usb().transfers, 0);
  EXPECT_EQ(emu::fake_usb().freed_in_flight, 0);
}

// The board counts a waiting IN transfer when it ends, not when it is submitted. The counter
// therefore stays at 0 after the first submission, and the reply becomes transfer 2 although it
// was submitted before the request.
TEST_F(AsyncTransfer, ReplyTransferSubmittedAheadTakesTheReply) {
  auto request = version_request();
  std::array<uint8_t, emu::kReportSize> reply{};
  Seen out, in;
  libusb_transfer *from = make(kIn, reply.data(), &in, kInTimeoutMs);
  libusb_transfer *to = make(kOut, request.data(), &out, kOutTimeoutMs);
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  EXPECT_EQ(emu::fake_board().counters().transfers, 0u)
      << "an IN transfer with nothing to take reached the board";
  ASSERT_EQ(libusb_submit_transfer(to), 0);
  // Both finish in the same wait, the request first.
  EXPECT_EQ(events(1000), 0);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(in.calls, 1);
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(reply[0], 0xF0);
  EXPECT_EQ(emu::virtual_ms(), 0u);
  // Numbered as the board serves them: the request is transfer 1.
  EXPECT_EQ(emu::fake_board().counters().transfers, 2u);
  libusb_free_transfer(to);
  libusb_free_transfer(from);
}

// One round trip in three forms: blocking calls, asynchronous ones in the
// same order, and the reply transfer submitted ahead of the request.
enum class Form { Blocking, Async, Posted };

// What one run of a fault case led to. Blocking calls give the reference, and the two asynchronous
// forms are compared with it field by field; the time is compared for the in-order form alone.
struct Outcome {
  int out_code = 0;
  int out_moved = 0;
  int in_code = 0;
  int in_moved = 0;
  uint8_t first = 0;
  uint64_t transfers = 0;
  uint64_t ms = 0;
  // A second round trip, which a late reply reaches.
  int next_in_code = 0;
  uint8_t next_first = 0;
};

// The fault strikes the transfer with this number, counted from 1 as the board serves them; 0
// stands for no fault. The code is filled in for the Error kind and left at 0 for the others.
struct FaultCase {
  const char *name;
  uint64_t transfer;
  emu::FaultKind kind;
  int code;
};

// In a first round trip transfer 1 is the request and transfer 2 the reply, so each kind of fault
// is tried on both. The kind in the "none" row is not used, as run() adds no fault for transfer 0.
const FaultCase kFaults[] = {
    {"none", 0, emu::FaultKind::Timeout, 0},
    {"request times out", 1, emu::FaultKind::Timeout, 0},
    {"request I/O error", 1, emu::FaultKind::Error, emu::kErrorIo},
    {"request stalls", 1, emu::FaultKind::Error, emu::kErrorPipe},
    {"request short", 1, emu::FaultKind::Short, 0},
    {"request taken, host never told", 1, emu::FaultKind::Late, 0},
    {"board gone at the request", 1, emu::FaultKind::Gone, 0},
    {"reply lost", 2, emu::FaultKind::Timeout, 0},
    {"reply I/O error", 2, emu::FaultKind::Error, emu::kErrorIo},
    {"reply stalls", 2, emu::FaultKind::Error, emu::kErrorPipe},
    {"reply short", 2, emu::FaultKind::Short, 0},
    {"reply late", 2, emu::FaultKind::Late, 0},
    {"board gone at the reply", 2, emu::FaultKind::Gone, 0},
};

class AsyncFaults : public AsyncTransfer {
protected:
  void round_trip(Form form, int *out_code, int *out_moved, int *in_code,
                  int *in_moved, uint8_t *reply) {
    auto request = version_request();
    // The reply is read even when the request failed. The asynchronous forms below do the same, or
    // the board's count of transfers would differ.
    if (form == Form::Blocking) {
      *out_code =
          libusb_interrupt_transfer(handle_, kOut, request.data(),
                                    emu::kReportSize, out_moved, kOutTimeoutMs);
      *in_code = libusb_interrupt_transfer(
          handle_, kIn, reply, emu::kReportSize, in_moved, kInTimeoutMs);
      return;
    }
    Seen out, in;
    libusb_transfer *to = make(kOut, request.data(), &out, kOutTimeoutMs);
    libusb_transfer *from = make(kIn, reply, &in, kInTimeoutMs);
    int out_submit = 0;
    int in_submit = 0;
    if (form == Form::Posted)
      in_submit = libusb_submit_transfer(from);
    out_submit = libusb_submit_transfer(to);
    // A refused submission gets no callback, so waiting for one would fail in wait(). The
    // submission's own code then stands in for the transfer's status, with 0 bytes moved.
    if (out_submit == 0)
      wait(out);
    if (form == Form::Async)
      in_submit = libusb_submit_transfer(from);
    // In the posted form the reply may have completed during the wait for the request; this wait
    // then only checks that its callback ran once.
    if (in_submit == 0)
      wait(in);
    *out_code = out_submit != 0 ? out_submit : code_of(out.status);
    *out_moved = out_submit != 0 ? 0 : out.actual;
    *in_code = in_submit != 0 ? in_submit : code_of(in.status);
    *in_moved = in_submit != 0 ? 0 : in.actual;
    // By now each transfer was either refused or has had its callback, so neither is freed in
    // flight.
    libusb_free_transfer(to);
    libusb_free_transfer(from);
  }

  // Runs two round trips on a fresh board: the first meets the fault, the second shows what the
  // fault left behind, such as a reply that comes late.
  Outcome run(Form form, const FaultCase &c) {
    emu::Config config;
    if (c.transfer != 0) {
      emu::Fault fault;
      fault.transfer = c.transfer;
      fault.kind = c.kind;
      fault.code = c.code;
      fault.length = 10;
      config.faults.push_back(fault);
    }
    open(config);
    Outcome o;
    std::array<uint8_t, emu::kReportSize> reply{};
    round_trip(form, &o.out_code, &o.out_moved, &o.in_code, &o.in_moved,
               reply.data());
    o.first = o.in_moved > 0 ? reply[0] : 0;
    // Read before the second round trip, so the count and the time cover only the one that met the
    // fault.
    o.transfers = emu::fake_board().counters().transfers;
    o.ms = emu::virtual_ms();
    int ignored = 0;
    // Without this, the 0xF0 of the first reply could pass for a second reply that never came.
    reply.fill(0);
    round_trip(form, &ignored, &ignored, &o.next_in_code, &ignored,
               reply.data());
    o.next_first = reply[0];
    EXPECT_EQ(emu::fake_usb().transfers, 0);
    EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);
    return o;
  }
};

TEST_F(AsyncFaults, StrikeAsTheyStrikeTheBlockingCall) {
  for (const FaultCase &c : kFaults) {
    SCOPED_TRACE(c.name);
    // Repeated for each fault. Every run() starts with a new board and the clock at 0, so the
    // counts and times of the three runs can be compared directly.
    const Outcome blocking = run(Form::Blocking, c);
    for (Form form : {Form::Async, Form::Posted}) {
      SCOPED_TRACE(form == Form::Async ? "in order" : "reply posted ahead");
      const Outcome o = run(form, c);
      EXPECT_EQ(o.out_code, blocking.out_code);
      EXPECT_EQ(o.out_moved, blocking.out_moved);
      EXPECT_EQ(o.in_code, blocking.in_code);
      EXPECT_EQ(o.in_moved, blocking.in_moved);
      EXPECT_EQ(o.first, blocking.first);
      EXPECT_EQ(o.transfers, blocking.transfers)
          << "the board counted the transfers differently";
      EXPECT_EQ(o.next_in_code, blocking.next_in_code);
      EXPECT_EQ(o.next_first, blocking.next_first);
      // In order, every wait is the blocking call's; posted ahead, the
      // reply's time-out runs while the request's does.
      if (form == Form::Async) {
        EXPECT_EQ(o.ms, blocking.ms);
      }
    }
  }
}

TEST_F(AsyncTransfer, SubmitRefusals) {
  std::array<uint8_t, emu::kReportSize> buffer{};
  Seen seen;
  // With no time-out this transfer stays in flight until it is cancelled, which the busy check and
  // the in-flight count below depend on.
  libusb_transfer *from = make(kIn, buffer.data(), &seen, 0);
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  EXPECT_EQ(libusb_submit_transfer(from), LIBUSB_ERROR_BUSY);
  // Address 0x83 is endpoint 3 in the IN direction, which the board does not have.
  libusb_transfer *stray = make(0x83, buffer.data(), &seen, 0);
  EXPECT_EQ(libusb_submit_transfer(stray), LIBUSB_ERROR_NOT_FOUND);
  libusb_transfer *bulk = make(kOut, buffer.data(), &seen, 0);
  // make() fills in an interrupt transfer, so the type is changed afterwards; the endpoint itself
  // is a valid one.
  bulk->type = LIBUSB_TRANSFER_TYPE_BULK;
  EXPECT_EQ(libusb_submit_transfer(bulk), LIBUSB_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 1);
  EXPECT_EQ(libusb_cancel_transfer(from), 0);
  EXPECT_EQ(events(0), 0);
  // All three transfers report to the same Seen, so a count of 1 also shows that the two refused
  // ones got no callback.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, LIBUSB_TRANSFER_CANCELLED);
  for (libusb_transfer *transfer : {from, stray, bulk})
    libusb_free_transfer(transfer);
  EXPECT_EQ(emu::fake_usb().transfers, 0);
}

TEST_F(AsyncTransfer, RemovedBoard) {
  // Pulled out after two transfers: the third is the first to learn it,
  // from its callback; later ones are refused at once.
  emu::Config config;
  // The request and its reply use up the two transfers, so the next submission is the one that
  // finds the board gone.
  config.unplug_after = 2;
  open(config);
  auto request = version_request();
  std::array<uint8_t, emu::kReportSize> reply{};
  Seen out, in;
  libusb_transfer *to = make(kOut, request.data(), &out, kOutTimeoutMs);
  libusb_transfer *from = make(kIn, reply.data(), &in, 0);
  ASSERT_EQ(libusb_submit_transfer(to), 0);
  wait(out);
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(libusb_submit_transfer(from), 0) << "the reply was waiting";
  wait(in);
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
  // wait() expects exactly one callback, so the count from the first use of this transfer has to
  // be cleared.
  out = Seen();
  ASSERT_EQ(libusb_submit_transfer(to), 0) << "not yet known to be gone";
  wait(out);
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(libusb_submit_transfer(to), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_submit_transfer(from), LIBUSB_ERROR_NO_DEVICE);

  // A board that stops answering while a reply transfer without a time-out
  // waits: the kernel ends it.
  emu::Config gone;
  emu::Fault fault;
  fault.transfer = 1;
  fault.kind = emu::FaultKind::Gone;
  gone.faults.push_back(fault);
  open(gone);
  libusb_free_transfer(to);
  libusb_free_transfer(from);
  out = Seen();
  in = Seen();
  // open() closed the handle that the earlier transfers carried, so new ones are made for the new
  // handle.
  to = make(kOut, request.data(), &out, kOutTimeoutMs);
  from = make(kIn, reply.data(), &in, 0);
  // Having no time-out and no reply to come, this transfer can end here only because the board is
  // gone. One event call then delivers both callbacks.
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  ASSERT_EQ(libusb_submit_transfer(to), 0);
  EXPECT_EQ(events(1000), 0);
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(in.calls, 1);
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_NO_DEVICE);
  EXPECT_EQ(libusb_cancel_transfer(from), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);
  libusb_free_transfer(to);
  libusb_free_transfer(from);
}

// A cancel returns 0 if the transfer was still waiting. If it had already ended, the cancel finds
// nothing and the transfer keeps the status it ended with, even though its callback has not run
// yet.
struct CancelCase {
  const char *name;
  bool request_first;   // the request goes out before the cancel
  unsigned int wait_ms; // virtual time that passes before the cancel
  int cancel_result;
  libusb_transfer_status status;
  uint64_t transfers; // the board's count after the cancel
};

TEST_F(AsyncTransfer, CancelTable) {
  // The last row waits exactly the 500 ms of the time-out, so a time-out counts as expired at the
  // very moment it is reached. An IN transfer that ends without a reply still counts as one on the
  // board.
  const CancelCase cases[] = {
      // Nothing to take yet: cancelled, and the board saw the IN transfer.
      {"waiting, nothing sent", false, 0, 0, LIBUSB_TRANSFER_CANCELLED, 1},
      // The bus served it already: it completes with the reply.
      {"served, not yet handed back", true, 0, LIBUSB_ERROR_NOT_FOUND,
       LIBUSB_TRANSFER_COMPLETED, 2},
      // Its time-out expired first.
      {"timed out", false, kInTimeoutMs, LIBUSB_ERROR_NOT_FOUND,
       LIBUSB_TRANSFER_TIMED_OUT, 1},
  };
  for (const CancelCase &c : cases) {
    SCOPED_TRACE(c.name);
    open(emu::Config());
    auto request = version_request();
    std::array<uint8_t, emu::kReportSize> reply{};
    Seen in;
    libusb_transfer *from = make(kIn, reply.data(), &in, kInTimeoutMs);
    ASSERT_EQ(libusb_submit_transfer(from), 0);
    if (c.request_first) {
      int moved = 0;
      // The blocking call gives the board something to send, and the IN transfer already waiting
      // takes it as transfer 2. Its callback stays outstanding, because no event call has been
      // made for it.
      ASSERT_EQ(libusb_interrupt_transfer(handle_, kOut, request.data(),
                                          emu::kReportSize, &moved,
                                          kOutTimeoutMs),
                0);
    }
    // Moves the clock without handling events, so an expired transfer has ended but its callback
    // is still to come.
    emu::advance_virtual_ms(c.wait_ms);
    EXPECT_EQ(libusb_cancel_transfer(from), c.cancel_result);
    EXPECT_EQ(libusb_cancel_transfer(from), LIBUSB_ERROR_NOT_FOUND)
        << "a second cancel";
    EXPECT_EQ(in.calls, 0) << "the callback ran inside the cancel";
    // A wait of 0 ms is enough, since the transfer has already ended in every case and only its
    // callback is due.
    EXPECT_EQ(events(0), 0);
    EXPECT_EQ(in.calls, 1);
    EXPECT_EQ(in.status, c.status);
    EXPECT_EQ(emu::fake_board().counters().transfers, c.transfers);
    EXPECT_EQ(libusb_cancel_transfer(from), LIBUSB_ERROR_NOT_FOUND)
        << "a cancel after the callback";
    libusb_free_transfer(from);
  }
}

TEST_F(AsyncTransfer, TimeOutsRunOnTheVirtualClock) {
  std::array<uint8_t, emu::kReportSize> reply{};
  Seen in, forever;
  libusb_transfer *from = make(kIn, reply.data(), &in, kInTimeoutMs);
  libusb_transfer *unlimited = make(kIn, reply.data(), &forever, 0);
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  // A wait shorter than the time-out ends with nothing.
  EXPECT_EQ(events(100), 0);
  EXPECT_EQ(emu::virtual_ms(), 100u);
  EXPECT_EQ(in.calls, 0);
  // A longer one ends when the time-out expires.
  EXPECT_EQ(events(2000), 0);
  EXPECT_EQ(in.calls, 1);
  // The call could have waited until 100 + 2000 = 2100 ms, but it returns at 500 ms, when the
  // transfer expires.
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_TIMED_OUT);
  EXPECT_EQ(in.at_us, uint64_t(kInTimeoutMs) * 1000);
  EXPECT_EQ(emu::virtual_ms(), kInTimeoutMs);
  // Without a time-out a transfer waits for ever; a wait that is told it
  // is done returns at once.
  ASSERT_EQ(libusb_submit_transfer(unlimited), 0);
  EXPECT_EQ(events(60000), 0);
  EXPECT_EQ(forever.calls, 0);
  EXPECT_EQ(emu::virtual_ms(), kInTimeoutMs + 60000u);
  // Nothing is due at this point, so it is the flag that keeps the call from waiting, as the
  // unchanged clock shows.
  int completed = 1;
  EXPECT_EQ(libusb_handle_events_completed(ctx_, &completed), 0);
  EXPECT_EQ(emu::virtual_ms(), kInTimeoutMs + 60000u);
  EXPECT_EQ(libusb_cancel_transfer(unlimited), 0);
  // Cleared so that the next call handles events; with the flag still set it would return without
  // delivering the cancellation.
  completed = 0;
  EXPECT_EQ(libusb_handle_events_completed(ctx_, &completed), 0);
  EXPECT_EQ(forever.status, LIBUSB_TRANSFER_CANCELLED);
  libusb_free_transfer(from);
  libusb_free_transfer(unlimited);
}

void LIBUSB_CALL again(libusb_transfer *transfer) {
  // Recording first makes the count include this call: calls 1 and 2 submit the transfer again,
  // call 3 does not, and so the chain ends.
  record(transfer);
  if (static_cast<Seen *>(transfer->user_data)->calls < 3)
    libusb_submit_transfer(transfer);
}

TEST_F(AsyncTransfer, FlagsLeaksAndResubmission) {
  // Freed after its callback, buffer and all (the sanitizers see a leak
  // otherwise).
  Seen seen;
  // From malloc(), because libusb releases a buffer flagged this way with free().
  auto *buffer = static_cast<uint8_t *>(std::malloc(emu::kReportSize));
  libusb_transfer *owned = make(kIn, buffer, &seen, kInTimeoutMs);
  // Once the callback has run, libusb frees both, so neither pointer may be used after the wait
  // below. No request was sent, so the transfer ends by its time-out.
  owned->flags = LIBUSB_TRANSFER_FREE_BUFFER | LIBUSB_TRANSFER_FREE_TRANSFER;
  ASSERT_EQ(libusb_submit_transfer(owned), 0);
  EXPECT_EQ(emu::fake_usb().transfers, 1);
  wait(seen);
  EXPECT_EQ(emu::fake_usb().transfers, 0);

  // A callback that submits again: each completion comes from a later
  // event call.
  Seen repeated;
  std::array<uint8_t, emu::kReportSize> reply{};
  libusb_transfer *from = make(kIn, reply.data(), &repeated, kInTimeoutMs);
  from->callback = again;
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  for (int call = 1; call <= 3; ++call) {
    // Each submission starts a new time-out at the moment the previous one expired, so a wait of
    // the same length reaches exactly one expiry.
    EXPECT_EQ(events(kInTimeoutMs), 0);
    EXPECT_EQ(repeated.calls, call);
  }
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);

  // Freeing one in flight, and closing a handle with one in flight, are
  // counted.
  ASSERT_EQ(libusb_submit_transfer(from), 0);
  libusb_free_transfer(from);
  EXPECT_EQ(emu::fake_usb().freed_in_flight, 1);
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);
  Seen dropped;
  libusb_transfer *left = make(kIn, reply.data(), &dropped, 0);
  ASSERT_EQ(libusb_submit_transfer(left), 0);
  // Closing takes the transfer out of flight but does not free it: it still counts as allocated
  // until it is freed below, and its callback never runs.
  close();
  EXPECT_EQ(emu::fake_usb().closed_in_flight, 1);
  EXPECT_EQ(emu::fake_usb().transfers_in_flight, 0);
  EXPECT_EQ(emu::fake_usb().transfers, 1);
  libusb_free_transfer(left);
  EXPECT_EQ(emu::fake_usb().transfers, 0);
  EXPECT_EQ(dropped.calls, 0);
}

} // namespace

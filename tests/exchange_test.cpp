// The exchange of each command the board answers, against the emulated
// board: its reply is awaited for as long as its opcode takes, and read
// even when sending the request failed, in both of the link's forms.
#include "flash_fixture.h"

#include <libusb.h>

namespace flashtests {
namespace {

// The link's own time-out for sending a request.
constexpr uint64_t kRequestTimeoutMs = 1000;

struct Answered {
  const char *name;
  uint8_t opcode;
  // How long the reply is awaited.
  uint64_t timeout_ms;
  // Waited before the reply is asked for, in the plain form; the posted
  // form has asked for it already and waits for it that much longer.
  uint64_t pause_ms;
  // The result when the request's transfer timed out after the board took
  // it: the reply comes and decides, but for the status query, whose reply
  // may answer its first report alone.
  int late_result;
  std::function<int()> run;
};

const Answered kAnswered[] = {
    {"cmd_read_block", CMD_READ_BLOCK, 500, 0, 0,
     [] {
       uint8_t block[BLOCK_SIZE];
       return cmd_read_block(block);
     }},
    {"cmd_set_jtagslot", CMD_SET_JTAG_SLOT, 400, 0, 0,
     [] { return cmd_set_jtagslot(5); }},
    {"orvane_getstatus", CMD_GET_STATUS, 100, 0, -1,
     [] {
       int32_t flag = 0;
       return orvane_getstatus(&flag, nullptr, nullptr, nullptr, nullptr);
     }},
    {"orvane_startcore", CMD_START_CORE, 8000, 0, 0,
     [] { return orvane_startcore(2); }},
    {"orvane_getversion", CMD_GET_VERSION, 2000, 10, 0,
     [] { return orvane_getversion(nullptr, nullptr); }},
    {"readMemory", CMD_MEM_READ, 4000, 0, 0,
     [] {
       uint8_t chunk[BLOCK_SIZE];
       return readMemory(chunk, sizeof chunk, 0x100);
     }},
    {"writeMemory, its address", CMD_MEM_WRITE_ADDR, 2000, 0, 0,
     [] {
       static const uint8_t data[40] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"writeMemory, its data", CMD_MEM_WRITE_DATA, 2000, 0, 0,
     [] {
       static const uint8_t data[8] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"writeMemory, its end", CMD_MEM_WRITE_END, 2000, 0, 0,
     [] {
       static const uint8_t data[8] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"orvane_writeflash, an erase", CMD_ERASE_SECTOR, 2200, 1, 0,
     [] {
       static const Bytes image = random_bytes(SECTOR_SIZE, 3);
       return orvane_writeflash(image.data(), SECTOR_SIZE, 0x30000);
     }},
    {"orvane_writeflash, a block", CMD_WRITE_BLOCK, 500, 0, 0,
     [] {
       static const Bytes image = random_bytes(SECTOR_SIZE, 3);
       return orvane_writeflash(image.data(), SECTOR_SIZE, 0x30000);
     }},
};

class AnsweredTest : public BoardTest {
protected:
  // Runs the command on a fresh board with `fault` on its request, if any;
  // the virtual time it took, and its result and output.
  uint64_t run(const Answered &row, const emu::FaultKind *fault, int *result,
               Output *output) {
    restart();
    if (fault != nullptr)
      this->fail(row.opcode, 1, false, *fault);
    *output = capture([&] { *result = row.run(); });
    return emu::virtual_ms();
  }

  void check_reply_window(const Answered &row, bool posted,
                          const std::string &io_error,
                          const std::string &request_timeout);
};

TEST_F(AnsweredTest, ReplyIsReadWithItsOpcodesTimeOutEvenAfterAFailedRequest) {
  const std::string io_error = usb_error_line(
      "orvane_writedata", -1, "LIBUSB_ERROR_IO - Input/output error");
  const std::string request_timeout = usb_error_line(
      "orvane_writedata", -7, "LIBUSB_ERROR_TIMEOUT - Operation timed out");
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED})
    for (const Answered &row : kAnswered) {
      SCOPED_TRACE(std::string(row.name) + ", " + orvane_link_form_name(form));
      orvane_set_link_form(form);
      const bool posted = form == ORVANE_LINK_POSTED;
      check_reply_window(row, posted, io_error, request_timeout);
      orvane_set_link_form(ORVANE_LINK_PLAIN);
    }
}

// The reply waits its opcode's time-out after a lost request, and decides
// after a late one; posted, its transfer goes to the board before the
// request's.
void AnsweredTest::check_reply_window(const Answered &row, bool posted,
                                      const std::string &io_error,
                                      const std::string &request_timeout) {
  {
    int result = -2;
    Output output;
    // The pauses of the command, and of those before it, without a fault.
    const uint64_t clean = run(row, nullptr, &result, &output);
    ASSERT_EQ(result, 0);
    const std::vector<std::string> &calls = emu::fake_usb().calls;
    const bool submitted = std::find(calls.begin(), calls.end(),
                                     "libusb_submit_transfer") != calls.end();
    // The status query's reply answers two requests: it goes plain.
    EXPECT_EQ(submitted, posted && row.opcode != CMD_GET_STATUS);

    // The board never got the request: the reply is still read, and waited
    // for as long as the opcode's time-out.
    const emu::FaultKind lost = emu::FaultKind::Error;
    const uint64_t lost_ms = run(row, &lost, &result, &output);
    EXPECT_EQ(result, -1);
    const std::string err = without_handles(output.err);
    EXPECT_EQ(err.rfind(io_error, 0), 0u) << err;
    EXPECT_NE(err.find(read_timeout_line()), std::string::npos) << err;
    EXPECT_EQ(lost_ms, clean + row.timeout_ms + (posted ? row.pause_ms : 0));

    // The board took the request, but its transfer timed out: the reply
    // that comes is the command's.
    const emu::FaultKind late = emu::FaultKind::Late;
    const uint64_t late_ms = run(row, &late, &result, &output);
    EXPECT_EQ(result, row.late_result);
    EXPECT_EQ(without_handles(output.err).rfind(request_timeout, 0), 0u)
        << output.err;
    EXPECT_EQ(late_ms, clean + kRequestTimeoutMs);
    EXPECT_FALSE(board().reply_pending());
  }
}

// A posted reply that fails, times out or finds the board gone leaves
// nothing behind: its transfer has been handed back and freed before the
// call returns, so that nothing is in flight when the next request goes.
TEST_F(AnsweredTest, PostedReplyIsNeverLeftInFlight) {
  const struct {
    const char *name;
    emu::FaultKind kind;
    bool on_reply;
  } faults[] = {
      {"reply lost", emu::FaultKind::Timeout, true},
      {"reply late", emu::FaultKind::Late, true},
      {"reply failed", emu::FaultKind::Error, true},
      {"reply short", emu::FaultKind::Short, true},
      {"board gone at the reply", emu::FaultKind::Gone, true},
      {"board gone at the request", emu::FaultKind::Gone, false},
      {"request lost", emu::FaultKind::Timeout, false},
  };
  orvane_set_link_form(ORVANE_LINK_POSTED);
  for (const auto &fault : faults) {
    SCOPED_TRACE(fault.name);
    restart();
    this->fail(CMD_READ_BLOCK, 1, fault.on_reply, fault.kind);
    uint8_t block[BLOCK_SIZE];
    const emu::FakeUsb &usb = emu::fake_usb();
    // Twice: the next exchange finds the link clear (or the board gone).
    for (int exchange = 0; exchange < 2; ++exchange) {
      capture([&] {
        EXPECT_EQ(cmd_read_block(block), exchange == 0 ? -1
                                         : fault.kind == emu::FaultKind::Gone
                                             ? -1
                                             : 0);
      });
      EXPECT_EQ(usb.transfers_in_flight, 0) << "exchange " << exchange;
      EXPECT_EQ(usb.transfers, 0) << "a transfer was not freed";
      EXPECT_EQ(usb.freed_in_flight, 0);
    }
    EXPECT_GE(usb.callbacks, 1u);
    orvane_usb_close();
    EXPECT_EQ(usb.closed_in_flight, 0);
  }
  orvane_set_link_form(ORVANE_LINK_PLAIN);
}

// A posted reply the link cannot end (its cancellation never finishes, or
// libusb cannot handle events) is still in flight and would take a later
// reply: the link is broken, says so, and sends nothing more until it is
// opened again. Closing it closes no handle over that transfer, and gives
// the interface up, so that the board opened again answers its own reads.
TEST_F(AnsweredTest, APostedReplyThatCannotBeEndedBreaksTheLink) {
  const struct {
    const char *name;
    void (*arrange)(AnsweredTest &);
  } stuck[] = {
      {"a cancel that never ends",
       [](AnsweredTest &test) {
         test.fail(CMD_READ_BLOCK, 1, true, emu::FaultKind::Timeout);
         emu::fake_usb().cancel_never_ends = true;
       }},
      {"event handling that fails",
       [](AnsweredTest &) { emu::fake_usb().events_error = LIBUSB_ERROR_IO; }},
  };
  const std::string broken = "orvane_readdata: the reply's transfer could "
                             "not be ended: the USB link is broken\n";
  const auto refused = [](const char *label) {
    return std::string(label) +
           ": the USB link is broken: nothing is sent until the board is "
           "opened again\n";
  };
  for (const auto &c : stuck) {
    SCOPED_TRACE(c.name);
    restart();
    fill_flash(7);
    orvane_set_link_form(ORVANE_LINK_POSTED);
    c.arrange(*this);
    uint8_t block[BLOCK_SIZE];
    int result = 0;
    Output output = capture([&] { result = cmd_read_block(block); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.err, broken);

    // Everything after fails at once, and nothing reaches the board.
    const uint64_t transfers = board().counters().transfers;
    const uint64_t before = emu::virtual_ms();
    output = capture([&] {
      EXPECT_EQ(orvane_getversion(nullptr, nullptr), -1);
      EXPECT_EQ(cmd_read_block(block), -1);
      EXPECT_EQ(orvane_usb_check(), -1);
    });
    EXPECT_EQ(output.err,
              refused("orvane_writedata") + refused("orvane_readdata") +
                  "orvane_getversion timeout\n" + refused("orvane_writedata") +
                  refused("orvane_readdata"));
    EXPECT_EQ(board().counters().transfers, transfers);
    // The version's pause alone: no reply is waited for.
    EXPECT_EQ(emu::virtual_ms() - before, 10u);

    const emu::FakeUsb &usb = emu::fake_usb();
    EXPECT_EQ(usb.transfers_in_flight, 1);
    capture([] { orvane_usb_close(); });
    EXPECT_EQ(usb.closed_in_flight, 0);
    EXPECT_EQ(usb.freed_in_flight, 0);
    EXPECT_EQ(usb.open_handles, 1) << "the handle under the transfer";
    EXPECT_EQ(usb.live_contexts, 1) << "the context under the transfer";
    EXPECT_FALSE(board().claimed());

    // Opened again, the link reads the board's own flash: the transfer
    // left behind ended when the interface was given up, and takes none
    // of its replies.
    emu::fake_usb().cancel_never_ends = false;
    emu::fake_usb().events_error = 0;
    Bytes read(2 * BLOCK_SIZE);
    capture([&] {
      ASSERT_EQ(orvane_usb_init(0), 0);
      ASSERT_EQ(orvane_readflash(read.data(), 2 * BLOCK_SIZE, 0x10000), 0);
    });
    EXPECT_TRUE(std::equal(read.begin(), read.end(),
                           board().flash().begin() + 0x10000));
    EXPECT_EQ(usb.transfers_in_flight, 0);
    orvane_set_link_form(ORVANE_LINK_PLAIN);
  }
}

// A reply transfer libusb refuses to submit leaves the request to the plain
// form: the same transfers, results and output as plain.
TEST_F(AnsweredTest, APostedReplyRefusedGoesPlain) {
  for (const Answered &row : kAnswered) {
    SCOPED_TRACE(row.name);
    struct Run {
      int result = -2;
      Output output;
      std::vector<Request> sent;
      uint64_t transfers = 0; // the board's, for the command alone
    };
    const auto run_in = [&](int form) {
      Run run;
      orvane_set_link_form(form);
      restart();
      if (form == ORVANE_LINK_POSTED)
        emu::fake_usb().submit_error = LIBUSB_ERROR_NO_MEM;
      const uint64_t before = board().counters().transfers;
      run.output = capture([&] { run.result = row.run(); });
      run.sent = sent();
      run.transfers = board().counters().transfers - before;
      orvane_set_link_form(ORVANE_LINK_PLAIN);
      return run;
    };
    const Run plain = run_in(ORVANE_LINK_PLAIN);
    const Run refused = run_in(ORVANE_LINK_POSTED);
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.output.out, plain.output.out);
    EXPECT_EQ(refused.output.err, plain.output.err);
    EXPECT_TRUE(same_requests(refused.sent, plain.sent));
    EXPECT_EQ(refused.transfers, plain.transfers);
    EXPECT_EQ(emu::fake_usb().transfers, 0);
    EXPECT_EQ(emu::fake_usb().callbacks, 0u);
  }
}

} // namespace
} // namespace flashtests

// The exchange of each command the board answers, against the emulated
// board: its reply is awaited for as long as its opcode takes, and read
// even when sending the request failed, in both of the link's forms.
#include "flash_fixture.h"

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

} // namespace
} // namespace flashtests

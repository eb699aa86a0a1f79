// The exchange of each command the board answers, against the emulated
// board: its reply is awaited for as long as its opcode takes, and read
// even when sending the request failed.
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
  // The result when the request's transfer timed out after the board took
  // it: the reply comes and decides, but for the status query, whose reply
  // may answer its first report alone.
  int late_result;
  std::function<int()> run;
};

const Answered kAnswered[] = {
    {"cmd_read_block", CMD_READ_BLOCK, 500, 0,
     [] {
       uint8_t block[BLOCK_SIZE];
       return cmd_read_block(block);
     }},
    {"cmd_set_jtagslot", CMD_SET_JTAG_SLOT, 400, 0,
     [] { return cmd_set_jtagslot(5); }},
    {"orvane_getstatus", CMD_GET_STATUS, 100, -1,
     [] {
       int32_t flag = 0;
       return orvane_getstatus(&flag, nullptr, nullptr, nullptr, nullptr);
     }},
    {"orvane_startcore", CMD_START_CORE, 8000, 0,
     [] { return orvane_startcore(2); }},
    {"orvane_getversion", CMD_GET_VERSION, 2000, 0,
     [] { return orvane_getversion(nullptr, nullptr); }},
    {"readMemory", CMD_MEM_READ, 4000, 0,
     [] {
       uint8_t chunk[BLOCK_SIZE];
       return readMemory(chunk, sizeof chunk, 0x100);
     }},
    {"writeMemory, its address", CMD_MEM_WRITE_ADDR, 2000, 0,
     [] {
       static const uint8_t data[40] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"writeMemory, its data", CMD_MEM_WRITE_DATA, 2000, 0,
     [] {
       static const uint8_t data[8] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"writeMemory, its end", CMD_MEM_WRITE_END, 2000, 0,
     [] {
       static const uint8_t data[8] = {1, 2, 3};
       return writeMemory(data, sizeof data, 0x100);
     }},
    {"orvane_writeflash, an erase", CMD_ERASE_SECTOR, 2200, 0,
     [] {
       static const Bytes image = random_bytes(SECTOR_SIZE, 3);
       return orvane_writeflash(image.data(), SECTOR_SIZE, 0x30000);
     }},
    {"orvane_writeflash, a block", CMD_WRITE_BLOCK, 500, 0,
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
};

TEST_F(AnsweredTest, ReplyIsReadWithItsOpcodesTimeOutEvenAfterAFailedRequest) {
  const std::string io_error = usb_error_line(
      "orvane_writedata", -1, "LIBUSB_ERROR_IO - Input/output error");
  const std::string request_timeout = usb_error_line(
      "orvane_writedata", -7, "LIBUSB_ERROR_TIMEOUT - Operation timed out");
  for (const Answered &row : kAnswered) {
    SCOPED_TRACE(row.name);
    int result = -2;
    Output output;
    // The pauses of the command, and of those before it, without a fault.
    const uint64_t clean = run(row, nullptr, &result, &output);
    ASSERT_EQ(result, 0);

    // The board never got the request: the reply is still read, and waited
    // for as long as the opcode's time-out.
    const emu::FaultKind lost = emu::FaultKind::Error;
    const uint64_t lost_ms = run(row, &lost, &result, &output);
    EXPECT_EQ(result, -1);
    const std::string err = without_handles(output.err);
    EXPECT_EQ(err.rfind(io_error, 0), 0u) << err;
    EXPECT_NE(err.find(read_timeout_line()), std::string::npos) << err;
    EXPECT_EQ(lost_ms, clean + row.timeout_ms);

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

} // namespace
} // namespace flashtests

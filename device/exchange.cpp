// The request and reply of each command: how long the board may take to
// answer each opcode, and the order of the transfers.
#include "exchange.h"

#include <libusb.h>
#include <string.h>

#include "link.h"

namespace {

struct Answered {
  uint8_t opcode;
  // How long the reply may take once asked for.
  unsigned int timeout_ms;
  // Waited after the request goes out and before the reply is asked for.
  unsigned int pause_ms;
};

// The opcodes the board answers; the others it takes without a word.
const Answered kAnswered[] = {
    {CMD_READ_BLOCK, 500, 0},      {CMD_WRITE_BLOCK, 500, 0},
    {CMD_ERASE_SECTOR, 2200, 1},   {CMD_GET_STATUS, 100, 0},
    {CMD_START_CORE, 8000, 0},     {CMD_SET_JTAG_SLOT, 400, 0},
    {CMD_MEM_READ, 4000, 0},       {CMD_MEM_WRITE_ADDR, 2000, 0},
    {CMD_MEM_WRITE_DATA, 2000, 0}, {CMD_MEM_WRITE_END, 2000, 0},
    {CMD_GET_VERSION, 2000, 10},
};

const Answered *answered(uint8_t opcode) {
  for (const Answered &entry : kAnswered)
    if (entry.opcode == opcode)
      return &entry;
  return nullptr;
}

// When a reply asked for now with a time-out of timeout_ms stops being
// awaited, on orvane_clock_us's clock.
uint64_t window_end(unsigned int timeout_ms) {
  return orvane_clock_us() + static_cast<uint64_t>(timeout_ms) * 1000u;
}

// Takes the reply to opcode into report, the first read's result given:
// one whose byte 0 names another opcode answers an earlier request (a reply
// the link stopped waiting for) and is never this one's. It is thrown away,
// and the read goes on until deadline_us, the end of this reply's window of
// window_ms.
int own_reply(OrvaneHandle &board, Report report, uint8_t opcode,
              unsigned int window_ms, uint64_t deadline_us, int read) {
  while (read == 0 && report[0] != opcode) {
    const uint64_t now = orvane_clock_us();
    if (now >= deadline_us) {
      // As a read that timed out: this reply may still come.
      usb_link::reply_missed(board, window_ms);
      ops::print_usb_error(board, "orvane_readdata", LIBUSB_ERROR_TIMEOUT);
      return -1;
    }
    read = ops::readdata(
        board, report,
        static_cast<unsigned int>((deadline_us - now + 999u) / 1000u));
  }
  return read;
}

} // namespace

void begin_request(Report report, uint8_t opcode) {
  memset(report, 0, sizeof(Report));
  report[0] = opcode;
}

int send_request(OrvaneHandle &board, const Report report) {
  return ops::writedata(board, report);
}

int read_reply(OrvaneHandle &board, Report report, uint8_t opcode) {
  const Answered *entry = answered(opcode);
  if (entry == nullptr)
    return -1;
  const uint64_t deadline = window_end(entry->timeout_ms);
  return own_reply(board, report, opcode, entry->timeout_ms, deadline,
                   ops::readdata(board, report, entry->timeout_ms));
}

int exchange(OrvaneHandle &board, Report report) {
  const uint8_t opcode = report[0];
  const Answered *entry = answered(opcode);
  if (entry == nullptr)
    return -1;
  // Posted, the reply is asked for before the request goes out, so the
  // pause asks for nothing; the reply's window is the plain form's, the
  // pause and the time-out from when the request has gone.
  if (board.link_form == ORVANE_LINK_POSTED) {
    uint64_t deadline = 0;
    const unsigned int window = entry->pause_ms + entry->timeout_ms;
    const int posted =
        usb_link::posted_round_trip(board, report, window, &deadline);
    if (posted != usb_link::kNotPosted)
      return own_reply(board, report, opcode, window, deadline, posted);
  }
  ops::writedata(board, report);
  if (entry->pause_ms > 0)
    sleep_ms(entry->pause_ms);
  return read_reply(board, report, opcode);
}

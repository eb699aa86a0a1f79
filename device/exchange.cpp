// The request and reply of each command: how long the board may take to
// answer each opcode, and the order of the transfers.
#include "exchange.h"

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

} // namespace

void begin_request(Report report, uint8_t opcode) {
  memset(report, 0, sizeof(Report));
  report[0] = opcode;
}

int send_request(const Report report) { return orvane_writedata(report); }

int read_reply(Report report, uint8_t opcode) {
  const Answered *entry = answered(opcode);
  if (entry == nullptr)
    return -1;
  return orvane_readdata(report, entry->timeout_ms);
}

int exchange(Report report) {
  const Answered *entry = answered(report[0]);
  if (entry == nullptr)
    return -1;
  // Posted, the reply is asked for before the request goes out, so the
  // pause asks for nothing; the reply's window is the plain form's, the
  // pause and the time-out from when the request has gone.
  if (orvane_link_form() == ORVANE_LINK_POSTED) {
    const int posted = usb_link::posted_round_trip(
        report, entry->pause_ms + entry->timeout_ms);
    if (posted != usb_link::kNotPosted)
      return posted;
  }
  orvane_writedata(report);
  if (entry->pause_ms > 0)
    sleep_ms(entry->pause_ms);
  return orvane_readdata(report, entry->timeout_ms);
}

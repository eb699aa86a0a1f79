// Operations that consist of one command: request report, optional reply.
#include <string.h>

#include "exchange.h"
#include "handle.h"
#include "le32.h"
#include "orvane.h"

namespace {

// The reset request gets no reply, so a fixed pause stands in for one.
const unsigned int kResetPauseMs = 400;

// Address commands have no reply, so a lost request would go unnoticed and
// the following blocks would land at the old address: their failure counts.
int send_address(OrvaneHandle &board, uint8_t opcode, uint32_t address) {
  // The address travels little-endian in bytes 2 to 5: 0x00120000 goes out as 00 00 12 00.
  Report report;
  begin_request(report, opcode);
  put_le32(report + 2, address);
  return send_request(board, report) == 0 ? 0 : -1;
}

} // namespace

int ops::set_read_addr(OrvaneHandle &board, uint32_t address) {
  return send_address(board, CMD_SET_READ_ADDR, address);
}

int ops::set_write_addr(OrvaneHandle &board, uint32_t address) {
  return send_address(board, CMD_SET_WRITE_ADDR, address);
}

// Reads from the device's current read address, so set_read_addr comes first; one address then
// serves several reads in a row. The caller's block must hold BLOCK_SIZE bytes and is left
// untouched on failure.
int ops::read_block(OrvaneHandle &board, uint8_t *block) {
  Report report;
  begin_request(report, CMD_READ_BLOCK);
  if (exchange(board, report) != 0)
    return -1;
  memcpy(block, report + 2, BLOCK_SIZE);
  return 0;
}

// Sends a reset only when startcore has left one pending; otherwise it returns 0 without any
// traffic, so it can be called before every flash access.
int ops::fpga_reset(OrvaneHandle &board) {
  if (!board.reset_pending)
    return 0;
  if (board.verbosity() > 1)
    say_line(board, "cmd_fpga_reset");
  Report report;
  begin_request(report, CMD_FPGA_RESET);
  // The reset stays pending when it did not go out, so the next flash
  // access tries it again.
  if (send_request(board, report) != 0)
    return -1;
  board.reset_pending = false;
  sleep_ms(kResetPauseMs);
  return 0;
}

// Succeeds only when byte 3 of the reply repeats the slot. The request carries just the low byte,
// so a slot outside 0 to 255 cannot match: 256 goes out as 0, and a reply of 0 is not 256.
int ops::set_jtagslot(OrvaneHandle &board, int32_t slot) {
  Report report;
  begin_request(report, CMD_SET_JTAG_SLOT);
  report[2] = static_cast<uint8_t>(slot);
  if (exchange(board, report) != 0) {
    if (board.verbosity() > 0)
      say_line(board, "cmd_set_jtagslot read timeout.");
    return -1;
  }
  if (static_cast<int32_t>(report[3]) == slot)
    return 0;
  if (board.verbosity() > 0)
    say_line(board, "cmd_set_jtagslot reply error.");
  return -1;
}

int ops::setjtagslot(OrvaneHandle &board, int32_t slot) {
  int result = set_jtagslot(board, slot);
  if (result != 0) {
    complain(board, "setjtagslot COMM ERROR %d\n", result);
    return -1;
  }
  return 0;
}

int ops::getstatus(OrvaneHandle &board, int32_t *first, int32_t *second,
                   int32_t *third, int32_t *fourth, int32_t *fifth) {
  // Any output may be null. The others are zeroed first, so a failed query leaves zeros and not
  // old values.
  int32_t *outputs[] = {first, second, third, fourth, fifth};
  for (int32_t *output : outputs)
    if (output != nullptr)
      *output = 0;
  // The query is two requests, the opcode and then an empty report, and
  // one reply to them both.
  Report report;
  begin_request(report, CMD_GET_STATUS);
  bool sent = send_request(board, report) == 0;
  begin_request(report, 0);
  // The send stands left of the && so that the second report goes out even when the first one
  // failed.
  sent = send_request(board, report) == 0 && sent;
  if (read_reply(board, report, CMD_GET_STATUS) != 0) {
    complain(board, "Read from flash timeout\n");
    return -1;
  }
  // The board may answer the first report alone; a reply then does not
  // show that the exchange went through.
  if (!sent)
    return -1;
  // The first three outputs are flags of 0 or 1, the third being set from a value of 16 upwards;
  // the last two are raw reply bytes.
  if (first != nullptr && report[2] != 0)
    *first = 1;
  if (second != nullptr && (report[3] & 0x01) != 0)
    *second = 1;
  if (third != nullptr && report[4] > 15)
    *third = 1;
  if (fourth != nullptr)
    *fourth = report[11];
  if (fifth != nullptr)
    *fifth = report[10];
  return 0;
}

int ops::startcore(OrvaneHandle &board, int32_t slot) {
  if (board.verbosity() > 1)
    say(board, "orvane_startcore: %d\n", slot);
  // Set before the exchange: the core may have started even when its reply is lost, and the next
  // fpga_reset must then still send a reset.
  board.reset_pending = true;
  Report report;
  begin_request(report, CMD_START_CORE);
  // The slot goes in byte 1 here, not in byte 2 as for set_jtagslot.
  report[1] = static_cast<uint8_t>(slot);
  if (exchange(board, report) != 0) {
    complain(board, "Receive timeout (orvane_startcore)\n");
    return -1;
  }
  // A 24-bit size, high byte first: the bytes 1, 2, 3 give 65536 + 512 + 3 = 66051.
  int size = report[2] * 65536 + report[3] * 256 + report[4];
  say(board, "Started Core in Slot %d (Size: %d)\n", slot, size);
  return 0;
}

// No reply is read, so 0 means only that the request went out.
int ops::start_bootloader(OrvaneHandle &board) {
  Report report;
  begin_request(report, CMD_START_BOOTLOADER);
  if (send_request(board, report) != 0) {
    if (board.verbosity() > 0)
      say_line(board, "cmd_start_bootloader failed.");
    return -1;
  }
  return 0;
}

// Either output may be null; both read 0 after a failure. The card comes from byte 2 of the reply
// and the version from byte 3.
int ops::getversion(OrvaneHandle &board, int32_t *version, int32_t *card) {
  if (version != nullptr)
    *version = 0;
  if (card != nullptr)
    *card = 0;
  Report report;
  begin_request(report, CMD_GET_VERSION);
  if (exchange(board, report) != 0) {
    complain(board, "orvane_getversion timeout\n");
    return -1;
  }
  if (version != nullptr)
    *version = report[3];
  if (card != nullptr)
    *card = report[2];
  return 0;
}

extern "C" {

// The C functions from here on run the operations above on default_board() and pass their results
// on unchanged.
int cmd_set_read_addr(uint32_t address) {
  return ops::set_read_addr(default_board(), address);
}

int cmd_set_write_addr(uint32_t address) {
  return ops::set_write_addr(default_board(), address);
}

int cmd_read_block(uint8_t *block) {
  return ops::read_block(default_board(), block);
}

int cmd_fpga_reset(void) { return ops::fpga_reset(default_board()); }

int cmd_set_jtagslot(int32_t slot) {
  return ops::set_jtagslot(default_board(), slot);
}

int orvane_setjtagslot(int32_t slot) {
  return ops::setjtagslot(default_board(), slot);
}

int orvane_getstatus(int32_t *first, int32_t *second, int32_t *third,
                     int32_t *fourth, int32_t *fifth) {
  return ops::getstatus(default_board(), first, second, third, fourth, fifth);
}

int orvane_startcore(int32_t slot) {
  return ops::startcore(default_board(), slot);
}

int cmd_start_bootloader(void) {
  return ops::start_bootloader(default_board());
}

int orvane_getversion(int32_t *version, int32_t *card) {
  return ops::getversion(default_board(), version, card);
}

} // extern "C"

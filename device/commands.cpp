// Operations that consist of one command: request report, optional reply.
#include <stdio.h>
#include <string.h>

#include "exchange.h"
#include "le32.h"
#include "orvane.h"

namespace {

// Set at process start and by every core start; the first flash access
// after either resets the FPGA so the board serves flash commands again.
bool reset_pending = true;

const unsigned int kResetPauseMs = 400;

// Address commands have no reply, so a lost request would go unnoticed and
// the following blocks would land at the old address: their failure counts.
int send_address(uint8_t opcode, uint32_t address) {
  Report report;
  begin_request(report, opcode);
  put_le32(report + 2, address);
  return send_request(report) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int cmd_set_read_addr(uint32_t address) {
  return send_address(CMD_SET_READ_ADDR, address);
}

int cmd_set_write_addr(uint32_t address) {
  return send_address(CMD_SET_WRITE_ADDR, address);
}

int cmd_read_block(uint8_t *block) {
  Report report;
  begin_request(report, CMD_READ_BLOCK);
  if (exchange(report) != 0)
    return -1;
  memcpy(block, report + 2, BLOCK_SIZE);
  return 0;
}

int cmd_fpga_reset(void) {
  if (!reset_pending)
    return 0;
  if (lib_verbosity > 1)
    puts("cmd_fpga_reset");
  Report report;
  begin_request(report, CMD_FPGA_RESET);
  // The reset stays pending when it did not go out, so the next flash
  // access tries it again.
  if (send_request(report) != 0)
    return -1;
  reset_pending = false;
  sleep_ms(kResetPauseMs);
  return 0;
}

int cmd_set_jtagslot(int32_t slot) {
  Report report;
  begin_request(report, CMD_SET_JTAG_SLOT);
  report[2] = static_cast<uint8_t>(slot);
  if (exchange(report) != 0) {
    if (lib_verbosity > 0)
      puts("cmd_set_jtagslot read timeout.");
    return -1;
  }
  if (static_cast<int32_t>(report[3]) == slot)
    return 0;
  if (lib_verbosity > 0)
    puts("cmd_set_jtagslot reply error.");
  return -1;
}

int orvane_setjtagslot(int32_t slot) {
  int result = cmd_set_jtagslot(slot);
  if (result != 0) {
    fprintf(stderr, "setjtagslot COMM ERROR %d\n", result);
    return -1;
  }
  return 0;
}

int orvane_getstatus(int32_t *first, int32_t *second, int32_t *third,
                     int32_t *fourth, int32_t *fifth) {
  int32_t *outputs[] = {first, second, third, fourth, fifth};
  for (int32_t *output : outputs)
    if (output != nullptr)
      *output = 0;
  // The query is two requests, the opcode and then an empty report, and
  // one reply to them both.
  Report report;
  begin_request(report, CMD_GET_STATUS);
  bool sent = send_request(report) == 0;
  begin_request(report, 0);
  sent = send_request(report) == 0 && sent;
  if (read_reply(report, CMD_GET_STATUS) != 0) {
    fprintf(stderr, "Read from flash timeout\n");
    return -1;
  }
  // The board may answer the first report alone; a reply then does not
  // show that the exchange went through.
  if (!sent)
    return -1;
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

int orvane_startcore(int32_t slot) {
  if (lib_verbosity > 1)
    printf("orvane_startcore: %d\n", slot);
  reset_pending = true;
  Report report;
  begin_request(report, CMD_START_CORE);
  report[1] = static_cast<uint8_t>(slot);
  if (exchange(report) != 0) {
    fprintf(stderr, "Receive timeout (orvane_startcore)\n");
    return -1;
  }
  int size = report[2] * 65536 + report[3] * 256 + report[4];
  printf("Started Core in Slot %d (Size: %d)\n", slot, size);
  return 0;
}

int cmd_start_bootloader(void) {
  Report report;
  begin_request(report, CMD_START_BOOTLOADER);
  if (send_request(report) != 0) {
    if (lib_verbosity > 0)
      puts("cmd_start_bootloader failed.");
    return -1;
  }
  return 0;
}

int orvane_getversion(int32_t *version, int32_t *card) {
  if (version != nullptr)
    *version = 0;
  if (card != nullptr)
    *card = 0;
  Report report;
  begin_request(report, CMD_GET_VERSION);
  if (exchange(report) != 0) {
    fprintf(stderr, "orvane_getversion timeout\n");
    return -1;
  }
  if (version != nullptr)
    *version = report[3];
  if (card != nullptr)
    *card = report[2];
  return 0;
}

} // extern "C"

// record-probe: opens the board with recording on and sends every opcode of
// the command set at least once, through the library's own operations, so
// that one run under orvane-emu gives a capture of the whole protocol.
//
//   orvane-emu [board options] -- record-probe CAPTURE
//
// Ends with status 0 when the run reached its end, whatever the board
// answered (the caller decides what it expected), 1 when the board could
// not be opened, 2 when the capture cannot be made.
#include <stdio.h>
#include <string.h>

#include "orvane.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: record-probe CAPTURE\n");
    return 2;
  }
  if (orvane_record_start(argv[1], "record-probe", argc, argv) != 0) {
    perror(argv[1]);
    return 2;
  }
  if (orvane_usb_init(0) != 0)
    return 1;
  int32_t version = 0, card = 0;
  orvane_getversion(&version, &card);
  int32_t outputs[5] = {0};
  orvane_getstatus(&outputs[0], &outputs[1], &outputs[2], &outputs[3],
                   &outputs[4]);
  orvane_setjtagslot(5);
  orvane_setjtagslot(6);

  // A sector of slot 3 with a few blocks of data at its start (the size
  // the core start answers) and erased bytes after them, which the writer
  // skips; read back; then the next sector, whose erase may fail.
  static uint8_t sector[SECTOR_SIZE];
  memset(sector, 0xFF, sizeof sector);
  for (unsigned i = 0; i < 96; ++i)
    sector[i] = static_cast<uint8_t>(i * 7 + 1);
  orvane_writeflash(sector, SECTOR_SIZE, 3 * SLOT_SIZE);
  uint8_t back[64];
  orvane_readflash(back, sizeof back, 3 * SLOT_SIZE);
  orvane_writeflash(sector, SECTOR_SIZE, 3 * SLOT_SIZE + SECTOR_SIZE);

  uint8_t memory[40];
  for (unsigned i = 0; i < sizeof memory; ++i)
    memory[i] = static_cast<uint8_t>(0xA0 + i);
  writeMemory(memory, sizeof memory, 0x12345678);
  readMemory(memory, sizeof memory, 0x12345678);

  orvane_startcore(3);
  cmd_start_bootloader();
  orvane_usb_close();
  return orvane_record_stop() == 0 ? 0 : 2;
}

// The board's fixed facts, as every attachment presents them: its
// endpoints and interface, its string indices, which opcodes it answers,
// and the result codes the model gives for each transfer. The in-process
// stand-in, orvane-emu's URB server, the browser stand-in and the replay
// take them from here.
#ifndef ORVANE_EMU_BOARD_FACTS_H
#define ORVANE_EMU_BOARD_FACTS_H

#include <cstdint>

namespace emu {

// Interface 0 with two interrupt endpoints: requests go out on 0x02,
// replies come in on 0x81.
constexpr int kInterface = 0;
constexpr uint8_t kRequestEndpoint = 0x02;
constexpr uint8_t kReplyEndpoint = 0x81;
// The most either endpoint moves in one transfer: one full-speed
// interrupt packet.
constexpr uint16_t kMaxPacket = 64;

// The device descriptor's iSerialNumber when the board has a serial
// number; it has no other strings.
constexpr uint8_t kSerialIndex = 3;

// Whether the firmware answers a request of this opcode with a reply; all
// others, 0x00 and unknown ones included, are taken in silence.
constexpr bool opcode_replies(int opcode) {
  switch (opcode) {
  case 0x01: // read block
  case 0x02: // write block
  case 0x03: // erase sector
  case 0x04: // status query
  case 0x06: // start core
  case 0x08: // JTAG slot
  case 0x90: // memory read
  case 0x92: // memory write address
  case 0x93: // memory write data
  case 0x9F: // memory write end
  case 0xF0: // version
    return true;
  default:
    return false;
  }
}

// libusb's result codes, kept here so that the model needs no libusb (the
// in-process stand-in checks them against libusb's own).
enum UsbCode {
  kOk = 0,
  kErrorIo = -1,
  kErrorAccess = -3,
  kErrorNoDevice = -4,
  kErrorNotFound = -5,
  kErrorBusy = -6,
  kErrorTimeout = -7,
  kErrorOverflow = -8,
  kErrorPipe = -9,
  kErrorNoMem = -11,
  kErrorOther = -99,
};

} // namespace emu

#endif

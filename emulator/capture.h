// Reading USB captures: pcapng or classic pcap files of link type 220 or
// 189 (Linux usbmon, 64- or 48-byte header) or 249 (USBPcap, as Windows
// captures are taken), and the board's transfers taken out of them. A
// capture is untrusted input: whatever is truncated, absurd or of a kind
// this reader does not know is refused with a message naming the frame.
#ifndef ORVANE_EMU_CAPTURE_H
#define ORVANE_EMU_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_facts.h"

namespace emu {

constexpr int kLinkUsbmon48 = 189;
constexpr int kLinkUsbmon64 = 220;
constexpr int kLinkUsbPcap = 249;

// The longest transfer the board's endpoints carry.
constexpr uint32_t kMaxCapturedTransfer = kMaxPacket;

// One USB event of a capture, in common terms whatever its link type.
struct CaptureEvent {
  uint64_t frame = 0; // its number in the file, from 1, as Wireshark counts
  int link_type = 0;
  uint64_t id = 0; // URB or IRP: pairs a submission with its completion
  bool completion = false;
  int transfer_type = 0; // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t endpoint = 0;  // with 0x80 for IN
  int bus = 0;
  int device = 0;
  // A completion's outcome as a libusb result code (UsbCode); 0 for
  // submissions.
  int result = 0;
  // usbmon: the URB's length, asked for at submission, moved at completion;
  // USBPcap: the data length.
  uint32_t length = 0;
  const uint8_t *data = nullptr; // the event's data, inside the file
  uint32_t data_length = 0;
  // Less data than the length says: cut short by the snap length.
  bool cut = false;
  int64_t time_us = 0; // the packet's time stamp
};

// Calls `each` for every USB event of the file, in file order. Returns
// false with a message for a file that is not a capture this reader knows,
// is truncated or holds absurd lengths, and when `each` returns false (with
// a message of its own).
bool walk_capture(const uint8_t *bytes, std::size_t size,
                  const std::function<bool(const CaptureEvent &)> &each,
                  std::string *error);

// One of the board's transfers as the capture shows it.
struct RecordedTransfer {
  bool in = false;
  std::vector<uint8_t> request; // OUT: the bytes sent
  int result = 0;               // libusb result code
  uint32_t moved = 0;           // bytes moved
  std::vector<uint8_t> reply;   // IN: the bytes received
  int64_t submitted_us = 0;
  int64_t completed_us = 0;
  uint64_t frame = 0; // where its data stands (OUT: submission, IN: reply)
};

struct RecordedDevice {
  int bus = 0;
  int device = 0;
  uint64_t transfers = 0; // interrupt transfers on 0x02 and 0x81
};

// Takes the board's transfers out of a capture: the interrupt transfers of
// endpoints 0x02 and 0x81 of its one Orvane, or of the one at bus:device
// when bus is above 0. A device whose descriptor in the capture names
// another vendor or product than vid:pid is no Orvane. Refuses a capture
// with no Orvane, with several unless one is chosen (listing them), and
// an Orvane with transfers the board cannot make.
bool recorded_transfers(const uint8_t *bytes, std::size_t size, uint16_t vid,
                        uint16_t pid, int bus, int device,
                        std::vector<RecordedTransfer> *transfers,
                        RecordedDevice *chosen, std::string *error);

} // namespace emu

#endif

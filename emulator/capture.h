// Reading USB captures: pcapng or classic pcap files of link type 220 or
// 189 (Linux usbmon, 64- or 48-byte header) or 249 (USBPcap, as Windows
// captures are taken), whatever device they show (the board's transfers
// are taken out of them for the replay: replay.h). A capture is untrusted
// input: whatever is truncated, absurd or of a kind this reader does not
// know is refused with a message naming the frame.
#ifndef ORVANE_EMU_CAPTURE_H
#define ORVANE_EMU_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// One USB event of a capture, in common terms whatever its link type.
struct CaptureEvent {
  uint64_t frame = 0; // its number in the file, from 1, as Wireshark counts
  int link_type = 0;  // capture_format.h's kLinkUsbmon64 and the others
  uint64_t id = 0;    // URB or IRP: pairs a submission with its completion
  bool completion = false;
  int transfer_type = 0; // capture_format.h's kTransferInterrupt and others
  uint8_t endpoint = 0;  // with 0x80 for IN
  int bus = 0;
  int device = 0;
  // A completion's outcome as a libusb result code; 0 for submissions.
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

} // namespace emu

#endif

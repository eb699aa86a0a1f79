// The forms of a USB capture, as the recorder writes them and the capture
// reader reads them: pcapng's blocks, classic pcap's headers, the link
// types of USB captures with the usbmon and USBPcap packet headers, and the
// table between libusb's results and the Linux errno values that usbmon's
// status field carries. Every offset counts from the start of what it
// names; values are in the byte order the file declares (USBPcap's header
// is always little-endian).
#ifndef ORVANE_CAPTURE_FORMAT_H
#define ORVANE_CAPTURE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace capture_format {

// pcapng: every block is its type, its total length, a body, and the total
// length again.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr size_t kBlockHead = 8;      // type and length, before the body
constexpr size_t kBlockOverhead = 12; // with the length at the end
// A section header's body: the byte order magic, major and minor version,
// the section's length (-1: not known), then options.
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr size_t kSectionMagic = 0;
constexpr size_t kSectionMajor = 4;
constexpr size_t kSectionOptions = 16;
// An interface description's body: link type, reserved, snap length, then
// options.
constexpr size_t kInterfaceLinkType = 0;
constexpr size_t kInterfaceSnapLength = 4;
constexpr size_t kInterfaceOptions = 8;
// An enhanced packet's body: interface, time stamp (high and low 32 bits),
// captured and original length, then the packet.
constexpr size_t kPacketInterface = 0;
constexpr size_t kPacketStampHigh = 4;
constexpr size_t kPacketStampLow = 8;
constexpr size_t kPacketCaptured = 12;
constexpr size_t kPacketOriginal = 16;
constexpr size_t kPacketData = 20;
// Options: code and length (16 bits each), the value padded to 32 bits.
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kOptionHardware = 2;       // section header
constexpr uint16_t kOptionSystem = 3;         // section header
constexpr uint16_t kOptionApplication = 4;    // section header
constexpr uint16_t kOptionTimeResolution = 9; // interface description

// Classic pcap: a 24-byte file header whose magic tells the byte order and
// the time stamps' fraction, then records of a 16-byte header (seconds,
// fraction, captured and original length) and the packet.
constexpr uint32_t kPcapMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kPcapNanoseconds = 0xA1B23C4D;
constexpr uint32_t kPcapMicrosecondsSwapped = 0xD4C3B2A1;
constexpr uint32_t kPcapNanosecondsSwapped = 0x4D3CB2A1;
constexpr size_t kPcapFileHeader = 24;
constexpr size_t kPcapLinkType = 20;
constexpr size_t kPcapRecordHeader = 16;
constexpr size_t kPcapSeconds = 0;
constexpr size_t kPcapFraction = 4;
constexpr size_t kPcapCaptured = 8;

// Link types of USB captures.
constexpr int kLinkUsbmon48 = 189; // Linux usbmon, 48-byte header
constexpr int kLinkUsbmon64 = 220; // Linux usbmon, memory-mapped 64 bytes
constexpr int kLinkUsbPcap = 249;  // USBPcap, as Windows captures are taken

// Transfer types, numbered alike in usbmon's and USBPcap's headers.
constexpr uint8_t kTransferIsochronous = 0;
constexpr uint8_t kTransferInterrupt = 1;
constexpr uint8_t kTransferControl = 2;

// usbmon's header: the 48-byte form ends after the captured length's
// setup packet; the 64-byte form adds interval, start frame, the URB's
// flags and its number of isochronous descriptors.
namespace usbmon {
constexpr size_t kHeader48 = 48;
constexpr size_t kHeader64 = 64;
constexpr size_t kId = 0;        // 64 bits: pairs submission and completion
constexpr size_t kType = 8;      // 'S' submission, 'C' completion, 'E' error
constexpr size_t kTransfer = 9;  // kTransferInterrupt and the others
constexpr size_t kEndpoint = 10; // with 0x80 for IN
constexpr size_t kDevice = 11;
constexpr size_t kBus = 12;          // 16 bits
constexpr size_t kSetupFlag = 14;    // '-': no setup packet
constexpr size_t kDataFlag = 15;     // 0: data present
constexpr size_t kSeconds = 16;      // 64 bits
constexpr size_t kMicroseconds = 24; // 32 bits
constexpr size_t kStatus = 28;       // a negative errno, 32 bits
constexpr size_t kLength = 32;   // asked for at submission, moved at completion
constexpr size_t kCaptured = 36; // data bytes that follow the header
constexpr size_t kSetup = 40;    // 8 bytes: setup packet or isochronous counts
constexpr size_t kInterval = 48;
constexpr size_t kStartFrame = 52;
constexpr size_t kFlags = 56;
constexpr size_t kDescriptors = 60;
constexpr size_t kDescriptorSize = 16;    // each isochronous descriptor
constexpr uint32_t kDirectionIn = 0x0200; // URB_DIR_IN in kFlags
// A submission's status: the URB is under way (-EINPROGRESS).
constexpr int32_t kInProgress = -115;
} // namespace usbmon

// USBPcap's packet header (at least 27 bytes, its own length first).
namespace usbpcap {
constexpr size_t kMinHeader = 27;
constexpr size_t kHeaderLength = 0; // 16 bits
constexpr size_t kIrpId = 2;        // 64 bits
constexpr size_t kStatus = 10;      // USBD status, 32 bits
constexpr size_t kInfo = 16;        // bit 0: a completion (PDO to FDO)
constexpr size_t kBus = 17;         // 16 bits
constexpr size_t kDevice = 19;      // 16 bits
constexpr size_t kEndpoint = 21;
constexpr size_t kTransfer = 22;
constexpr size_t kDataLength = 23; // 32 bits
} // namespace usbpcap

// The status usbmon shows for a transfer that ended with libusb's `result`:
// each result has a status of its own, so that status_result gives it
// back. A result libusb does not define shows as its catch-all's.
int32_t result_status(int result);

// libusb's result for a completion's status: the inverse of result_status,
// and for the statuses the kernel gives that no result is written as, what
// libusb's Linux backend makes of them (an unlinked URB timed out, a shut
// down controller lost the device, any other failure is an I/O error).
int status_result(int32_t status);

// libusb's result for usbmon's 'E' event: a submission that the kernel
// refused with `status`.
int submit_error_result(int32_t status);

// libusb's result for the USBD status of a USBPcap completion, as libusb's
// Windows backends give it.
int usbd_status_result(uint32_t status);

// Whether libusb's Linux backend gives `result` for a URB that completes
// with result_status(result), so that a URB server can produce it.
bool urb_gives_result(int result);

} // namespace capture_format

#endif

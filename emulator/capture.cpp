// The capture reader: pcapng and classic pcap files, usbmon's and
// USBPcap's packet headers, and each event's outcome as libusb gives it.
#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture_format.h"

namespace emu {

namespace {

// Far beyond any USB event, and beyond what a block of a capture written
// by a sane program holds: a length past these is damage, not data.
constexpr uint32_t kMaxBlock = 16u << 20;
// Limits the captured bytes of a packet and also the transfer lengths its USB header states, which
// keeps the 32-bit sums made from them from wrapping.
constexpr uint32_t kMaxPacket = 1u << 20;

using namespace capture_format;

std::string frame_text(uint64_t frame) {
  return "frame " + std::to_string(frame);
}

// Reads values of either byte order from a bounded stretch of the file.
class Reader {
public:
  // Keeps the pointer without copying, so the bytes must outlive the Reader and any pointer taken
  // from at().
  Reader(const uint8_t *bytes, std::size_t size, bool swapped)
      : bytes_(bytes), size_(size), swapped_(swapped) {}
  // Compares with the space left instead of adding at and count, as the sum could wrap around and
  // seem to fit.
  bool has(std::size_t at, std::size_t count) const {
    return at <= size_ && count <= size_ - at;
  }
  // Builds the value byte by byte, so the position need not be aligned. The bytes 34 12 give
  // 0x1234 when not swapped and 0x3412 when swapped. There is no bounds check: callers must have
  // made sure of the range first.
  uint64_t get(std::size_t at, int width) const {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const int shift = swapped_ ? (width - 1 - i) * 8 : i * 8;
      value |= static_cast<uint64_t>(bytes_[at + static_cast<std::size_t>(i)])
               << shift;
    }
    return value;
  }
  uint16_t u16(std::size_t at) const {
    return static_cast<uint16_t>(get(at, 2));
  }
  uint32_t u32(std::size_t at) const {
    return static_cast<uint32_t>(get(at, 4));
  }
  uint64_t u64(std::size_t at) const { return get(at, 8); }
  const uint8_t *at(std::size_t offset) const { return bytes_ + offset; }

private:
  const uint8_t *bytes_;
  std::size_t size_;
  bool swapped_;
};

// This machine's byte order: a file written in the other one is swapped.
bool little_endian_host() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Turns one packet of a USB link type into an event. False with a message
// for a header that is cut short or contradicts itself.
bool usb_event(int link_type, const uint8_t *packet, uint32_t captured,
               bool swapped, CaptureEvent *event, std::string *error) {
  // The caller must have set event->frame, which every message here starts with, and sets time_us
  // afterwards. event->data will point into the packet, so it is valid only as long as the file's
  // bytes are. On failure the event is partly filled and must be dropped.
  const std::string where = frame_text(event->frame);
  event->link_type = link_type;
  if (link_type == kLinkUsbPcap) {
    // Always little-endian, whatever the file's byte order.
    Reader r(packet, captured, !little_endian_host());
    if (!r.has(0, usbpcap::kMinHeader)) {
      *error = where + ": cut short inside its USBPcap header";
      return false;
    }
    // USBPcap headers differ in length with the kind of transfer, so the data is found by the
    // length stated here, not by the minimum.
    const uint16_t header = r.u16(usbpcap::kHeaderLength);
    // The upper limit also keeps captured - header, used further down, from wrapping below zero.
    if (header < usbpcap::kMinHeader || header > captured) {
      *error = where + ": a USBPcap header length of " +
               std::to_string(header) + " bytes does not fit its " +
               std::to_string(captured) + "-byte packet";
      return false;
    }
    event->id = r.u64(usbpcap::kIrpId);
    const uint32_t status = r.u32(usbpcap::kStatus);
    // Bit 0 of the info byte tells the direction between driver and device: set on the way back,
    // which makes the packet a completion.
    event->completion = (packet[usbpcap::kInfo] & 0x01) != 0;
    event->bus = r.u16(usbpcap::kBus);
    event->device = r.u16(usbpcap::kDevice);
    event->endpoint = packet[usbpcap::kEndpoint];
    event->transfer_type = packet[usbpcap::kTransfer];
    event->length = r.u32(usbpcap::kDataLength);
    if (event->length > kMaxPacket) {
      *error = where + ": an absurd data length of " +
               std::to_string(event->length) + " bytes";
      return false;
    }
    // A request has no outcome yet, so whatever its status field holds is ignored.
    event->result = event->completion ? usbd_status_result(status) : 0;
    event->data = packet + header;
    // Takes no more than the packet holds. With a length of 64, a header of 27 and 59 bytes
    // captured, 32 bytes are present and the event is marked as cut.
    event->data_length = std::min(event->length, captured - header);
    event->cut = event->data_length < event->length;
    return true;
  }

  // Everything that is not USBPcap is read as usbmon; this holds because both walkers let only
  // known_link types through.
  const uint32_t header = static_cast<uint32_t>(
      link_type == kLinkUsbmon64 ? usbmon::kHeader64 : usbmon::kHeader48);
  Reader r(packet, captured, swapped);
  if (!r.has(0, header)) {
    *error = where + ": cut short inside its usbmon header";
    return false;
  }
  event->id = r.u64(usbmon::kId);
  const char type = static_cast<char>(packet[usbmon::kType]);
  // usbmon writes S for a submission, C for a completion and E for a submission that failed.
  if (type != 'S' && type != 'C' && type != 'E') {
    *error = where + ": unknown usbmon event type 0x" + [&] {
      char text[8];
      std::snprintf(text, sizeof text, "%02x", packet[usbmon::kType]);
      return std::string(text);
    }();
    return false;
  }
  // A failed submission counts as a completion: it ends the transfer, and no C event follows it.
  event->completion = type != 'S';
  event->transfer_type = packet[usbmon::kTransfer];
  event->endpoint = packet[usbmon::kEndpoint];
  event->device = packet[usbmon::kDevice];
  event->bus = r.u16(usbmon::kBus);
  const int32_t status = static_cast<int32_t>(r.u32(usbmon::kStatus));
  event->length = r.u32(usbmon::kLength);
  // usbmon states two lengths: that of the transfer, and that of the data it kept with the event.
  const uint32_t data_length = r.u32(usbmon::kCaptured);
  if (event->length > kMaxPacket || data_length > kMaxPacket) {
    *error = where + ": an absurd length of " +
             std::to_string(std::max(event->length, data_length)) +
             " bytes in its usbmon header";
    return false;
  }
  // A refused submission and a transfer that ended badly are translated by different functions,
  // since the same status need not lead to the same libusb result in both.
  if (!event->completion)
    event->result = 0;
  else if (type == 'E')
    event->result = submit_error_result(status);
  else
    event->result = status_result(status);
  // Isochronous descriptors come first in the data of the 64-byte form.
  uint32_t skip = 0;
  if (link_type == kLinkUsbmon64 &&
      event->transfer_type == kTransferIsochronous) {
    const uint32_t descriptors = r.u32(usbmon::kDescriptors);
    // Divides before the multiplication below, so that a huge count cannot wrap into a small skip.
    if (descriptors > kMaxPacket / usbmon::kDescriptorSize) {
      *error = where + ": an absurd number of isochronous descriptors";
      return false;
    }
    skip = descriptors * static_cast<uint32_t>(usbmon::kDescriptorSize);
  }
  // Cannot wrap, as the check of the header above has shown that captured is at least that long.
  const uint32_t present = captured - header;
  if (skip > present) {
    *error = where + ": cut short inside its isochronous descriptors";
    return false;
  }
  event->data = packet + header + skip;
  event->data_length = std::min(data_length, present - skip);
  // Data may be lost in two places: the packet ends before the bytes its header counts, or usbmon
  // kept fewer than were moved, such as 32 of 64. No data at all is not a cut, because usbmon
  // gives a length without data for the side that carries none, such as the submission of an IN
  // transfer.
  event->cut = event->data_length < data_length ||
               (data_length != 0 && data_length < event->length);
  return true;
}

// One per interface description block. Packets name their interface by its position in the list of
// these; a million units per second applies when the block states no resolution.
struct Interface {
  int link_type = 0;
  // Timestamp units per second and whether they are a power of 2.
  uint64_t units = 1000000;
};

// The gate in front of usb_event: a new link type needs both an entry here and a branch there.
bool known_link(int link_type) {
  return link_type == kLinkUsbmon48 || link_type == kLinkUsbmon64 ||
         link_type == kLinkUsbPcap;
}

std::string unknown_link(int link_type) {
  return "link type " + std::to_string(link_type) +
         " is not a USB capture this reader knows (220 or 189: Linux "
         "usbmon; 249: USBPcap)";
}

// Microseconds from a time stamp of any resolution, decimal or binary; a
// stamp past some 146,000 years is held there, so that differences of
// two stay in range.
int64_t to_us(uint64_t stamp, uint64_t units) {
  // Two times between 0 and this value differ by less than an int64_t can hold.
  constexpr int64_t kLatest = int64_t(1) << 62;
  // Microseconds need no conversion and stay exact; other units go through floating point.
  if (units == 1000000)
    return stamp > static_cast<uint64_t>(kLatest) ? kLatest
                                                  : static_cast<int64_t>(stamp);
  // With nanoseconds, units is 1000000000, and a stamp of 1500000000 becomes 1500000 us. Fractions
  // are dropped.
  const long double us =
      static_cast<long double>(stamp) * 1e6L / static_cast<long double>(units);
  // Compared before the cast, because converting a floating-point value that does not fit the
  // integer type is undefined.
  return us >= static_cast<long double>(kLatest) ? kLatest
                                                 : static_cast<int64_t>(us);
}

// The timestamp resolution of an interface description's options.
bool time_units(const Reader &r, std::size_t at, std::size_t end,
                uint64_t *units, std::string *error, const std::string &where) {
  // Each option is a 2-byte code, a 2-byte length and the padded value. The list may end with code
  // 0 or simply with the block; if no resolution turns up, *units keeps its default.
  while (r.has(at, 4) && at + 4 <= end) {
    const uint16_t code = r.u16(at);
    const uint16_t length = r.u16(at + 2);
    if (code == 0)
      break;
    if (at + 4 + length > end) {
      *error = where + ": an option runs past the end of its block";
      return false;
    }
    if (code == kOptionTimeResolution && length >= 1) {
      // The top bit picks the base, the other seven are the exponent: 9 means 10^9 units per
      // second, 0x8A means 2^10, that is 1024.
      const uint8_t value = *r.at(at + 4);
      const unsigned exponent = value & 0x7F;
      const bool binary = (value & 0x80) != 0;
      // These are the largest exponents whose power still fits 64 bits: 2^63 and 10^19.
      if ((binary && exponent > 63) || (!binary && exponent > 19)) {
        *error = where + ": an absurd timestamp resolution";
        return false;
      }
      if (binary) {
        *units = uint64_t(1) << exponent;
      } else {
        uint64_t scale = 1;
        for (unsigned i = 0; i < exponent; ++i)
          scale *= 10;
        *units = scale;
      }
    }
    // Values are padded to 4 bytes while the length counts only the value itself, so a 1-byte
    // option takes 8 bytes in all.
    at += 4 + ((length + 3u) & ~3u);
  }
  return true;
}

// Goes from block to block, carrying the byte order, the interfaces and the frame count along.
// Events are handed out as they are met, so each may have seen many before damage further on makes
// the walk fail. If each returns false the walk stops and returns false too, without writing a
// message of its own.
bool walk_pcapng(const uint8_t *bytes, std::size_t size,
                 const std::function<bool(const CaptureEvent &)> &each,
                 std::string *error) {
  std::size_t at = 0;
  bool swapped = false;
  std::vector<Interface> interfaces;
  // Counts enhanced packet blocks only and runs on across sections, so a number names one packet
  // of the whole file.
  uint64_t frame = 0;
  while (at < size) {
    const std::string where = "block at byte " + std::to_string(at);
    // The smallest block is its type, its length and the length repeated at the end, 4 bytes each.
    if (size - at < 12) {
      *error = where + ": truncated (the file ends inside it)";
      return false;
    }
    Reader probe(bytes, size, swapped);
    uint32_t type = probe.u32(at);
    if (type == kSectionHeader) {
      // Each section states its byte order.
      Reader r(bytes, size, false);
      // The magic has to be looked at before the length, which is already written in the new
      // section's byte order.
      const std::size_t magic_at = at + kBlockHead + kSectionMagic;
      const uint32_t magic = r.u32(magic_at);
      if (magic == kByteOrderMagic)
        swapped = false;
      else if (Reader(bytes, size, true).u32(magic_at) == kByteOrderMagic)
        swapped = true;
      else {
        *error = where + ": a section header without the byte order magic";
        return false;
      }
      // Interface numbers start again from 0 in each section.
      interfaces.clear();
    }
    Reader r(bytes, size, swapped);
    const uint32_t length = r.u32(at + 4);
    // The minimum guarantees that the walk moves forward and that length - 4 cannot wrap; blocks
    // are padded to multiples of 4.
    if (length < 12 || length % 4 != 0 || length > kMaxBlock) {
      *error = where + ": an absurd block length of " + std::to_string(length);
      return false;
    }
    if (length > size - at) {
      *error = where + ": truncated (" + std::to_string(length) +
               " bytes announced, " + std::to_string(size - at) + " left)";
      return false;
    }
    if (r.u32(at + length - 4) != length) {
      *error = where + ": its length at the end differs from the one at the "
                       "start";
      return false;
    }
    const std::size_t body = at + kBlockHead;
    // Leaves out the repeated length, so neither options nor packet data can run into it.
    const std::size_t end = at + length - 4;
    if (type == kSectionHeader) {
      if (length < 28) {
        *error = where + ": a section header too short to be one";
        return false;
      }
      if (r.u16(body + kSectionMajor) != 1) {
        *error = where + ": pcapng major version " +
                 std::to_string(r.u16(body + kSectionMajor)) + " is not known";
        return false;
      }
    } else if (type == kInterfaceDescription) {
      if (length < 20) {
        *error = where + ": an interface description too short to be one";
        return false;
      }
      Interface interface;
      interface.link_type = r.u16(body + kInterfaceLinkType);
      // One interface of another kind refuses the whole file, even if no packet comes from it.
      if (!known_link(interface.link_type)) {
        *error = "interface " + std::to_string(interfaces.size()) + ": " +
                 unknown_link(interface.link_type);
        return false;
      }
      if (!time_units(r, body + kInterfaceOptions, end, &interface.units, error,
                      where))
        return false;
      interfaces.push_back(interface);
    } else if (type == kSimplePacket || type == kObsoletePacket) {
      *error = where + ": packet blocks of type " + std::to_string(type) +
               " are not read; save the capture as pcapng with enhanced "
               "packet blocks";
      return false;
    } else if (type == kEnhancedPacket) {
      // Counted before the checks, so that a message about a damaged packet names that packet.
      ++frame;
      const std::string name = frame_text(frame);
      if (end - body < kPacketData) {
        *error = name + ": an enhanced packet block too short to be one";
        return false;
      }
      const uint32_t interface = r.u32(body + kPacketInterface);
      if (interface >= interfaces.size()) {
        *error = name + ": names interface " + std::to_string(interface) +
                 ", which is not described before it";
        return false;
      }
      // The stamp is stored as two 32-bit halves, the high one first. It is widened before the
      // shift, which would otherwise lose it: high 1 and low 0 make 4294967296.
      const uint64_t stamp =
          (static_cast<uint64_t>(r.u32(body + kPacketStampHigh)) << 32) |
          r.u32(body + kPacketStampLow);
      const uint32_t captured = r.u32(body + kPacketCaptured);
      // The block may hold more than captured because of padding and options, so only a larger
      // value is an error.
      if (captured > kMaxPacket || captured > end - (body + kPacketData)) {
        *error = name + ": a captured length of " + std::to_string(captured) +
                 " bytes that its block cannot hold";
        return false;
      }
      CaptureEvent event;
      event.frame = frame;
      if (!usb_event(interfaces[interface].link_type, r.at(body + kPacketData),
                     captured, swapped, &event, error))
        return false;
      event.time_us = to_us(stamp, interfaces[interface].units);
      if (!each(event))
        return false;
    }
    // Other blocks (names, statistics, comments) carry nothing to replay.
    at += length;
  }
  return true;
}

// Unlike pcapng, one byte order, one time unit and one link type hold for the whole file. The
// callback works as in walk_pcapng: earlier events are already delivered when a later record turns
// out to be damaged.
bool walk_pcap(const uint8_t *bytes, std::size_t size,
               const std::function<bool(const CaptureEvent &)> &each,
               std::string *error) {
  if (size < kPcapFileHeader) {
    *error = "truncated: the file ends inside its pcap header";
    return false;
  }
  // Read unswapped on purpose: a file in the other byte order then shows one of the reversed magic
  // values, which tells how to read the rest.
  Reader native(bytes, size, false);
  const uint32_t magic = native.u32(0);
  bool swapped = false;
  bool nano = false;
  switch (magic) {
  case kPcapMicroseconds:
    break;
  case kPcapNanoseconds:
    nano = true;
    break;
  case kPcapMicrosecondsSwapped:
    swapped = true;
    break;
  case kPcapNanosecondsSwapped:
    swapped = nano = true;
    break;
  default:
    *error = "not a capture: neither pcapng nor pcap";
    return false;
  }
  Reader r(bytes, size, swapped);
  // The link type takes the low 16 bits; the upper bits of the field may carry other information.
  const int link_type = static_cast<int>(r.u32(kPcapLinkType) & 0xFFFF);
  if (!known_link(link_type)) {
    *error = unknown_link(link_type);
    return false;
  }
  std::size_t at = kPcapFileHeader;
  uint64_t frame = 0;
  while (at < size) {
    ++frame;
    const std::string name = frame_text(frame);
    if (size - at < kPcapRecordHeader) {
      *error = name + ": truncated (the file ends inside its record header)";
      return false;
    }
    const uint32_t captured = r.u32(at + kPcapCaptured);
    if (captured > kMaxPacket) {
      *error = name + ": an absurd captured length of " +
               std::to_string(captured) + " bytes";
      return false;
    }
    // Cannot wrap, since the record header was found to fit above.
    if (captured > size - at - kPcapRecordHeader) {
      *error = name + ": truncated (" + std::to_string(captured) +
               " bytes announced, " +
               std::to_string(size - at - kPcapRecordHeader) + " left)";
      return false;
    }
    CaptureEvent event;
    event.frame = frame;
    if (!usb_event(link_type, r.at(at + kPcapRecordHeader), captured, swapped,
                   &event, error))
      return false;
    const uint64_t fraction = r.u32(at + kPcapFraction);
    // The seconds are widened first, as their product with a million exceeds 32 bits. Nanoseconds
    // are cut to whole microseconds: 1500 becomes 1.
    event.time_us = static_cast<int64_t>(r.u32(at + kPcapSeconds)) * 1000000 +
                    static_cast<int64_t>(nano ? fraction / 1000 : fraction);
    if (!each(event))
      return false;
    // Records follow one another without padding, so no rounding is done here.
    at += kPcapRecordHeader + captured;
  }
  return true;
}

} // namespace

// Chooses the walker by the first four bytes. The events' data points into bytes, so a callback
// that keeps it must copy it or see that the buffer lives on. A file with no packets succeeds
// without a call of each.
bool walk_capture(const uint8_t *bytes, std::size_t size,
                  const std::function<bool(const CaptureEvent &)> &each,
                  std::string *error) {
  // A section header's type reads the same in either byte order.
  if (size >= 4 && Reader(bytes, size, false).u32(0) == kSectionHeader)
    return walk_pcapng(bytes, size, each, error);
  if (size < 4) {
    *error = "not a capture: the file is empty or too short";
    return false;
  }
  return walk_pcap(bytes, size, each, error);
}

} // namespace emu

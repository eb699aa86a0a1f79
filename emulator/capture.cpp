#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "board.h"

namespace emu {

namespace {

// Far beyond any USB event, and beyond what a block of a capture written
// by a sane program holds: a length past these is damage, not data.
constexpr uint32_t kMaxBlock = 16u << 20;
constexpr uint32_t kMaxPacket = 1u << 20;

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptionTimeResolution = 9;

constexpr int kInterrupt = 1;
constexpr int kControl = 2;

std::string frame_text(uint64_t frame) {
  return "frame " + std::to_string(frame);
}

// Reads values of either byte order from a bounded stretch of the file.
class Reader {
public:
  Reader(const uint8_t *bytes, std::size_t size, bool swapped)
      : bytes_(bytes), size_(size), swapped_(swapped) {}
  bool has(std::size_t at, std::size_t count) const {
    return at <= size_ && count <= size_ - at;
  }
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

// libusb's result for a usbmon completion status (a negative Linux errno),
// as libusb's Linux backend turns it.
int usbmon_result(int32_t status, bool submit_error) {
  switch (status) {
  case 0:
    return submit_error ? kErrorIo : kOk;
  case -2:   // ENOENT: cancelled, as a time-out cancels
  case -104: // ECONNRESET: unlinked
    return submit_error ? kErrorNotFound : kErrorTimeout;
  case -19:  // ENODEV
  case -108: // ESHUTDOWN
    return kErrorNoDevice;
  case -32: // EPIPE
    return kErrorPipe;
  case -75: // EOVERFLOW
    return kErrorOverflow;
  case -12: // ENOMEM
    return kErrorNoMem;
  default:
    return kErrorIo;
  }
}

// libusb's result for a USBD status of a USBPcap completion.
int usbpcap_result(uint32_t status) {
  if ((status & 0xC0000000u) != 0xC0000000u)
    return kOk;
  switch (status) {
  case 0xC0010000u: // canceled, as a time-out cancels
  case 0xC0006000u: // timeout
    return kErrorTimeout;
  case 0xC0000004u: // stall PID
  case 0xC0000030u: // endpoint halted
    return kErrorPipe;
  case 0xC0007000u: // device gone
  case 0xC0000005u: // device not responding
    return kErrorNoDevice;
  case 0xC0000008u: // data overrun
  case 0xC000000Cu: // buffer overrun
  case 0xC0000012u: // babble detected
    return kErrorOverflow;
  default:
    return kErrorIo;
  }
}

// Turns one packet of a USB link type into an event. False with a message
// for a header that is cut short or contradicts itself.
bool usb_event(int link_type, const uint8_t *packet, uint32_t captured,
               bool swapped, CaptureEvent *event, std::string *error) {
  const std::string where = frame_text(event->frame);
  event->link_type = link_type;
  if (link_type == kLinkUsbPcap) {
    // Always little-endian, whatever the file's byte order.
    Reader r(packet, captured, !little_endian_host());
    if (!r.has(0, 27)) {
      *error = where + ": cut short inside its USBPcap header";
      return false;
    }
    const uint16_t header = r.u16(0);
    if (header < 27 || header > captured) {
      *error = where + ": a USBPcap header length of " +
               std::to_string(header) + " bytes does not fit its " +
               std::to_string(captured) + "-byte packet";
      return false;
    }
    event->id = r.u64(2);
    const uint32_t status = r.u32(10);
    event->completion = (packet[16] & 0x01) != 0;
    event->bus = r.u16(17);
    event->device = r.u16(19);
    event->endpoint = packet[21];
    event->transfer_type = packet[22];
    event->length = r.u32(23);
    if (event->length > kMaxPacket) {
      *error = where + ": an absurd data length of " +
               std::to_string(event->length) + " bytes";
      return false;
    }
    event->result = event->completion ? usbpcap_result(status) : kOk;
    event->data = packet + header;
    event->data_length = std::min(event->length, captured - header);
    event->cut = event->data_length < event->length;
    return true;
  }

  const uint32_t header = link_type == kLinkUsbmon64 ? 64 : 48;
  Reader r(packet, captured, swapped);
  if (!r.has(0, header)) {
    *error = where + ": cut short inside its usbmon header";
    return false;
  }
  event->id = r.u64(0);
  const char type = static_cast<char>(packet[8]);
  if (type != 'S' && type != 'C' && type != 'E') {
    *error = where + ": unknown usbmon event type 0x" + [&] {
      char text[8];
      std::snprintf(text, sizeof text, "%02x", packet[8]);
      return std::string(text);
    }();
    return false;
  }
  event->completion = type != 'S';
  event->transfer_type = packet[9];
  event->endpoint = packet[10];
  event->device = packet[11];
  event->bus = r.u16(12);
  const int32_t status = static_cast<int32_t>(r.u32(28));
  event->length = r.u32(32);
  const uint32_t data_length = r.u32(36);
  if (event->length > kMaxPacket || data_length > kMaxPacket) {
    *error = where + ": an absurd length of " +
             std::to_string(std::max(event->length, data_length)) +
             " bytes in its usbmon header";
    return false;
  }
  event->result = event->completion ? usbmon_result(status, type == 'E') : kOk;
  // Isochronous descriptors come first in the data of the 64-byte form.
  uint32_t skip = 0;
  if (link_type == kLinkUsbmon64 && event->transfer_type == 0) {
    const uint32_t descriptors = r.u32(60);
    if (descriptors > kMaxPacket / 16) {
      *error = where + ": an absurd number of isochronous descriptors";
      return false;
    }
    skip = descriptors * 16;
  }
  const uint32_t present = captured - header;
  if (skip > present) {
    *error = where + ": cut short inside its isochronous descriptors";
    return false;
  }
  event->data = packet + header + skip;
  event->data_length = std::min(data_length, present - skip);
  event->cut = event->data_length < data_length ||
               (data_length != 0 && data_length < event->length);
  return true;
}

struct Interface {
  int link_type = 0;
  // Timestamp units per second and whether they are a power of 2.
  uint64_t units = 1000000;
};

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
  constexpr int64_t kLatest = int64_t(1) << 62;
  if (units == 1000000)
    return stamp > static_cast<uint64_t>(kLatest) ? kLatest
                                                  : static_cast<int64_t>(stamp);
  const long double us =
      static_cast<long double>(stamp) * 1e6L / static_cast<long double>(units);
  return us >= static_cast<long double>(kLatest) ? kLatest
                                                 : static_cast<int64_t>(us);
}

// The timestamp resolution of an interface description's options.
bool time_units(const Reader &r, std::size_t at, std::size_t end,
                uint64_t *units, std::string *error, const std::string &where) {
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
      const uint8_t value = *r.at(at + 4);
      const unsigned exponent = value & 0x7F;
      const bool binary = (value & 0x80) != 0;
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
    at += 4 + ((length + 3u) & ~3u);
  }
  return true;
}

bool walk_pcapng(const uint8_t *bytes, std::size_t size,
                 const std::function<bool(const CaptureEvent &)> &each,
                 std::string *error) {
  std::size_t at = 0;
  bool swapped = false;
  std::vector<Interface> interfaces;
  uint64_t frame = 0;
  while (at < size) {
    const std::string where = "block at byte " + std::to_string(at);
    if (size - at < 12) {
      *error = where + ": truncated (the file ends inside it)";
      return false;
    }
    Reader probe(bytes, size, swapped);
    uint32_t type = probe.u32(at);
    if (type == kSectionHeader) {
      // Each section states its byte order.
      Reader r(bytes, size, false);
      const uint32_t magic = r.u32(at + 8);
      if (magic == kByteOrderMagic)
        swapped = false;
      else if (Reader(bytes, size, true).u32(at + 8) == kByteOrderMagic)
        swapped = true;
      else {
        *error = where + ": a section header without the byte order magic";
        return false;
      }
      interfaces.clear();
    }
    Reader r(bytes, size, swapped);
    const uint32_t length = r.u32(at + 4);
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
    const std::size_t body = at + 8;
    const std::size_t end = at + length - 4;
    if (type == kSectionHeader) {
      if (length < 28) {
        *error = where + ": a section header too short to be one";
        return false;
      }
      if (r.u16(body + 4) != 1) {
        *error = where + ": pcapng major version " +
                 std::to_string(r.u16(body + 4)) + " is not known";
        return false;
      }
    } else if (type == kInterfaceDescription) {
      if (length < 20) {
        *error = where + ": an interface description too short to be one";
        return false;
      }
      Interface interface;
      interface.link_type = r.u16(body);
      if (!known_link(interface.link_type)) {
        *error = "interface " + std::to_string(interfaces.size()) + ": " +
                 unknown_link(interface.link_type);
        return false;
      }
      if (!time_units(r, body + 8, end, &interface.units, error, where))
        return false;
      interfaces.push_back(interface);
    } else if (type == kSimplePacket || type == kObsoletePacket) {
      *error = where + ": packet blocks of type " + std::to_string(type) +
               " are not read; save the capture as pcapng with enhanced "
               "packet blocks";
      return false;
    } else if (type == kEnhancedPacket) {
      ++frame;
      const std::string name = frame_text(frame);
      if (end - body < 20) {
        *error = name + ": an enhanced packet block too short to be one";
        return false;
      }
      const uint32_t interface = r.u32(body);
      if (interface >= interfaces.size()) {
        *error = name + ": names interface " + std::to_string(interface) +
                 ", which is not described before it";
        return false;
      }
      const uint64_t stamp =
          (static_cast<uint64_t>(r.u32(body + 4)) << 32) | r.u32(body + 8);
      const uint32_t captured = r.u32(body + 12);
      if (captured > kMaxPacket || captured > end - (body + 20)) {
        *error = name + ": a captured length of " + std::to_string(captured) +
                 " bytes that its block cannot hold";
        return false;
      }
      CaptureEvent event;
      event.frame = frame;
      if (!usb_event(interfaces[interface].link_type, r.at(body + 20), captured,
                     swapped, &event, error))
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

bool walk_pcap(const uint8_t *bytes, std::size_t size,
               const std::function<bool(const CaptureEvent &)> &each,
               std::string *error) {
  if (size < 24) {
    *error = "truncated: the file ends inside its pcap header";
    return false;
  }
  Reader native(bytes, size, false);
  const uint32_t magic = native.u32(0);
  bool swapped = false;
  bool nano = false;
  switch (magic) {
  case 0xA1B2C3D4:
    break;
  case 0xA1B23C4D:
    nano = true;
    break;
  case 0xD4C3B2A1:
    swapped = true;
    break;
  case 0x4D3CB2A1:
    swapped = nano = true;
    break;
  default:
    *error = "not a capture: neither pcapng nor pcap";
    return false;
  }
  Reader r(bytes, size, swapped);
  const int link_type = static_cast<int>(r.u32(20) & 0xFFFF);
  if (!known_link(link_type)) {
    *error = unknown_link(link_type);
    return false;
  }
  std::size_t at = 24;
  uint64_t frame = 0;
  while (at < size) {
    ++frame;
    const std::string name = frame_text(frame);
    if (size - at < 16) {
      *error = name + ": truncated (the file ends inside its record header)";
      return false;
    }
    const uint32_t captured = r.u32(at + 8);
    if (captured > kMaxPacket) {
      *error = name + ": an absurd captured length of " +
               std::to_string(captured) + " bytes";
      return false;
    }
    if (captured > size - at - 16) {
      *error = name + ": truncated (" + std::to_string(captured) +
               " bytes announced, " + std::to_string(size - at - 16) + " left)";
      return false;
    }
    CaptureEvent event;
    event.frame = frame;
    if (!usb_event(link_type, r.at(at + 16), captured, swapped, &event, error))
      return false;
    const uint64_t fraction = r.u32(at + 4);
    event.time_us = static_cast<int64_t>(r.u32(at)) * 1000000 +
                    static_cast<int64_t>(nano ? fraction / 1000 : fraction);
    if (!each(event))
      return false;
    at += 16 + captured;
  }
  return true;
}

std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

std::string hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
  return text;
}

// The data a request's submission or a reply's completion carries: whole,
// and no longer than the board's endpoints move.
bool take_data(const CaptureEvent &event, const char *what,
               std::vector<uint8_t> *data, std::string *error) {
  if (event.cut || event.data_length < event.length) {
    *error = frame_text(event.frame) + ": the " + what +
             "'s data was cut short by the capture's snap length";
    return false;
  }
  if (event.data_length > kMaxCapturedTransfer) {
    *error = frame_text(event.frame) + ": a " + what + " of " +
             std::to_string(event.data_length) +
             " bytes; the Orvane's endpoints move at most " +
             std::to_string(kMaxCapturedTransfer);
    return false;
  }
  data->assign(event.data, event.data + event.data_length);
  return true;
}

std::string device_text(int bus, int device) {
  return "bus " + std::to_string(bus) + " device " + std::to_string(device);
}

} // namespace

bool walk_capture(const uint8_t *bytes, std::size_t size,
                  const std::function<bool(const CaptureEvent &)> &each,
                  std::string *error) {
  if (size >= 4 && bytes[0] == 0x0A && bytes[1] == 0x0D && bytes[2] == 0x0D &&
      bytes[3] == 0x0A)
    return walk_pcapng(bytes, size, each, error);
  if (size < 4) {
    *error = "not a capture: the file is empty or too short";
    return false;
  }
  return walk_pcap(bytes, size, each, error);
}

bool recorded_transfers(const uint8_t *bytes, std::size_t size, uint16_t vid,
                        uint16_t pid, int bus, int device,
                        std::vector<RecordedTransfer> *transfers,
                        RecordedDevice *chosen, std::string *error) {
  // First pass: which devices use the board's endpoints, and which of them
  // the capture shows to be something else.
  using Key = std::pair<int, int>;
  std::map<Key, uint64_t> candidates;
  std::map<Key, std::pair<uint16_t, uint16_t>> identities;
  bool walked = walk_capture(
      bytes, size,
      [&](const CaptureEvent &event) {
        const Key key(event.bus, event.device);
        if (event.transfer_type == kInterrupt && !event.completion &&
            (event.endpoint == kRequestEndpoint ||
             event.endpoint == kReplyEndpoint))
          ++candidates[key];
        // A device descriptor read during enumeration names the device.
        if (event.transfer_type == kControl && event.completion &&
            event.endpoint == 0x80 && event.data_length >= 12 &&
            event.data[0] == 18 && event.data[1] == 1)
          identities[key] = {
              static_cast<uint16_t>(event.data[8] | event.data[9] << 8),
              static_cast<uint16_t>(event.data[10] | event.data[11] << 8)};
        return true;
      },
      error);
  if (!walked)
    return false;
  for (auto it = candidates.begin(); it != candidates.end();) {
    auto identity = identities.find(it->first);
    if (identity != identities.end() &&
        identity->second != std::make_pair(vid, pid))
      it = candidates.erase(it);
    else
      ++it;
  }
  auto listing = [&]() {
    std::string text;
    for (const auto &entry : candidates)
      text += "\n  " + device_text(entry.first.first, entry.first.second) +
              ": " + std::to_string(entry.second) +
              (entry.second == 1 ? " transfer" : " transfers");
    return text;
  };
  Key key;
  if (bus > 0) {
    key = Key(bus, device);
    if (candidates.count(key) == 0) {
      *error = "the capture holds no transfers of an Orvane at " +
               device_text(bus, device) +
               (candidates.empty() ? std::string()
                                   : "; it holds these:" + listing());
      return false;
    }
  } else if (candidates.empty()) {
    *error = "the capture holds no Orvane: no interrupt transfers on "
             "endpoints 0x02 and 0x81 of a device " +
             hex16(vid) + ":" + hex16(pid);
    return false;
  } else if (candidates.size() > 1) {
    *error = "the capture holds several Orvanes; choose one with "
             "--replay-device BUS:DEVICE:" +
             listing();
    return false;
  } else {
    key = candidates.begin()->first;
  }

  // Second pass: the chosen board's transfers, in the order of their
  // submission, each completed by the event with its id.
  std::vector<RecordedTransfer> found;
  std::map<std::pair<uint64_t, uint8_t>, std::deque<std::size_t>> pending;
  std::set<std::size_t> open;
  walked = walk_capture(
      bytes, size,
      [&](const CaptureEvent &event) {
        if (event.bus != key.first || event.device != key.second)
          return true;
        const std::string where = frame_text(event.frame);
        const uint8_t number = event.endpoint & 0x7F;
        if (number == 0)
          return true; // control transfers: enumeration, descriptors
        if (event.endpoint != kRequestEndpoint &&
            event.endpoint != kReplyEndpoint) {
          *error = where + ": a transfer on endpoint " + hex8(event.endpoint) +
                   ", which the Orvane does not have (it uses 0x02 and 0x81)";
          return false;
        }
        if (event.transfer_type != kInterrupt) {
          *error = where + ": endpoint " + hex8(event.endpoint) +
                   " carries a transfer of type " +
                   std::to_string(event.transfer_type) +
                   "; the Orvane's are interrupt transfers";
          return false;
        }
        const bool in = event.endpoint == kReplyEndpoint;
        const std::pair<uint64_t, uint8_t> id(event.id, event.endpoint);
        if (!event.completion) {
          RecordedTransfer transfer;
          transfer.in = in;
          transfer.submitted_us = event.time_us;
          transfer.frame = event.frame;
          if (!in && !take_data(event, "request", &transfer.request, error))
            return false;
          pending[id].push_back(found.size());
          open.insert(found.size());
          found.push_back(std::move(transfer));
          return true;
        }
        auto waiting = pending.find(id);
        if (waiting == pending.end() || waiting->second.empty()) {
          *error = where + " completes a transfer whose submission is not "
                           "in the capture (was it started in the middle of "
                           "a session?)";
          return false;
        }
        const std::size_t index = waiting->second.front();
        waiting->second.pop_front();
        open.erase(index);
        RecordedTransfer &transfer = found[index];
        transfer.result = event.result;
        transfer.completed_us = event.time_us;
        if (in) {
          if (!take_data(event, "reply", &transfer.reply, error))
            return false;
          transfer.moved = event.data_length;
          transfer.frame = event.frame;
        } else if (event.result != kOk) {
          transfer.moved = 0;
        } else if (event.link_type == kLinkUsbPcap) {
          // USBPcap's completion of an OUT transfer tells no byte count
          // worth reading, as the Windows backend does not.
          transfer.moved = static_cast<uint32_t>(transfer.request.size());
        } else {
          transfer.moved = std::min<uint32_t>(
              event.length, static_cast<uint32_t>(transfer.request.size()));
        }
        return true;
      },
      error);
  if (!walked)
    return false;
  // A transfer still under way when the capture stopped is left out, but
  // only at the end: one that never completes before others did is damage.
  while (!found.empty() && open.count(found.size() - 1) != 0) {
    open.erase(found.size() - 1);
    found.pop_back();
  }
  if (!open.empty()) {
    *error = frame_text(found[*open.begin()].frame) +
             ": a transfer that never completes, though later ones do";
    return false;
  }
  chosen->bus = key.first;
  chosen->device = key.second;
  chosen->transfers = found.size();
  *transfers = std::move(found);
  return true;
}

} // namespace emu

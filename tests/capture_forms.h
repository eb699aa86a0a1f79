// Captures for the tests, written and read from the published layouts of
// the formats, apart from the library's recorder and the emulator's reader
// so that each is checked against the formats rather than against the
// other: pcapng and classic pcap, link types 220 and 189 (Linux usbmon,
// 64- and 48-byte headers) and 249 (USBPcap).
#ifndef ORVANE_TESTS_CAPTURE_FORMS_H
#define ORVANE_TESTS_CAPTURE_FORMS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace captures {

using Bytes = std::vector<uint8_t>;

// How a transfer ended, as each link type writes it.
// Unlinked is a time-out cancelled by unlinking; NoDevice the board gone
// while the transfer was under way, Gone once the host had shut its port.
enum class Outcome {
  Ok,
  Timeout,
  Unlinked,
  Stall,
  NoDevice,
  Gone,
  Overflow,
  Io
};

struct Transfer {
  uint8_t endpoint = 0x02; // 0x81 for a reply
  Bytes data;              // OUT: what was sent; IN: what arrived
  uint32_t asked = 34;     // IN: the length asked for
  Outcome outcome = Outcome::Ok;
  int bus = 1;
  int device = 2;
  uint8_t transfer_type = 1; // interrupt
  int64_t submitted_us = 0;
  int64_t completed_us = 0;
};

// The read of the IN endpoint with which a program of ours opens the
// board, to take off a reply another program left there: on a board that
// holds none, a transfer that times out.
inline Transfer nothing_left() {
  Transfer t;
  t.endpoint = 0x81;
  t.outcome = Outcome::Timeout;
  return t;
}

enum class Container { Pcapng, Pcap };

struct Form {
  Container container;
  int link_type;
  bool big_endian; // the file's byte order (usbmon's header follows it)
};

inline std::string form_name(const Form &form) {
  return std::string(form.container == Container::Pcapng ? "pcapng" : "pcap") +
         "-" + std::to_string(form.link_type) + (form.big_endian ? "-be" : "");
}

class Writer {
public:
  explicit Writer(bool big_endian) : big_(big_endian) {}
  void u8(uint8_t value) { out.push_back(value); }
  void u16(uint16_t value) { put(value, 2, big_); }
  void u32(uint32_t value) { put(value, 4, big_); }
  void u64(uint64_t value) { put(value, 8, big_); }
  // USBPcap's header is little-endian in every file.
  void le16(uint16_t value) { put(value, 2, false); }
  void le32(uint32_t value) { put(value, 4, false); }
  void le64(uint64_t value) { put(value, 8, false); }
  void bytes(const Bytes &data) {
    out.insert(out.end(), data.begin(), data.end());
  }
  void pad() {
    while (out.size() % 4 != 0)
      out.push_back(0);
  }
  Bytes out;

private:
  void put(uint64_t value, int width, bool big) {
    for (int i = 0; i < width; ++i)
      out.push_back(
          static_cast<uint8_t>(value >> (big ? (width - 1 - i) * 8 : i * 8)));
  }
  bool big_;
};

inline int32_t usbmon_status(Outcome outcome) {
  switch (outcome) {
  case Outcome::Ok:
    return 0;
  case Outcome::Timeout:
    return -2; // ENOENT: the URB was cancelled
  case Outcome::Unlinked:
    return -104; // ECONNRESET
  case Outcome::Stall:
    return -32; // EPIPE
  case Outcome::NoDevice:
    return -19; // ENODEV
  case Outcome::Gone:
    return -108; // ESHUTDOWN
  case Outcome::Overflow:
    return -75; // EOVERFLOW
  case Outcome::Io:
    return -71; // EPROTO
  }
  return 0;
}

inline uint32_t usbpcap_status(Outcome outcome) {
  switch (outcome) {
  case Outcome::Ok:
    return 0;
  case Outcome::Timeout:
  case Outcome::Unlinked:
    return 0xC0010000; // canceled
  case Outcome::Stall:
    return 0xC0000004; // stall PID
  case Outcome::NoDevice:
    return 0xC0000005; // device not responding
  case Outcome::Gone:
    return 0xC0007000; // device gone
  case Outcome::Overflow:
    return 0xC000000C; // buffer overrun
  case Outcome::Io:
    return 0xC0000011; // transaction error
  }
  return 0;
}

// One event's packet: a submission (with an OUT transfer's data) or a
// completion (with an IN transfer's data).
inline Bytes event_packet(const Form &form, const Transfer &t, uint64_t id,
                          bool completion) {
  const bool in = (t.endpoint & 0x80) != 0;
  const bool ok = t.outcome == Outcome::Ok;
  const Bytes none;
  const Bytes &data =
      completion ? (in && ok ? t.data : none) : (in ? none : t.data);
  Writer w(form.big_endian);
  if (form.link_type == 249) {
    w.le16(27);
    w.le64(id);
    w.le32(completion ? usbpcap_status(t.outcome) : 0);
    w.le16(0x0009); // bulk or interrupt transfer
    w.u8(completion ? 1 : 0);
    w.le16(static_cast<uint16_t>(t.bus));
    w.le16(static_cast<uint16_t>(t.device));
    w.u8(t.endpoint);
    w.u8(t.transfer_type);
    w.le32(static_cast<uint32_t>(data.size()));
    w.bytes(data);
    return w.out;
  }
  const int64_t time = completion ? t.completed_us : t.submitted_us;
  w.u64(id);
  w.u8(completion ? 'C' : 'S');
  w.u8(t.transfer_type);
  w.u8(t.endpoint);
  w.u8(static_cast<uint8_t>(t.device));
  w.u16(static_cast<uint16_t>(t.bus));
  w.u8('-');
  w.u8(data.empty() ? (in ? '<' : '>') : 0);
  w.u64(static_cast<uint64_t>(time / 1000000));
  w.u32(static_cast<uint32_t>(time % 1000000));
  w.u32(static_cast<uint32_t>(completion ? usbmon_status(t.outcome) : -115));
  uint32_t length = 0;
  if (!completion)
    length = in ? t.asked : static_cast<uint32_t>(t.data.size());
  else if (ok)
    length = static_cast<uint32_t>(t.data.size());
  w.u32(length);
  w.u32(static_cast<uint32_t>(data.size()));
  w.u64(0); // setup
  if (form.link_type == 220) {
    w.u32(1); // interval
    w.u32(0); // start frame
    w.u32(in ? 0x200 : 0);
    w.u32(0); // isochronous descriptors
  }
  w.bytes(data);
  return w.out;
}

// The transfers, each a submission then a completion, in the given form.
// Each transfer's submission and completion, one transfer after the other;
// `in_time_order` puts every event in the order of its time instead, as a
// capture of transfers that overlap holds them (a reply transfer submitted
// before its request, which completes before it).
inline Bytes write_capture(const Form &form,
                           const std::vector<Transfer> &transfers,
                           bool in_time_order = false) {
  struct Event {
    Bytes packet;
    int64_t time;
  };
  std::vector<Event> events;
  uint64_t id = 0xffff888012340000ull;
  for (const Transfer &t : transfers) {
    id += 0x100;
    events.push_back({event_packet(form, t, id, false), t.submitted_us});
    events.push_back({event_packet(form, t, id, true), t.completed_us});
  }
  if (in_time_order)
    std::stable_sort(
        events.begin(), events.end(),
        [](const Event &a, const Event &b) { return a.time < b.time; });
  Writer w(form.big_endian);
  if (form.container == Container::Pcap) {
    w.u32(0xA1B2C3D4);
    w.u16(2);
    w.u16(4);
    w.u32(0);
    w.u32(0);
    w.u32(65535);
    w.u32(static_cast<uint32_t>(form.link_type));
    for (const Event &e : events) {
      w.u32(static_cast<uint32_t>(e.time / 1000000));
      w.u32(static_cast<uint32_t>(e.time % 1000000));
      w.u32(static_cast<uint32_t>(e.packet.size()));
      w.u32(static_cast<uint32_t>(e.packet.size()));
      w.bytes(e.packet);
    }
    return w.out;
  }
  auto block = [&w](uint32_t type, const Bytes &body) {
    w.u32(type);
    w.u32(static_cast<uint32_t>(12 + body.size()));
    w.bytes(body);
    w.u32(static_cast<uint32_t>(12 + body.size()));
  };
  Writer shb(form.big_endian);
  shb.u32(0x1A2B3C4D);
  shb.u16(1);
  shb.u16(0);
  shb.u64(~0ull);
  block(0x0A0D0D0A, shb.out);
  Writer idb(form.big_endian);
  idb.u16(static_cast<uint16_t>(form.link_type));
  idb.u16(0);
  idb.u32(65535);
  block(1, idb.out);
  for (const Event &e : events) {
    Writer epb(form.big_endian);
    epb.u32(0);
    const uint64_t stamp = static_cast<uint64_t>(e.time);
    epb.u32(static_cast<uint32_t>(stamp >> 32));
    epb.u32(static_cast<uint32_t>(stamp));
    epb.u32(static_cast<uint32_t>(e.packet.size()));
    epb.u32(static_cast<uint32_t>(e.packet.size()));
    epb.bytes(e.packet);
    epb.pad();
    block(6, epb.out);
  }
  return w.out;
}

// ---- reading a pcapng file of this machine's byte order, field by field

inline uint64_t host_value(const uint8_t *at, int width) {
  uint64_t value = 0;
  std::memcpy(&value, at, static_cast<size_t>(width));
  return value;
}

struct Packet {
  uint32_t interface = 0;
  uint64_t stamp = 0;
  uint32_t captured = 0;
  uint32_t original = 0;
  Bytes data;
};

struct Pcapng {
  std::string error; // empty when the whole file read as blocks
  std::map<uint16_t, std::string> section_options;
  std::vector<uint16_t> link_types;
  std::vector<Packet> packets;
};

inline Pcapng read_pcapng(const Bytes &file) {
  Pcapng result;
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < 12) {
      result.error = "truncated block at " + std::to_string(at);
      return result;
    }
    const uint32_t type = static_cast<uint32_t>(host_value(&file[at], 4));
    const uint32_t length = static_cast<uint32_t>(host_value(&file[at + 4], 4));
    if (length < 12 || length % 4 != 0 || length > file.size() - at ||
        host_value(&file[at + length - 4], 4) != length) {
      result.error = "bad block length at " + std::to_string(at);
      return result;
    }
    const uint8_t *body = &file[at + 8];
    const size_t body_size = length - 12;
    if (type == 0x0A0D0D0A) {
      if (host_value(body, 4) != 0x1A2B3C4D || host_value(body + 4, 2) != 1) {
        result.error = "bad section header";
        return result;
      }
      for (size_t o = 16; o + 4 <= body_size;) {
        const uint16_t code = static_cast<uint16_t>(host_value(body + o, 2));
        const uint16_t size =
            static_cast<uint16_t>(host_value(body + o + 2, 2));
        if (code == 0)
          break;
        result.section_options[code] =
            std::string(reinterpret_cast<const char *>(body + o + 4), size);
        o += 4 + ((size + 3u) & ~3u);
      }
    } else if (type == 1) {
      result.link_types.push_back(static_cast<uint16_t>(host_value(body, 2)));
    } else if (type == 6) {
      Packet packet;
      packet.interface = static_cast<uint32_t>(host_value(body, 4));
      packet.stamp = host_value(body + 4, 4) << 32 | host_value(body + 8, 4);
      packet.captured = static_cast<uint32_t>(host_value(body + 12, 4));
      packet.original = static_cast<uint32_t>(host_value(body + 16, 4));
      if (packet.captured > body_size - 20) {
        result.error = "packet larger than its block";
        return result;
      }
      packet.data.assign(body + 20, body + 20 + packet.captured);
      result.packets.push_back(packet);
    }
    at += length;
  }
  return result;
}

// The 64-byte usbmon header of a packet and the data behind it.
struct Usbmon {
  uint64_t id = 0;
  char type = 0;
  uint8_t transfer_type = 0;
  uint8_t endpoint = 0;
  uint8_t device = 0;
  uint16_t bus = 0;
  char setup_flag = 0;
  char data_flag = 0;
  int64_t seconds = 0;
  int32_t microseconds = 0;
  int32_t status = 0;
  uint32_t length = 0;
  uint32_t captured = 0;
  Bytes setup;
  int32_t interval = 0;
  int32_t start_frame = 0;
  uint32_t flags = 0;
  uint32_t descriptors = 0;
  Bytes data;
};

inline Usbmon usbmon(const Packet &packet) {
  Usbmon u;
  if (packet.data.size() < 64)
    return u;
  const uint8_t *p = packet.data.data();
  u.id = host_value(p, 8);
  u.type = static_cast<char>(p[8]);
  u.transfer_type = p[9];
  u.endpoint = p[10];
  u.device = p[11];
  u.bus = static_cast<uint16_t>(host_value(p + 12, 2));
  u.setup_flag = static_cast<char>(p[14]);
  u.data_flag = static_cast<char>(p[15]);
  u.seconds = static_cast<int64_t>(host_value(p + 16, 8));
  u.microseconds = static_cast<int32_t>(host_value(p + 24, 4));
  u.status = static_cast<int32_t>(host_value(p + 28, 4));
  u.length = static_cast<uint32_t>(host_value(p + 32, 4));
  u.captured = static_cast<uint32_t>(host_value(p + 36, 4));
  u.setup.assign(p + 40, p + 48);
  u.interval = static_cast<int32_t>(host_value(p + 48, 4));
  u.start_frame = static_cast<int32_t>(host_value(p + 52, 4));
  u.flags = static_cast<uint32_t>(host_value(p + 56, 4));
  u.descriptors = static_cast<uint32_t>(host_value(p + 60, 4));
  u.data.assign(p + 64, p + packet.data.size());
  return u;
}

} // namespace captures

#endif

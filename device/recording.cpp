// The recording of a session: a pcapng file with one interface of link
// type 220 (Linux usbmon, 64-byte memory-mapped header; capture_format.h
// holds the forms), so that what an owner records on any system reads in
// Wireshark like a capture taken with usbmon on Linux. Each transfer becomes a
// submission and a completion event, filled as the kernel fills them, and is
// written and flushed as it completes: a session that crashes or is killed
// leaves every transfer up to then in the file.
#include "recording.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "capture_format.h"
#include "handle.h"
#include "host.h"
#include "orvane.h"

namespace {

using namespace capture_format;

const uint32_t kSnapLength = 262144;
const size_t kOptionMax = 4096;
const int32_t kInterval = 1; // frames, as the board's endpoints ask

// Appends a value in the host's byte order, as both pcapng (whose byte
// order magic tells readers) and usbmon's header have it.
template <typename T> void put(std::string &out, T value) {
  out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Places a value at an offset of what `out` holds, in the host's order.
template <typename T> void put_at(std::string &out, size_t at, T value) {
  memcpy(&out[at], &value, sizeof value);
}

void pad(std::string &out) {
  while (out.size() % 4 != 0)
    out.push_back('\0');
}

void option(std::string &out, uint16_t code, const std::string &text) {
  if (text.empty())
    return;
  put<uint16_t>(out, code);
  put<uint16_t>(out, static_cast<uint16_t>(text.size()));
  out += text;
  pad(out);
}

// A block: type, total length, body, the total length again.
std::string block(uint32_t type, const std::string &body) {
  std::string out;
  const uint32_t length = static_cast<uint32_t>(12 + body.size());
  put(out, type);
  put(out, length);
  out += body;
  put(out, length);
  return out;
}

// Option texts are UTF-8: bytes that do not form it, and control
// characters, become '?'; the text is cut at kOptionMax bytes.
std::string option_text(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kOptionMax;) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x06 ? 2
                    : (lead >> 4) == 0x0E ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid || lead < 0x20 || lead == 0x7F) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

// A word of the command line as a POSIX shell would take it back.
std::string quoted(const char *word) {
  std::string text = word != nullptr ? word : "";
  if (!text.empty() &&
      text.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~!") == std::string::npos)
    return text;
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string section_header(const char *application, int argc,
                           const char *const *argv) {
  std::string system;
  std::string machine;
  host_system(&system, &machine);
  std::string command;
  for (int i = 0; i < argc; ++i)
    command += (i > 0 ? " " : "") + quoted(argv[i]);

  std::string body;
  put(body, kByteOrderMagic);
  put<uint16_t>(body, 1); // version 1.0
  put<uint16_t>(body, 0);
  put<int64_t>(body, -1); // section length not known in advance
  option(body, kOptionComment, option_text(command));
  option(body, kOptionHardware, option_text(machine));
  option(body, kOptionSystem, option_text(system));
  option(body, kOptionApplication,
         option_text(application != nullptr ? application : ""));
  put(body, kOptionEnd);
  put<uint16_t>(body, 0);
  return block(kSectionHeader, body);
}

std::string interface_description() {
  std::string body;
  put(body, static_cast<uint16_t>(kLinkUsbmon64));
  put<uint16_t>(body, 0);
  put(body, kSnapLength);
  return block(kInterfaceDescription, body); // microseconds: the default
}

struct Event {
  uint64_t urb;
  char type; // 'S' or 'C'
  unsigned char endpoint;
  int bus;
  int address;
  char data_flag;
  int64_t time_us;
  int32_t status;
  uint32_t length;
  const uint8_t *data;
  uint32_t captured;
};

void append_event(std::string &out, const Event &event) {
  const uint64_t stamp = static_cast<uint64_t>(event.time_us);
  std::string body(kPacketData + usbmon::kHeader64, '\0');
  put_at<uint32_t>(body, kPacketInterface, 0); // the one interface
  put_at(body, kPacketStampHigh, static_cast<uint32_t>(stamp >> 32));
  put_at(body, kPacketStampLow, static_cast<uint32_t>(stamp));
  put_at(body, kPacketCaptured,
         static_cast<uint32_t>(usbmon::kHeader64 + event.captured));
  put_at(body, kPacketOriginal,
         static_cast<uint32_t>(usbmon::kHeader64 + event.length));

  // The usbmon header; the setup packet (or isochronous counts), the start
  // frame and the isochronous descriptors are none and stay 0.
  const size_t h = kPacketData;
  put_at(body, h + usbmon::kId, event.urb);
  put_at(body, h + usbmon::kType, event.type);
  put_at(body, h + usbmon::kTransfer, kTransferInterrupt);
  put_at(body, h + usbmon::kEndpoint, event.endpoint);
  put_at(body, h + usbmon::kDevice, static_cast<uint8_t>(event.address));
  put_at(body, h + usbmon::kBus, static_cast<uint16_t>(event.bus));
  put_at(body, h + usbmon::kSetupFlag, '-');
  put_at(body, h + usbmon::kDataFlag, event.data_flag);
  put_at<int64_t>(body, h + usbmon::kSeconds, event.time_us / 1000000);
  put_at<int32_t>(body, h + usbmon::kMicroseconds,
                  static_cast<int32_t>(event.time_us % 1000000));
  put_at(body, h + usbmon::kStatus, event.status);
  put_at(body, h + usbmon::kLength, event.length);
  put_at(body, h + usbmon::kCaptured, event.captured);
  put_at(body, h + usbmon::kInterval, kInterval);
  put_at<uint32_t>(body, h + usbmon::kFlags,
                   (event.endpoint & 0x80) != 0 ? usbmon::kDirectionIn : 0);
  body.append(reinterpret_cast<const char *>(event.data), event.captured);
  pad(body);
  out += block(kEnhancedPacket, body);
}

// Writes and flushes; the first failure ends the recording, told once. A
// block written in part is cut off again, so that readers see a file that
// ends cleanly after the last whole transfer.
void emit(OrvaneHandle &board, const std::string &bytes) {
  recording::Recording &session = board.recording;
  if (fwrite(bytes.data(), 1, bytes.size(), session.file) == bytes.size() &&
      fflush(session.file) == 0) {
    session.written += bytes.size();
    return;
  }
  const int error = errno;
  session.write_failed = true;
  fclose(session.file);
  session.file = nullptr;
  std::error_code ignored;
  std::filesystem::resize_file(session.path, session.written, ignored);
  complain(board,
           "orvane_record: cannot write '%s': %s; the recording "
           "stops here\n",
           session.path.c_str(), strerror(error));
}

} // namespace

namespace recording {

bool active(const OrvaneHandle &board) {
  return board.recording.file != nullptr;
}

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch())
      .count();
}

void transfer(OrvaneHandle &board, unsigned char endpoint, const uint8_t *data,
              int length, int result, int transferred, int64_t submitted_us,
              int64_t completed_us) {
  if (board.recording.file == nullptr)
    return;
  int bus = 0;
  int address = 0;
  ops::usb_location(board, &bus, &address);
  const bool in = (endpoint & 0x80) != 0;
  const uint32_t asked = length > 0 ? static_cast<uint32_t>(length) : 0;
  uint32_t moved = transferred > 0 ? static_cast<uint32_t>(transferred) : 0;
  if (moved > asked)
    moved = asked;
  const uint64_t urb = ++board.recording.next_urb;

  std::string out;
  out.reserve(
      2 * (kBlockOverhead + kPacketData + usbmon::kHeader64 + REPORT_SIZE + 3));
  Event submission = {urb,           'S',
                      endpoint,      bus,
                      address,       in ? '<' : '\0',
                      submitted_us,  usbmon::kInProgress,
                      asked,         data,
                      in ? 0 : asked};
  append_event(out, submission);
  Event completion = {urb,           'C',
                      endpoint,      bus,
                      address,       in ? '\0' : '>',
                      completed_us,  result_status(result),
                      moved,         data,
                      in ? moved : 0};
  append_event(out, completion);
  emit(board, out);
}

} // namespace recording

int ops::record_start(OrvaneHandle &board, const char *path,
                      const char *application, int argc,
                      const char *const *argv) {
  recording::Recording &session = board.recording;
  if (session.file != nullptr) {
    errno = EBUSY;
    return -1;
  }
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  FILE *opened = fopen(path, "wb");
  if (opened == nullptr)
    return -1;
  session.file = opened;
  session.path = path;
  session.write_failed = false;
  session.next_urb = 0;
  session.written = 0;
  const std::string head =
      section_header(application, argc, argv) + interface_description();
  if (fwrite(head.data(), 1, head.size(), session.file) != head.size() ||
      fflush(session.file) != 0) {
    const int error = errno;
    fclose(session.file);
    session.file = nullptr;
    errno = error;
    return -1;
  }
  session.written = head.size();
  return 0;
}

int ops::record_stop(OrvaneHandle &board) {
  recording::Recording &session = board.recording;
  const bool was_active = session.file != nullptr;
  bool failed = session.write_failed;
  if (session.file != nullptr && fclose(session.file) != 0)
    failed = true;
  session.file = nullptr;
  session.write_failed = false;
  return was_active && !failed ? 0 : -1;
}

extern "C" {

int orvane_record_start(const char *path, const char *application, int argc,
                        const char *const *argv) {
  return ops::record_start(default_board(), path, application, argc, argv);
}

int orvane_record_stop(void) { return ops::record_stop(default_board()); }

} // extern "C"

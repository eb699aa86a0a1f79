/*
 * Loads a recorded USB session and plays it back one transfer at a time in place of a live board.
 * load_replay() reads the capture once into a list of transfers, and the constructor works out a
 * delay for each recorded read. After that request() and reply() both advance the same cursor,
 * next_, which moves only when a call fits the recording at that point. The first misfit, or a
 * call past the end, sets diverged_, and from then on both answer with kErrorNoDevice. report()
 * turns the final cursor and that flag into the closing message, or into an empty string if the
 * whole recording was used.
 */
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <utility>

namespace emu {

namespace {

// Beyond any session with the board: a whole flash written and read back
// is some hundreds of MiB of capture.
constexpr std::streamoff kMaxCaptureFile = std::streamoff(2) << 30;

std::string hex_bytes(const uint8_t *data, std::size_t length) {
  // Each piece holds at most a space, two digits and the terminator, hence four bytes; 0a and ff
  // give "0a ff".
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%s%02x", i == 0 ? "" : " ", data[i]);
    text += byte;
  }
  return text;
}

// Worded to follow "a read that" in expected_text(), which calls this only for results other than
// kOk.
std::string result_text(int result) {
  switch (result) {
  case kErrorTimeout:
    return "timed out";
  case kErrorNoDevice:
    return "failed: no device";
  case kErrorPipe:
    return "failed: stall";
  case kErrorOverflow:
    return "failed: overflow";
  case kErrorIo:
    return "failed: I/O error";
  default:
    return "failed with libusb code " + std::to_string(result);
  }
}

// What the recording holds at one transfer, as a line.
std::string expected_text(const RecordedTransfer &transfer) {
  std::string text;
  if (!transfer.in) {
    text = "OUT " + std::to_string(transfer.request.size()) + " bytes: " +
           hex_bytes(transfer.request.data(), transfer.request.size());
    if (transfer.result != kOk)
      text += " (" + result_text(transfer.result) + ")";
    return text;
  }
  if (transfer.result != kOk)
    return "IN, a read that " + result_text(transfer.result);
  return "IN, a read answered with " + std::to_string(transfer.reply.size()) +
         " bytes: " + hex_bytes(transfer.reply.data(), transfer.reply.size());
}

std::string sent_text(const uint8_t *data, int length) {
  const std::size_t count = length > 0 ? static_cast<std::size_t>(length) : 0;
  return "OUT " + std::to_string(count) + " bytes: " + hex_bytes(data, count);
}

std::string read_text(int length) {
  return "IN, a read of up to " + std::to_string(std::max(length, 0)) +
         " bytes";
}

} // namespace

bool read_board_transfers(const std::string &path, uint16_t vid, uint16_t pid,
                          int bus, int device,
                          std::vector<RecordedTransfer> *transfers,
                          RecordedDevice *chosen, std::string *error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot read the capture " + path;
    return false;
  }
  // The stream was opened at its end, so this position is the file's size, or -1 on failure. It is
  // checked before the buffer is allocated, so that an oversized file costs no memory.
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxCaptureFile) {
    *error = path + ": too large to be a capture of the board";
    return false;
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), size)) {
    *error = "cannot read the capture " + path;
    return false;
  }
  std::string reason;
  if (!recorded_transfers(bytes.data(), bytes.size(), vid, pid, bus, device,
                          transfers, chosen, &reason)) {
    *error = path + ": " + reason;
    return false;
  }
  return true;
}

std::shared_ptr<Replay> Replay::load(const std::string &path, uint16_t vid,
                                     uint16_t pid, int bus, int device,
                                     bool timing, std::string *error) {
  std::vector<RecordedTransfer> transfers;
  RecordedDevice chosen;
  if (!read_board_transfers(path, vid, pid, bus, device, &transfers, &chosen,
                            error))
    return nullptr;
  return std::make_shared<Replay>(std::move(transfers), chosen, timing, path);
}

bool load_replay(Config &config, uint16_t vid, uint16_t pid,
                 std::string *error) {
  // A config that already holds a replay is left alone, so a second call does not read the file
  // again.
  if (config.replay_path.empty() || config.replay != nullptr)
    return true;
  config.replay =
      Replay::load(config.replay_path, vid, pid, config.replay_bus,
                   config.replay_device, config.replay_timing, error);
  return config.replay != nullptr;
}

// delays_ms_ takes its length from transfers_, as the parameter is already moved from; transfers_
// must therefore be declared first in the class. Without timing all delays stay 0.
Replay::Replay(std::vector<RecordedTransfer> transfers, RecordedDevice device,
               bool timing, std::string name)
    : transfers_(std::move(transfers)), delays_ms_(transfers_.size(), 0),
      device_(device), name_(std::move(name)) {
  if (!timing)
    return;
  // A reply comes as long after the last request as it came then.
  int64_t request_us = -1;
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    const RecordedTransfer &transfer = transfers_[i];
    if (!transfer.in) {
      request_us = transfer.submitted_us;
      continue;
    }
    // A read recorded before any request is timed from its own submission. The gap is rounded to
    // the nearest millisecond: 2600 us gives (2600 + 500) / 1000 = 3, and 400 us gives 0.
    const int64_t since = request_us >= 0 ? request_us : transfer.submitted_us;
    // The reader's times lie between 0 and 2^62: no difference overflows.
    const int64_t gap =
        transfer.completed_us > since ? transfer.completed_us - since : 0;
    // Clocks that jumped back give no gap; one beyond a minute is no reply
    // the board takes that long for.
    delays_ms_[i] = static_cast<uint32_t>(
        std::clamp<int64_t>((gap + 500) / 1000, 0, 60000));
  }
}

std::string Replay::heading() const {
  return "replay of " + name_ + " (bus " + std::to_string(device_.bus) +
         " device " + std::to_string(device_.device) + ", " +
         std::to_string(transfers_.size()) + " transfers)";
}

void Replay::diverge(const std::string &text) {
  diverged_ = true;
  divergence_ = text;
}

// Hands out the current transfer without moving next_; the caller advances once it has accepted
// it. The text comes as a callable so that the hex dump is built only when there is something to
// report.
const RecordedTransfer *Replay::next(const std::function<std::string()> &got) {
  if (diverged_)
    return nullptr;
  if (next_ < transfers_.size())
    return &transfers_[next_];
  diverge("transfer " + std::to_string(next_ + 1) +
          " goes past the end of the capture\n  got:      " + got());
  return nullptr;
}

// Numbers the transfer from next_, counting from 1, so it must be called before next_ advances.
std::string Replay::difference(const RecordedTransfer &recorded,
                               const std::string &got) const {
  return "transfer " + std::to_string(next_ + 1) +
         " differs from the capture (frame " + std::to_string(recorded.frame) +
         ")\n  expected: " + expected_text(recorded) + "\n  got:      " + got;
}

Transfer Replay::request(const uint8_t *data, int length) {
  Transfer result;
  // Set first, so that each early return below looks like an unplugged board.
  result.status = kErrorNoDevice;
  auto got = [&] { return sent_text(data, length); };
  const RecordedTransfer *recorded = next(got);
  if (recorded == nullptr)
    return result;
  const std::size_t count = length > 0 ? static_cast<std::size_t>(length) : 0;
  // The sizes are compared before the bytes, which keeps std::equal from reading past the end of
  // data.
  const bool same =
      !recorded->in && recorded->request.size() == count &&
      std::equal(recorded->request.begin(), recorded->request.end(), data);
  if (!same) {
    std::string text = difference(*recorded, got());
    if (!recorded->in) {
      // Counted from 0. If one side is the start of the other, this is the shorter length: 01 02
      // sent against 01 02 03 recorded gives 2.
      std::size_t at = 0;
      while (at < count && at < recorded->request.size() &&
             recorded->request[at] == data[at])
        ++at;
      text += "\n  first difference at byte " + std::to_string(at);
    }
    diverge(text);
    return result;
  }
  ++next_;
  result.status = recorded->result;
  result.transferred = static_cast<int>(recorded->moved);
  return result;
}

Transfer Replay::reply(uint8_t *buffer, int length) {
  Transfer result;
  result.status = kErrorNoDevice;
  auto got = [length] { return read_text(length); };
  const RecordedTransfer *next_one = next(got);
  if (next_one == nullptr)
    return result;
  const RecordedTransfer &recorded = *next_one;
  if (!recorded.in) {
    diverge(difference(recorded, got()));
    return result;
  }
  // Must be read before next_ moves on to the following transfer.
  const uint32_t delay = delays_ms_[next_];
  ++next_;
  result.status = recorded.result;
  // A recorded time-out uses up its transfer too, but leaves the buffer untouched and the delay
  // unset.
  if (recorded.result == kErrorTimeout) {
    result.no_reply = true;
    return result;
  }
  const std::size_t room = length > 0 ? static_cast<std::size_t>(length) : 0;
  // The copy is bounded by the caller's buffer as well as by the recorded reply; a length of zero
  // or less copies nothing.
  const std::size_t moved = std::min(room, recorded.reply.size());
  std::copy_n(recorded.reply.begin(), moved, buffer);
  result.transferred = static_cast<int>(moved);
  // Delays are capped at 60000 ms, so the product, at most 60,000,000, fits 32 bits.
  result.delay_us = delay * 1000;
  return result;
}

// Looks ahead without moving next_, so the reply() that follows still takes this transfer and
// gives the same delay.
uint32_t Replay::next_reply_delay_us() const {
  if (!reply_next() || transfers_[next_].result == kErrorTimeout)
    return 0;
  return delays_ms_[next_] * 1000;
}

std::string Replay::report() const {
  // Tested first, because a divergence usually leaves next_ short of the end as well.
  if (diverged_)
    return heading() + ": " + divergence_ +
           "\nthe board acted as unplugged from then on";
  // next_ is both the count of transfers done and the index of the one awaited: at 3, the program
  // stopped after transfer 3 and transfers_[3], the fourth, is shown as expected.
  if (next_ < transfers_.size())
    return heading() + ": the program stopped after transfer " +
           std::to_string(next_) + "; the capture goes on (frame " +
           std::to_string(transfers_[next_].frame) +
           ")\n  expected: " + expected_text(transfers_[next_]);
  return "";
}

} // namespace emu

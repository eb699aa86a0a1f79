// A recorded session standing in for the board model: every request the
// program sends must equal the recorded one byte for byte, and each reply,
// or failure, is given as recorded. At the first request that differs, or
// one past the end of the capture, the replay tells what it expected and
// what it got, and the board acts as unplugged from then on.
#ifndef ORVANE_EMU_REPLAY_H
#define ORVANE_EMU_REPLAY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "capture.h"

namespace emu {

// The longest transfer the board's endpoints carry.
constexpr uint32_t kMaxCapturedTransfer = kMaxPacket;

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

// Reads a capture file and takes the board's transfers out of it, as
// recorded_transfers does; false with a message naming the file.
bool read_board_transfers(const std::string &path, uint16_t vid, uint16_t pid,
                          int bus, int device,
                          std::vector<RecordedTransfer> *transfers,
                          RecordedDevice *chosen, std::string *error);

class Replay : public StandIn {
public:
  // Reads a capture file and takes the board's transfers out of it (see
  // recorded_transfers). Null with a message in `error` when it cannot.
  static std::shared_ptr<Replay> load(const std::string &path, uint16_t vid,
                                      uint16_t pid, int bus, int device,
                                      bool timing, std::string *error);

  // `timing`: each reply comes as long after its request as it came in the
  // recording; otherwise at once.
  Replay(std::vector<RecordedTransfer> transfers, RecordedDevice device,
         bool timing, std::string name);

  Transfer request(const uint8_t *data, int length) override;
  Transfer reply(uint8_t *buffer, int length) override;

  // The program went another way than the recording.
  bool diverged() const override { return diverged_; }
  bool reply_next() const override {
    return !diverged_ && next_ < transfers_.size() && transfers_[next_].in;
  }
  // Empty when every transfer went as recorded and the program used the
  // whole capture; otherwise what differed, in lines.
  std::string report() const override;
  // A recorded reply's time after its request (with `timing`); a recorded
  // time-out is the program's to wait out, and comes at once.
  uint32_t next_reply_delay_us() const override;
  std::size_t used() const { return next_; }
  std::size_t size() const { return transfers_.size(); }
  const RecordedDevice &device() const { return device_; }

private:
  // The recorded transfer that comes next; null after a difference, and
  // past the end of the capture, which is one (`got` says what came).
  const RecordedTransfer *next(const std::function<std::string()> &got);
  std::string difference(const RecordedTransfer &recorded,
                         const std::string &got) const;
  void diverge(const std::string &text);
  std::string heading() const;

  std::vector<RecordedTransfer> transfers_;
  std::vector<uint32_t> delays_ms_;
  RecordedDevice device_;
  std::string name_;
  std::size_t next_ = 0;
  bool diverged_ = false;
  std::string divergence_;
};

// Reads the capture of config.replay_path into config.replay, unless there
// is none to read or it is read already. False with a message in `error`
// for a capture that cannot stand in for the board.
bool load_replay(Config &config, uint16_t vid, uint16_t pid,
                 std::string *error);

} // namespace emu

#endif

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

class Replay {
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

  Transfer request(const uint8_t *data, int length);
  Transfer reply(uint8_t *buffer, int length);

  // The program went another way than the recording.
  bool diverged() const { return diverged_; }
  // Empty when every transfer went as recorded and the program used the
  // whole capture; otherwise what differed, in lines.
  std::string report() const;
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

} // namespace emu

#endif

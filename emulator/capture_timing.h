// A real board's reply times as a capture shows them (--timing-from): for
// each opcode, the time from each request's completion to the completion
// of the reply that answered it, so that the emulated board can answer at
// that board's pace and benchmarks can project operations at it.
#ifndef ORVANE_EMU_CAPTURE_TIMING_H
#define ORVANE_EMU_CAPTURE_TIMING_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "replay.h"

namespace emu {

// Times in microseconds per opcode, in the capture's order: from each
// request's completion to the completion of the reply that answered it. A
// request counts when it went out whole and the next IN transfer that
// succeeded echoes its opcode; IN transfers that timed out on the way (a
// long erase polled) count into its time.
std::map<int, std::vector<uint32_t>>
reply_times(const std::vector<RecordedTransfer> &transfers);

// How long each request held the link, as the program paced it: from the
// start of its round trip (its submission, or that of the IN transfer that
// answered it when that was submitted ahead) to the start of the next
// one, so that the host's own time between them counts. Per answered
// opcode, and for the requests without a reply; the capture's last
// request, which nothing follows, is left out.
struct LinkSpans {
  std::map<int, std::vector<uint32_t>> answered;
  std::vector<uint32_t> unanswered;
};
LinkSpans link_spans(const std::vector<RecordedTransfer> &transfers);

struct TimeSpread {
  std::size_t count = 0;
  uint32_t median_us = 0;
  uint32_t low_us = 0;  // the 10th percentile
  uint32_t high_us = 0; // the 90th percentile
};
TimeSpread spread(std::vector<uint32_t> times);

// One line per opcode: its count, median and spread.
std::string timing_summary(const std::map<int, std::vector<uint32_t>> &times);

// Reads config.timing_path into config.reply_times_us, unless there is
// none to read or it is read already; the capture's Orvane is chosen as
// for a replay (replay_bus, replay_device). False with a message for a
// capture that cannot be read or has no answered request.
bool load_timing(Config &config, uint16_t vid, uint16_t pid,
                 std::string *error);

} // namespace emu

#endif

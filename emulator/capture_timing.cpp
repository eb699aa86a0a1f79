#include "capture_timing.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace emu {

namespace {

// A request of the capture whole enough to count: its opcode, else -1.
int whole_request(const RecordedTransfer &transfer) {
  const bool whole = transfer.result == kOk &&
                     transfer.request.size() == std::size_t(kReportSize) &&
                     transfer.moved == transfer.request.size();
  return whole ? transfer.request[0] : -1;
}

bool answers(const RecordedTransfer &transfer, int opcode) {
  return transfer.result == kOk && !transfer.reply.empty() &&
         transfer.reply[0] == opcode;
}

// Clocks that jumped back give no time; none beyond a minute is a reply
// (the replay's bound too).
uint32_t span_us(int64_t from, int64_t to) {
  return static_cast<uint32_t>(
      std::min<int64_t>(to > from ? to - from : 0, 60000000));
}

} // namespace

std::map<int, std::vector<uint32_t>>
reply_times(const std::vector<RecordedTransfer> &transfers) {
  std::map<int, std::vector<uint32_t>> times;
  int opcode = -1;
  int64_t request_us = 0;
  for (const RecordedTransfer &transfer : transfers) {
    if (!transfer.in) {
      const int whole = whole_request(transfer);
      opcode = whole >= 0 && opcode_replies(whole) ? whole : -1;
      request_us = transfer.completed_us;
      continue;
    }
    if (opcode < 0 || transfer.result != kOk || transfer.reply.empty())
      continue;
    if (answers(transfer, opcode))
      times[opcode].push_back(span_us(request_us, transfer.completed_us));
    opcode = -1;
  }
  return times;
}

LinkSpans link_spans(const std::vector<RecordedTransfer> &transfers) {
  struct Trip {
    int opcode;
    int64_t start_us;
    bool answered;
  };
  std::vector<Trip> trips;
  std::size_t awaiting = SIZE_MAX;
  for (const RecordedTransfer &transfer : transfers) {
    if (!transfer.in) {
      const int opcode = whole_request(transfer);
      trips.push_back({opcode, transfer.submitted_us, false});
      awaiting =
          opcode >= 0 && opcode_replies(opcode) ? trips.size() - 1 : SIZE_MAX;
      continue;
    }
    if (awaiting == SIZE_MAX || transfer.result != kOk)
      continue;
    Trip &trip = trips[awaiting];
    if (answers(transfer, trip.opcode)) {
      trip.answered = true;
      trip.start_us = std::min(trip.start_us, transfer.submitted_us);
    }
    awaiting = SIZE_MAX;
  }
  LinkSpans spans;
  for (std::size_t i = 0; i + 1 < trips.size(); ++i) {
    const uint32_t span = span_us(trips[i].start_us, trips[i + 1].start_us);
    if (trips[i].answered)
      spans.answered[trips[i].opcode].push_back(span);
    else if (trips[i].opcode >= 0 && !opcode_replies(trips[i].opcode))
      spans.unanswered.push_back(span);
  }
  return spans;
}

TimeSpread spread(std::vector<uint32_t> times) {
  TimeSpread result;
  result.count = times.size();
  if (times.empty())
    return result;
  std::sort(times.begin(), times.end());
  auto at = [&](std::size_t percent) {
    return times[(times.size() - 1) * percent / 100];
  };
  result.median_us = at(50);
  result.low_us = at(10);
  result.high_us = at(90);
  return result;
}

std::string timing_summary(const std::map<int, std::vector<uint32_t>> &times) {
  std::string text;
  for (const auto &entry : times) {
    const TimeSpread s = spread(entry.second);
    char line[160];
    std::snprintf(line, sizeof line,
                  "opcode 0x%02x: %zu replies, median %.3f ms, 10th to 90th "
                  "percentile %.3f to %.3f ms\n",
                  entry.first, s.count, s.median_us / 1000.0, s.low_us / 1000.0,
                  s.high_us / 1000.0);
    text += line;
  }
  return text;
}

bool load_timing(Config &config, uint16_t vid, uint16_t pid,
                 std::string *error) {
  if (config.timing_path.empty() || !config.reply_times_us.empty())
    return true;
  std::vector<RecordedTransfer> transfers;
  RecordedDevice chosen;
  if (!read_board_transfers(config.timing_path, vid, pid, config.replay_bus,
                            config.replay_device, &transfers, &chosen, error))
    return false;
  config.reply_times_us = reply_times(transfers);
  if (config.reply_times_us.empty()) {
    *error = config.timing_path + ": no request answered in the capture";
    return false;
  }
  return true;
}

} // namespace emu

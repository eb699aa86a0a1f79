#include "capture_timing.h"

#include <algorithm>
#include <cstdio>

namespace emu {

std::map<int, std::vector<uint32_t>>
reply_times(const std::vector<RecordedTransfer> &transfers, bool round_trip) {
  std::map<int, std::vector<uint32_t>> times;
  int opcode = -1;
  int64_t request_us = 0;
  for (const RecordedTransfer &transfer : transfers) {
    if (!transfer.in) {
      const bool whole = transfer.result == kOk &&
                         transfer.request.size() == std::size_t(kReportSize) &&
                         transfer.moved == transfer.request.size();
      opcode = whole && opcode_replies(transfer.request[0])
                   ? transfer.request[0]
                   : -1;
      request_us =
          round_trip ? transfer.submitted_us : transfer.completed_us;
      continue;
    }
    if (opcode < 0 || transfer.result != kOk || transfer.reply.empty())
      continue;
    if (transfer.reply[0] == opcode) {
      // Clocks that jumped back give no time; none beyond a minute is a
      // reply (the replay's bound too).
      const int64_t gap = transfer.completed_us > request_us
                              ? transfer.completed_us - request_us
                              : 0;
      times[opcode].push_back(
          static_cast<uint32_t>(std::min<int64_t>(gap, 60000000)));
    }
    opcode = -1;
  }
  return times;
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

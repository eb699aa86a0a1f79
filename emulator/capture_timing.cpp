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

namespace {

// Each request of a capture with the reply transfers that belong to it:
// those that ended after it was submitted and before the next request was. A
// reply transfer posted ahead of its request is submitted before it, and the
// capture, in the order of its submissions, holds it first.
struct Trip {
  std::size_t request;           // its index among the transfers
  int opcode;                    // whole_request's
  int64_t start_us;              // its submission, or a reply transfer's
  std::size_t answer = SIZE_MAX; // the reply transfer that answered it
  bool decided = false;          // a reply came, its own or a stale one
};

std::vector<Trip> trips_of(const std::vector<RecordedTransfer> &transfers) {
  std::vector<Trip> trips;
  for (std::size_t i = 0; i < transfers.size(); ++i)
    if (!transfers[i].in)
      trips.push_back(
          {i, whole_request(transfers[i]), transfers[i].submitted_us});
  // The reply transfers in the order they completed.
  std::vector<std::size_t> replies;
  for (std::size_t i = 0; i < transfers.size(); ++i)
    if (transfers[i].in)
      replies.push_back(i);
  std::stable_sort(
      replies.begin(), replies.end(), [&](std::size_t a, std::size_t b) {
        return transfers[a].completed_us < transfers[b].completed_us;
      });
  for (std::size_t index : replies) {
    const RecordedTransfer &reply = transfers[index];
    // The last request submitted before the reply transfer ended (one
    // submitted in the same microsecond came after it, as the program's
    // next step).
    auto after =
        std::lower_bound(trips.begin(), trips.end(), reply.completed_us,
                         [&](const Trip &trip, int64_t at) {
                           return transfers[trip.request].submitted_us < at;
                         });
    if (after == trips.begin())
      continue;
    Trip &trip = *std::prev(after);
    trip.start_us = std::min(trip.start_us, reply.submitted_us);
    // The first reply that came decides: its own, or a stale one.
    if (trip.decided || reply.result != kOk || reply.reply.empty())
      continue;
    trip.decided = true;
    if (trip.opcode >= 0 && opcode_replies(trip.opcode) &&
        answers(reply, trip.opcode))
      trip.answer = index;
  }
  return trips;
}

} // namespace

std::map<int, std::vector<uint32_t>>
reply_times(const std::vector<RecordedTransfer> &transfers) {
  std::map<int, std::vector<uint32_t>> times;
  for (const Trip &trip : trips_of(transfers))
    if (trip.answer != SIZE_MAX)
      times[trip.opcode].push_back(
          span_us(transfers[trip.request].completed_us,
                  transfers[trip.answer].completed_us));
  return times;
}

LinkSpans link_spans(const std::vector<RecordedTransfer> &transfers) {
  const std::vector<Trip> trips = trips_of(transfers);
  LinkSpans spans;
  for (std::size_t i = 0; i + 1 < trips.size(); ++i) {
    const uint32_t span = span_us(trips[i].start_us, trips[i + 1].start_us);
    if (trips[i].answer != SIZE_MAX)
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

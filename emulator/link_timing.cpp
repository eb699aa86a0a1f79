/*
 * Works out in whole microseconds when a transfer is served and when the program learns of it, and
 * parses the option texts for such times. The timing functions keep no state: the caller holds
 * each endpoint's schedule and the last report. It asks serve_time for a moment, records it with
 * mark_served once the transfer is served, and passes it to report_time.
 */
#include "link_timing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace emu {

uint64_t first_frame(uint64_t submitted_us, uint64_t reported_us) {
  if (reported_us != kNoReport && reported_us % kFrameUs == 0 &&
      submitted_us >= reported_us && submitted_us < reported_us + kFrameUs)
    return reported_us / kFrameUs;
  // Rounds up: 3000 stays in frame 3, 3001 goes to frame 4.
  return (submitted_us + kFrameUs - 1) / kFrameUs;
}

uint64_t serve_time(const LinkTiming &timing, bool in,
                    const EndpointSchedule &endpoint, uint64_t submitted_us,
                    uint64_t reported_us, uint64_t ready_us) {
  if (!timing.frames)
    return submitted_us > ready_us ? submitted_us : ready_us;
  const uint64_t turn = in ? timing.in_turn_us : timing.out_turn_us;
  uint64_t frame = first_frame(submitted_us, reported_us);
  // The flag is needed because frame 0 is a real frame.
  if (endpoint.served && frame <= endpoint.frame)
    frame = endpoint.frame + 1;
  // The first turn at which the data is there.
  if (frame * kFrameUs + turn < ready_us)
    frame = (ready_us - turn + kFrameUs - 1) / kFrameUs;
  // With turn 200 and data ready at 3250, frame 3 moves to 4, giving 4200.
  return frame * kFrameUs + turn;
}

void mark_served(EndpointSchedule &endpoint, uint64_t served_us) {
  endpoint.served = true;
  endpoint.frame = served_us / kFrameUs;
}

uint64_t report_time(const LinkTiming &timing, uint64_t served_us) {
  if (!timing.frames)
    return served_us;
  return (served_us / kFrameUs + 1) * kFrameUs;
}

namespace {

bool parse_micros(const std::string &text, uint32_t *value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // strtoul sets errno on overflow but never clears it.
  errno = 0;
  const unsigned long parsed = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed >= kFrameUs)
    return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

} // namespace

bool parse_frame_offsets(const char *text, LinkTiming *timing) {
  const std::string all(text);
  const std::size_t comma = all.find(',');
  if (comma == std::string::npos)
    return false;
  uint32_t out = 0;
  uint32_t in = 0;
  // A second comma lands in the second part and fails its digit check.
  if (!parse_micros(all.substr(0, comma), &out) ||
      !parse_micros(all.substr(comma + 1), &in))
    return false;
  timing->out_turn_us = out;
  timing->in_turn_us = in;
  return true;
}

bool parse_ms_with_fraction(const char *text, uint32_t max_ms,
                            uint32_t *micros) {
  const std::string all(text);
  const std::size_t point = all.find('.');
  const std::string whole = all.substr(0, point);
  std::string fraction =
      point == std::string::npos ? std::string() : all.substr(point + 1);
  if (whole.empty() || whole.size() > 9 ||
      whole.find_first_not_of("0123456789") != std::string::npos ||
      (point != std::string::npos && fraction.empty()) || fraction.size() > 3 ||
      fraction.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long ms = std::strtoul(whole.c_str(), nullptr, 10);
  // Pads on the right, so "1.25" gives 250 and 1250 microseconds in all.
  fraction.resize(3, '0');
  const unsigned long part = std::strtoul(fraction.c_str(), nullptr, 10);
  // With a maximum of 2, "2.0" passes and "2.001" does not.
  if (ms > max_ms || (ms == max_ms && part != 0))
    return false;
  *micros = static_cast<uint32_t>(ms * 1000 + part);
  return true;
}

} // namespace emu

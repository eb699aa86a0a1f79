// The frame model under orvane-emu, in real time through the system's
// libusb: a plain round trip takes two frames; one with the reply transfer
// submitted ahead takes one where the board's reply is ready before the IN
// endpoint's turn in the request's frame, else two. orvane-emu counts the
// frames each reply took from its request's frame (--stats), which is the
// model's own account whatever the program and umockdev take to react; the
// probe's clock, which holds those too, can only show a round trip at
// least that long. The exact schedule is proven in-process
// (link_timing_test).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_bytes.h"

namespace {

const int kTrips = 100;

struct Probe {
  long round_trip_us = 0;
  unsigned long long replies = 0;
  unsigned long long frames = 0;
};

Probe probe(const char *form, const char *delay_ms) {
  std::vector<std::string> args = {
      "--stats",       "--frames", "--reply-delay",       delay_ms, "--",
      LINK_PROBE_PATH, form,       std::to_string(kTrips)};
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
  EXPECT_EQ(result.status, 0) << result.err;
  Probe seen;
  std::istringstream out(result.out);
  std::string key;
  out >> key >> seen.round_trip_us;
  EXPECT_EQ(key, "round_trip_us") << result.out;
  std::smatch match;
  static const std::regex line(
      "frame model: ([0-9]+) replies in ([0-9]+) frames");
  EXPECT_TRUE(std::regex_search(result.err, match, line)) << result.err;
  if (!match.empty()) {
    seen.replies = std::stoull(match[1]);
    seen.frames = std::stoull(match[2]);
  }
  return seen;
}

TEST(FrameModelEndToEnd, PostedReplyTakesOneFrameWhenReadyInTime) {
  const struct {
    const char *form;
    const char *delay_ms;
    unsigned long long frames; // per round trip
    bool exact; // a plain reply waits on the program's own reaction
  } rows[] = {
      {"plain", "0.1", 2, false},
      {"posted", "0.1", 1, true},
      {"posted", "0.9", 2, true}, // ready after the IN endpoint's turn
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.form) + ", reply after " + row.delay_ms +
                 " ms");
    const Probe seen = probe(row.form, row.delay_ms);
    ASSERT_EQ(seen.replies, static_cast<unsigned long long>(kTrips));
    if (row.exact)
      EXPECT_EQ(seen.frames, row.frames * kTrips);
    else
      EXPECT_GE(seen.frames, row.frames * kTrips);
    // The probe's clock starts inside a frame: one frame's grace a run.
    EXPECT_GE(seen.round_trip_us,
              static_cast<long>(row.frames * 1000 - 1000 / kTrips));
  }
}

} // namespace

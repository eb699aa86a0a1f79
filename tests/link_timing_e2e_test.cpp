// The frame model under orvane-emu, in real time through the system's
// libusb: a plain round trip takes two frames; one with the reply transfer
// submitted ahead takes one where the board's reply is ready before the IN
// endpoint's turn in the request's frame, else two. The model never
// reports a completion before its frame ends, so the lower bounds are
// exact; what the program and umockdev add can only lengthen a round trip.
// The exact counts of frames are proven in-process (link_timing_test).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_bytes.h"

namespace {

const int kTrips = 100;

// Microseconds a round trip takes at the least, over kTrips of them.
long at_least(int frames) { return frames * 1000L - 1000L / kTrips; }

std::map<std::string, long> probe(const std::vector<std::string> &board) {
  std::vector<std::string> args = board;
  args.push_back("--");
  args.push_back(LINK_PROBE_PATH);
  args.push_back(std::to_string(kTrips));
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::map<std::string, long> fields;
  std::istringstream lines(result.out);
  for (std::string key; lines >> key;)
    lines >> fields[key];
  return fields;
}

TEST(FrameModelEndToEnd, PostedReplyTakesOneFrameWhenReadyInTime) {
  auto ready = probe({"--frames", "--reply-delay", "0.1"});
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_GE(ready["plain_us"], at_least(2));
  EXPECT_GE(ready["posted_us"], at_least(1));
  // A reaction of the program slower than a frame (the sanitizers', a
  // loaded machine's) costs a frame in either form, and the plain form
  // reacts twice a round trip: posted stays well below it, if not at half.
  EXPECT_LT(ready["posted_us"] * 10, ready["plain_us"] * 9)
      << "plain " << ready["plain_us"] << " us, posted " << ready["posted_us"]
      << " us";
  // Ready only after the IN endpoint's turn: two frames either way.
  auto late = probe({"--frames", "--reply-delay", "0.9"});
  EXPECT_GE(late["plain_us"], at_least(2));
  EXPECT_GE(late["posted_us"], at_least(2));
}

} // namespace

// link-bench --timing-from on a capture of the posted link form with
// requests that get no reply, built from the formats' published layouts
// (capture_forms.h): every answered request of the capture holds the link
// 2 ms from its reply transfer's submission, ahead of it, to the next
// round trip's start, every request without a reply 0.5 ms; each operation
// is projected at exactly that pace, from the round trips and requests it
// counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "capture_forms.h"
#include "run_process.h"
#include "test_bytes.h"

namespace {

const int64_t kAnsweredUs = 2000;
const int64_t kUnansweredUs = 500;

std::vector<captures::Transfer> posted_session() {
  std::vector<captures::Transfer> session;
  int64_t now = 1700000000000000;
  auto transfer = [&](uint8_t endpoint, uint8_t opcode, int64_t at,
                      int64_t done) {
    captures::Transfer t;
    t.endpoint = endpoint;
    t.data = captures::Bytes(34, 0);
    t.data[0] = opcode;
    t.submitted_us = now + at;
    t.completed_us = now + done;
    session.push_back(t);
  };
  const uint8_t answered[] = {0x01, 0x02, 0x03, 0x04, 0x06, 0x08,
                              0x90, 0x92, 0x93, 0x9F, 0xF0};
  const uint8_t unanswered[] = {0x00, 0x07, 0xB0, 0xB1};
  for (int round = 0; round < 3; ++round) {
    for (uint8_t opcode : answered) {
      transfer(0x81, opcode, 0, 1500); // posted ahead of its request
      transfer(0x02, opcode, 10, 1000);
      now += kAnsweredUs;
    }
    for (uint8_t opcode : unanswered) {
      transfer(0x02, opcode, 0, 300);
      now += kUnansweredUs;
    }
  }
  // The last round trip, which nothing follows, counts for nothing.
  transfer(0x81, 0xF0, 0, 900000);
  transfer(0x02, 0xF0, 10, 1000);
  return session;
}

TEST(LinkBench, ProjectsFromAPostedCaptureWithRequestsWithoutReply) {
  TempDir dir;
  const captures::Bytes file = captures::write_capture(
      {captures::Container::Pcapng, 220, false}, posted_session(), true);
  dir.write("posted.pcapng", std::string(file.begin(), file.end()));
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  options.timeout_s = 300;
  const ProcessResult result = run_process(
      LINK_BENCH_PATH,
      {"--projection-only", "--timing-from", dir.path() + "/posted.pcapng"},
      options);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char *opcode : {"0x01", "0x03", "0x9f", "0xf0"})
    EXPECT_NE(result.out.find(std::string("opcode ") + opcode +
                              ": 3 replies, median 2.000 ms"),
              std::string::npos)
        << opcode << "\n"
        << result.out;
  static const std::regex projected(
      "  (slot read|slot write --verify|whole-flash backup) +([0-9.]+) s "
      "\\(([0-9]+) round trips, ([0-9]+) requests without a reply\\)(.*)");
  int operations = 0;
  for (std::sregex_iterator it(result.out.begin(), result.out.end(), projected),
       end;
       it != end; ++it, ++operations) {
    const std::smatch &line = *it;
    SCOPED_TRACE(line.str());
    const long long trips = std::stoll(line[3]);
    const long long requests = std::stoll(line[4]);
    EXPECT_GT(trips, 30000);
    EXPECT_GT(requests, 0);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.3f",
                  (trips * kAnsweredUs + requests * kUnansweredUs) / 1e6);
    EXPECT_EQ(line[2].str(), expected);
    EXPECT_EQ(line[5].str(), "") << "an opcode was missing from the capture";
  }
  EXPECT_EQ(operations, 3) << result.out;
}

} // namespace

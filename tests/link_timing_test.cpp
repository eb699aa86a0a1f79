// The frame model of the link in the in-process stand-in, on the virtual
// clock: a plain round trip (blocking request, then blocking reply) and one
// with the reply transfer submitted ahead of the request, for several
// turns of the two endpoints and reply times; an endpoint served once a
// frame; a transfer submitted inside a frame; completions at the frame's
// end. And reply times taken from a capture (--timing-from), which the
// board then answers with.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "capture_forms.h"
#include "capture_timing.h"
#include "fake_usb.h"

namespace {

const unsigned char kOut = emu::kRequestEndpoint;
const unsigned char kIn = emu::kReplyEndpoint;
const unsigned int kTimeoutMs = 500;

std::array<uint8_t, emu::kReportSize> request(uint8_t opcode) {
  std::array<uint8_t, emu::kReportSize> report{};
  report[0] = opcode;
  return report;
}

void LIBUSB_CALL count(libusb_transfer *transfer) {
  ++*static_cast<int *>(transfer->user_data);
}

class FrameModel : public testing::Test {
protected:
  void TearDown() override { close(); }

  void open(const std::string &options) {
    close();
    std::vector<emu::Config> configs;
    std::string error;
    ASSERT_TRUE(emu::parse_board_text(options.c_str(), &configs, &error))
        << error;
    emu::fake_reset(std::move(configs));
    emu::reset_virtual_ms();
    ASSERT_EQ(libusb_init(&ctx_), 0);
    handle_ = libusb_open_device_with_vid_pid(ctx_, ORVANE_VID, ORVANE_PID);
    ASSERT_NE(handle_, nullptr);
  }
  void close() {
    if (handle_ != nullptr)
      libusb_close(handle_);
    if (ctx_ != nullptr)
      libusb_exit(ctx_);
    handle_ = nullptr;
    ctx_ = nullptr;
  }

  // Blocking calls, the reply asked for once the request is out.
  void plain(uint8_t opcode) {
    auto report = request(opcode);
    std::array<uint8_t, emu::kReportSize> reply{};
    int moved = 0;
    ASSERT_EQ(libusb_interrupt_transfer(handle_, kOut, report.data(),
                                        emu::kReportSize, &moved, kTimeoutMs),
              0);
    ASSERT_EQ(libusb_interrupt_transfer(handle_, kIn, reply.data(),
                                        emu::kReportSize, &moved, kTimeoutMs),
              0);
    ASSERT_EQ(reply[0], opcode);
  }

  // The reply transfer submitted before the request, both waited for.
  void posted(uint8_t opcode) {
    auto report = request(opcode);
    std::array<uint8_t, emu::kReportSize> reply{};
    int done = 0;
    libusb_transfer *from = libusb_alloc_transfer(0);
    libusb_transfer *to = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(from, handle_, kIn, reply.data(),
                                   emu::kReportSize, count, &done, kTimeoutMs);
    libusb_fill_interrupt_transfer(to, handle_, kOut, report.data(),
                                   emu::kReportSize, count, &done, kTimeoutMs);
    ASSERT_EQ(libusb_submit_transfer(from), 0);
    ASSERT_EQ(libusb_submit_transfer(to), 0);
    for (int i = 0; i < 100 && done < 2; ++i) {
      timeval tv = {1, 0};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
    EXPECT_EQ(done, 2);
    EXPECT_EQ(from->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(to->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(reply[0], opcode);
    libusb_free_transfer(from);
    libusb_free_transfer(to);
  }

  libusb_context *ctx_ = nullptr;
  libusb_device_handle *handle_ = nullptr;
};

struct RoundTripCase {
  const char *offsets; // OUT_US,IN_US
  const char *delay;   // the board's reply time, ms
  uint64_t plain_frames;
  uint64_t posted_frames;
};

TEST_F(FrameModel, RoundTripsTakeWholeFrames) {
  // Plain: the request in frame 0, the reply asked for from frame 1. Posted:
  // one frame when the reply is ready by the IN turn of the request's
  // frame, else the frames until it is.
  const RoundTripCase cases[] = {
      {"100,200", "0.1", 2, 1}, // ready at 200, the IN turn: one frame
      {"100,200", "0.3", 2, 2}, {"100,200", "0.9", 2, 2},
      {"100,900", "0.3", 2, 1}, {"100,900", "0.9", 2, 2},
      {"500,100", "0.1", 2, 2}, // the IN endpoint's turn comes first
      {"900,100", "0.9", 3, 3}, // ready at 1800: not even frame 1's turn
      {"100,200", "2", 3, 3},   // whole milliseconds as ever
  };
  const int kTrips = 10;
  for (const RoundTripCase &c : cases) {
    SCOPED_TRACE(std::string(c.offsets) + ", reply after " + c.delay + " ms");
    const std::string options = std::string("--frames --frame-offsets ") +
                                c.offsets + " --reply-delay " + c.delay;
    open(options);
    for (int i = 0; i < kTrips; ++i)
      plain(0xF0);
    EXPECT_EQ(emu::virtual_us(), kTrips * c.plain_frames * emu::kFrameUs);
    open(options);
    for (int i = 0; i < kTrips; ++i)
      posted(0xF0);
    EXPECT_EQ(emu::virtual_us(), kTrips * c.posted_frames * emu::kFrameUs);
    EXPECT_EQ(emu::fake_board().counters().transfers, 2u * kTrips);
  }
}

TEST_F(FrameModel, WithoutFramesTheBoardAnswersAtOnce) {
  open("--reply-delay 2");
  plain(0xF0);
  posted(0xF0);
  EXPECT_EQ(emu::virtual_us(), 0u);
}

TEST_F(FrameModel, ScheduleOfOneEndpoint) {
  open("--frames");
  auto first = request(0x07); // answered by no reply
  auto second = request(0x07);
  std::vector<uint64_t> reported;
  struct Record {
    std::vector<uint64_t> *at;
    static void LIBUSB_CALL note(libusb_transfer *transfer) {
      static_cast<Record *>(transfer->user_data)
          ->at->push_back(emu::virtual_us());
    }
  } record{&reported};
  libusb_transfer *a = libusb_alloc_transfer(0);
  libusb_transfer *b = libusb_alloc_transfer(0);
  for (auto pair : {std::make_pair(a, &first), std::make_pair(b, &second)})
    libusb_fill_interrupt_transfer(pair.first, handle_, kOut,
                                   pair.second->data(), emu::kReportSize,
                                   Record::note, &record, kTimeoutMs);
  // Submitted inside frame 0: served in frame 1 at the earliest.
  emu::advance_virtual_us(300);
  ASSERT_EQ(libusb_submit_transfer(a), 0);
  ASSERT_EQ(libusb_submit_transfer(b), 0);
  // Served at 1100, but reported only at the end of that frame.
  timeval tv = {0, 1500};
  EXPECT_EQ(libusb_handle_events_timeout_completed(ctx_, &tv, nullptr), 0);
  EXPECT_EQ(emu::virtual_us(), 1800u);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(emu::fake_board().counters().transfers, 1u)
      << "the second request went out in the first one's frame";
  while (reported.size() < 2 && emu::virtual_us() < 10000) {
    tv = {1, 0};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
  }
  // One request a frame on the OUT endpoint.
  EXPECT_EQ(reported, (std::vector<uint64_t>{2000, 3000}));
  libusb_free_transfer(a);
  libusb_free_transfer(b);
}

TEST_F(FrameModel, ReplyThatIsNotReadyWaitsForALaterTurnOrTheNextTransfer) {
  // The erase answers after 3 ms: its reply is found by the IN turn of
  // frame 3 (ready at 3100, the turn at 3200), reported at 4000.
  open("--frames --erase-time 3");
  plain(0x03);
  EXPECT_EQ(emu::virtual_us(), 4000u);
  // A reply transfer whose time-out ends before the reply is ready leaves
  // it to the next one, and the board does not count the one that gave up.
  open("--frames --erase-time 3");
  auto erase = request(0x03);
  int moved = 0;
  ASSERT_EQ(libusb_interrupt_transfer(handle_, kOut, erase.data(),
                                      emu::kReportSize, &moved, kTimeoutMs),
            0);
  std::array<uint8_t, emu::kReportSize> reply{};
  EXPECT_EQ(libusb_interrupt_transfer(handle_, kIn, reply.data(),
                                      emu::kReportSize, &moved, 1),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(emu::virtual_us(), 2000u);
  EXPECT_EQ(emu::fake_board().counters().transfers, 1u);
  EXPECT_EQ(libusb_interrupt_transfer(handle_, kIn, reply.data(),
                                      emu::kReportSize, &moved, kTimeoutMs),
            0);
  EXPECT_EQ(reply[0], 0x03);
  EXPECT_EQ(emu::virtual_us(), 4000u);
}

TEST_F(FrameModel, OptionsRefused) {
  const char *const wrong[] = {
      "--frame-offsets 100",        "--frame-offsets 100,1000",
      "--frame-offsets -1,200",     "--reply-delay 0.0001",
      "--reply-delay .5",           "--reply-delay 1.",
      "--reply-delay 60000.001",    "--replay x --replay-timing --frames",
      "--replay x --timing-from y",
  };
  for (const char *text : wrong) {
    SCOPED_TRACE(text);
    std::vector<emu::Config> configs;
    std::string error;
    EXPECT_FALSE(emu::parse_board_text(text, &configs, &error));
    EXPECT_FALSE(error.empty());
  }
  std::vector<emu::Config> configs;
  std::string error;
  ASSERT_TRUE(emu::parse_board_text("--reply-delay 0.25 --frame-offsets 0,999",
                                    &configs, &error))
      << error;
  EXPECT_EQ(configs[0].reply_delay_us, 250u);
  EXPECT_EQ(configs[0].link.out_turn_us, 0u);
  EXPECT_EQ(configs[0].link.in_turn_us, 999u);
  EXPECT_FALSE(configs[0].link.frames);
}

// A version request answered after each of `gaps_us` in turn, and an erase
// answered once after a poll that timed out.
std::vector<captures::Transfer>
timed_session(const std::vector<int64_t> &gaps_us) {
  std::vector<captures::Transfer> transfers;
  int64_t now = 1700000000000000;
  auto out = [&](uint8_t opcode) {
    captures::Transfer t;
    t.data = captures::Bytes(emu::kReportSize, 0);
    t.data[0] = opcode;
    t.submitted_us = now;
    t.completed_us = now += 1000;
    transfers.push_back(t);
  };
  auto in = [&](uint8_t opcode, int64_t after, captures::Outcome outcome) {
    captures::Transfer t;
    t.endpoint = 0x81;
    t.outcome = outcome;
    if (outcome == captures::Outcome::Ok) {
      t.data = captures::Bytes(emu::kReportSize, 0);
      t.data[0] = opcode;
    }
    t.submitted_us = now;
    t.completed_us = now += after;
    transfers.push_back(t);
  };
  for (int64_t gap : gaps_us) {
    out(0xF0);
    in(0xF0, gap, captures::Outcome::Ok);
  }
  out(0x03);
  in(0x03, 400000, captures::Outcome::Timeout);
  in(0x03, 350000, captures::Outcome::Ok);
  return transfers;
}

TEST_F(FrameModel, ReplyTimesFromACapture) {
  const std::vector<int64_t> gaps = {1000, 3000, 1200, 800, 2000};
  const std::string path = ::testing::TempDir() + "link_timing.pcapng";
  const captures::Bytes file = captures::write_capture(
      {captures::Container::Pcapng, 220, false}, timed_session(gaps));
  FILE *out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);

  emu::Config config;
  config.timing_path = path;
  std::string error;
  ASSERT_TRUE(emu::load_timing(config, ORVANE_VID, ORVANE_PID, &error))
      << error;
  ASSERT_EQ(config.reply_times_us.size(), 2u);
  EXPECT_EQ(config.reply_times_us[0xF0],
            (std::vector<uint32_t>{1000, 3000, 1200, 800, 2000}));
  // The erase's time runs from its request to the reply that answered it,
  // across the poll that timed out.
  EXPECT_EQ(config.reply_times_us[0x03], (std::vector<uint32_t>{750000}));
  const emu::TimeSpread version = emu::spread(config.reply_times_us[0xF0]);
  EXPECT_EQ(version.median_us, 1200u);
  EXPECT_EQ(version.low_us, 800u);
  EXPECT_EQ(version.high_us, 2000u);
  EXPECT_NE(emu::timing_summary(config.reply_times_us)
                .find("opcode 0xf0: 5 replies, median 1.200 ms"),
            std::string::npos);
  // What each request held the link for, to the next one's start: its own
  // millisecond on the wire and its reply's time; the erase, last, has no
  // next.
  std::vector<emu::RecordedTransfer> recorded;
  emu::RecordedDevice device;
  ASSERT_TRUE(emu::read_board_transfers(path, ORVANE_VID, ORVANE_PID, 0, 0,
                                        &recorded, &device, &error))
      << error;
  const emu::LinkSpans spans = emu::link_spans(recorded);
  EXPECT_EQ(spans.answered.size(), 1u);
  EXPECT_EQ(spans.answered.at(0xF0),
            (std::vector<uint32_t>{2000, 4000, 2200, 1800, 3000}));
  EXPECT_TRUE(spans.unanswered.empty());

  // The board answers the n-th version query after the n-th time, round
  // and round, here under the frame model: the request served at 100 us
  // into a frame, the reply found at the first IN turn (200 us into a
  // frame) at which it is ready, reported at that frame's end.
  open("--frames --timing-from " + path);
  uint64_t before = 0;
  for (std::size_t i = 0; i < 2 * gaps.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i + 1));
    plain(0xF0);
    const uint64_t ready = 100 + uint64_t(gaps[i % gaps.size()]);
    const uint64_t frames =
        (ready <= 1200 ? 2 : (ready - 200 + 999) / 1000 + 1);
    EXPECT_EQ(emu::virtual_us() - before, frames * emu::kFrameUs);
    before = emu::virtual_us();
  }
  std::remove(path.c_str());

  emu::Config missing;
  missing.timing_path = path;
  EXPECT_FALSE(emu::load_timing(missing, ORVANE_VID, ORVANE_PID, &error));
  EXPECT_NE(error.find("cannot read the capture"), std::string::npos);
}

// A session recorded in the posted form, with requests that get no reply:
// each reply transfer is submitted before its request and completes after
// it, so that a capture, in the order of its events, holds it before the
// request it answers; an erase's reply transfer posted ahead times out and
// the next one answers. Each answered request's time and span counts, and
// the round trip starts with the reply transfer posted ahead of it.
TEST_F(FrameModel, PostedSessionWithRequestsWithoutReply) {
  const int64_t t0 = 1700000000000000;
  auto request = [&](uint8_t opcode, int64_t at, int64_t done) {
    captures::Transfer t;
    t.data = captures::Bytes(emu::kReportSize, 0);
    t.data[0] = opcode;
    t.submitted_us = t0 + at;
    t.completed_us = t0 + done;
    return t;
  };
  auto reply = [&](int opcode, int64_t at, int64_t done) {
    captures::Transfer t;
    t.endpoint = 0x81;
    if (opcode < 0) {
      t.outcome = captures::Outcome::Timeout;
    } else {
      t.data = captures::Bytes(emu::kReportSize, 0);
      t.data[0] = static_cast<uint8_t>(opcode);
    }
    t.submitted_us = t0 + at;
    t.completed_us = t0 + done;
    return t;
  };
  const std::vector<captures::Transfer> session = {
      reply(0xF0, 0, 1200),        request(0xF0, 10, 1000),   // version
      request(0xB0, 1500, 2500),                              // read address
      reply(0x01, 3000, 4300),     request(0x01, 3010, 4000), // block read
      reply(-1, 5000, 400000),     request(0x03, 5010, 6000), // erase
      reply(0x03, 400100, 750000), request(0x07, 760000, 761000), // FPGA reset
      reply(0xF0, 800000, 801500), request(0xF0, 800010, 801000),
  };
  const std::string path = ::testing::TempDir() + "posted_session.pcapng";
  const captures::Bytes file = captures::write_capture(
      {captures::Container::Pcapng, 220, false}, session, true);
  FILE *out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  std::vector<emu::RecordedTransfer> recorded;
  emu::RecordedDevice device;
  std::string error;
  ASSERT_TRUE(emu::read_board_transfers(path, ORVANE_VID, ORVANE_PID, 0, 0,
                                        &recorded, &device, &error))
      << error;
  std::remove(path.c_str());

  // From each request's completion to its reply's.
  const auto times = emu::reply_times(recorded);
  EXPECT_EQ(times, (std::map<int, std::vector<uint32_t>>{
                       {0x01, {300}}, {0x03, {744000}}, {0xF0, {200, 500}}}));
  // From the start of each round trip to the next one's; the last has
  // none.
  const emu::LinkSpans spans = emu::link_spans(recorded);
  EXPECT_EQ(spans.answered,
            (std::map<int, std::vector<uint32_t>>{
                {0x01, {2000}}, {0x03, {755000}}, {0xF0, {1500}}}));
  EXPECT_EQ(spans.unanswered, (std::vector<uint32_t>{1500, 40000}));
}

} // namespace

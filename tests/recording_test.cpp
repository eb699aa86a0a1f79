// The recording of a session in the link, against the in-process board:
// what each transfer becomes in the file, the status of each failure, that
// every transfer is in the file as soon as it completes, and the refusals.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "capture_forms.h"
#include "link_support.h"

namespace {

namespace fs = std::filesystem;
using captures::Bytes;
using captures::Usbmon;
using emu::FaultKind;
using linktest::capture;
using linktest::fault_on;
using linktest::Output;

class RecordingTest : public testing::Test {
protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("recording-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    path_ = (dir_ / "session.pcapng").string();
    fresh_board();
  }
  void TearDown() override {
    capture([] { orvane_usb_close(); });
    orvane_record_stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void fresh_board(emu::Config config = emu::Config()) {
    capture([] { orvane_usb_close(); });
    emu::fake_reset(std::move(config));
  }
  int start(const std::vector<const char *> &argv = {"probe"}) {
    return orvane_record_start(path_.c_str(), "probe 1.0",
                               static_cast<int>(argv.size()), argv.data());
  }
  Bytes file() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
  }
  std::vector<Usbmon> events() const {
    captures::Pcapng read = captures::read_pcapng(file());
    EXPECT_EQ(read.error, "");
    std::vector<Usbmon> all;
    for (const captures::Packet &packet : read.packets)
      all.push_back(captures::usbmon(packet));
    return all;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RecordingTest, EachTransferIsASubmissionAndACompletion) {
  emu::Config config;
  config.firmware = 0x31;
  config.sd_states = {0};
  fresh_board(config);
  ASSERT_EQ(start({"probe", "--x", "a b", "it's"}), 0);
  uint8_t block[BLOCK_SIZE];
  Output output = capture([&] {
    ASSERT_EQ(orvane_usb_init(0), 0);
    ASSERT_EQ(orvane_getversion(nullptr, nullptr), 0);
    ASSERT_EQ(cmd_set_read_addr(0x123456), 0);
    ASSERT_EQ(cmd_read_block(block), 0);
  });
  // Recording prints nothing and changes nothing the link does.
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(orvane_record_stop(), 0);

  captures::Pcapng read = captures::read_pcapng(file());
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.link_types, std::vector<uint16_t>{220});
  EXPECT_EQ(read.section_options[1], "probe --x 'a b' 'it'\\''s'");
  EXPECT_EQ(read.section_options[4], "probe 1.0");
#ifdef _WIN32
  EXPECT_EQ(read.section_options[3].rfind("Windows", 0), 0u);
#else
  EXPECT_EQ(read.section_options[3].rfind("Linux ", 0), 0u);
#endif

  // Requests as the board received them; replies as the board sent them.
  const auto &received = emu::fake_board().received();
  ASSERT_EQ(received.size(), 3u);
  Bytes version_reply(REPORT_SIZE, 0);
  version_reply[0] = CMD_GET_VERSION;
  version_reply[3] = 0x31;
  Bytes block_reply(REPORT_SIZE, 0xFF); // the erased flash
  block_reply[0] = CMD_READ_BLOCK;
  block_reply[1] = 0;
  struct Expected {
    uint8_t endpoint;
    Bytes data;
    int32_t status; // the completion's
  };
  const std::vector<Expected> transfers = {
      // The opening's read of what a program before left: nothing, until
      // its time-out (usbmon's -ENOENT for the URB libusb unlinked).
      {0x81, Bytes(), -2},
      {0x02, Bytes(received[0].begin(), received[0].end()), 0},
      {0x81, version_reply, 0},
      {0x02, Bytes(received[1].begin(), received[1].end()), 0},
      {0x02, Bytes(received[2].begin(), received[2].end()), 0},
      {0x81, block_reply, 0}};
  ASSERT_EQ(read.packets.size(), 2 * transfers.size());
  std::set<uint64_t> ids;
  for (size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE("transfer " + std::to_string(i + 1));
    const Expected &t = transfers[i];
    const bool in = t.endpoint == 0x81;
    const captures::Packet &sp = read.packets[2 * i];
    const captures::Packet &cp = read.packets[2 * i + 1];
    const Usbmon s = captures::usbmon(sp);
    const Usbmon c = captures::usbmon(cp);
    EXPECT_TRUE(ids.insert(s.id).second);
    EXPECT_EQ(c.id, s.id);
    EXPECT_EQ(s.type, 'S');
    EXPECT_EQ(c.type, 'C');
    for (const Usbmon *u : {&s, &c}) {
      EXPECT_EQ(u->transfer_type, 1);
      EXPECT_EQ(u->endpoint, t.endpoint);
      EXPECT_EQ(u->bus, 1);
      EXPECT_EQ(u->device, 2);
      EXPECT_EQ(u->setup_flag, '-');
      EXPECT_EQ(u->setup, Bytes(8, 0));
      EXPECT_EQ(u->interval, 1);
      EXPECT_EQ(u->start_frame, 0);
      EXPECT_EQ(u->flags, in ? 0x200u : 0u);
      EXPECT_EQ(u->descriptors, 0u);
    }
    EXPECT_EQ(s.status, -115);
    EXPECT_EQ(c.status, t.status);
    EXPECT_EQ(s.length, 34u);
    EXPECT_EQ(c.length, in ? t.data.size() : 34u);
    EXPECT_EQ(s.data, in ? Bytes() : t.data);
    EXPECT_EQ(c.data, in ? t.data : Bytes());
    EXPECT_EQ(s.captured, s.data.size());
    EXPECT_EQ(c.captured, c.data.size());
    EXPECT_EQ(s.data_flag, in ? '<' : '\0');
    EXPECT_EQ(c.data_flag, in ? '\0' : '>');
    for (const auto &[packet, u] : {std::pair(&sp, &s), std::pair(&cp, &c)}) {
      EXPECT_EQ(packet->interface, 0u);
      EXPECT_EQ(packet->captured, 64 + u->data.size());
      EXPECT_EQ(packet->original, 64 + u->length);
      EXPECT_EQ(packet->stamp, static_cast<uint64_t>(u->seconds) * 1000000 +
                                   static_cast<uint64_t>(u->microseconds));
      EXPECT_GE(u->microseconds, 0);
      EXPECT_LT(u->microseconds, 1000000);
    }
    EXPECT_GE(cp.stamp, sp.stamp);
    if (i > 0) {
      EXPECT_GE(sp.stamp, read.packets[2 * i - 1].stamp);
    }
  }
}

// Posted, each reply's transfer is recorded with its own times: submitted
// before its request, completed after it. The file holds the same packets
// in the same order as in the plain form, but for those times.
TEST_F(RecordingTest, PostedRepliesKeepTheirOwnSubmissionTimes) {
  std::vector<std::vector<Usbmon>> runs;
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED}) {
    fresh_board();
    ASSERT_EQ(start(), 0);
    orvane_set_link_form(form);
    uint8_t block[BLOCK_SIZE];
    capture([&] {
      ASSERT_EQ(orvane_usb_init(0), 0);
      ASSERT_EQ(orvane_getversion(nullptr, nullptr), 0);
      ASSERT_EQ(cmd_read_block(block), 0);
    });
    orvane_set_link_form(ORVANE_LINK_PLAIN);
    EXPECT_EQ(orvane_record_stop(), 0);
    runs.push_back(events());
  }
  const std::vector<Usbmon> &plain = runs[0];
  const std::vector<Usbmon> &posted = runs[1];
  // The opening's read of the IN endpoint, then two round trips.
  ASSERT_EQ(posted.size(), 10u);
  ASSERT_EQ(plain.size(), posted.size());
  for (size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(posted[i].type, plain[i].type);
    EXPECT_EQ(posted[i].endpoint, plain[i].endpoint);
    EXPECT_EQ(posted[i].status, plain[i].status);
    EXPECT_EQ(posted[i].data, plain[i].data);
  }
  auto at = [](const Usbmon &u) {
    return static_cast<int64_t>(u.seconds) * 1000000 + u.microseconds;
  };
  for (size_t request = 2; request < posted.size(); request += 4) {
    SCOPED_TRACE("round trip " + std::to_string(request / 4 + 1));
    const Usbmon &out_s = posted[request];
    const Usbmon &out_c = posted[request + 1];
    const Usbmon &in_s = posted[request + 2];
    const Usbmon &in_c = posted[request + 3];
    ASSERT_EQ(out_s.endpoint, 0x02);
    ASSERT_EQ(in_s.endpoint, 0x81);
    EXPECT_LE(at(in_s), at(out_s)) << "the reply was asked for after";
    EXPECT_GE(at(in_c), at(out_c));
    EXPECT_EQ(in_c.id, in_s.id);
  }
}

TEST_F(RecordingTest, FailuresCarryTheKernelStatusOfTheResult) {
  struct Row {
    const char *name;
    emu::Fault fault;
    uint8_t endpoint; // the failing transfer's
    int32_t status;   // its completion's status
    uint32_t length;  // and length
  };
  auto on_reply = [](FaultKind kind, int code = emu::kErrorIo) {
    return fault_on(CMD_GET_VERSION, 1, true, kind, code);
  };
  auto on_request = [](FaultKind kind, int code = emu::kErrorIo) {
    return fault_on(CMD_GET_VERSION, 1, false, kind, code);
  };
  emu::Fault short_reply = on_reply(FaultKind::Short);
  short_reply.length = 16;
  emu::Fault short_request = on_request(FaultKind::Short);
  short_request.length = 16;
  const Row rows[] = {
      {"reply timed out", on_reply(FaultKind::Timeout), 0x81, -2, 0},
      {"reply stalled", on_reply(FaultKind::Error, emu::kErrorPipe), 0x81, -32,
       0},
      {"reply overflowed", on_reply(FaultKind::Error, emu::kErrorOverflow),
       0x81, -75, 0},
      {"reply I/O error", on_reply(FaultKind::Error, emu::kErrorIo), 0x81, -71,
       0},
      {"board gone", on_reply(FaultKind::Gone), 0x81, -19, 0},
      {"short reply", short_reply, 0x81, 0, 16},
      {"request timed out", on_request(FaultKind::Timeout), 0x02, -2, 0},
      {"request stalled", on_request(FaultKind::Error, emu::kErrorPipe), 0x02,
       -32, 0},
      {"short request", short_request, 0x02, 0, 16},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Config config;
    config.faults = {row.fault};
    fresh_board(config);
    ASSERT_EQ(start(), 0);
    capture([] {
      ASSERT_EQ(orvane_usb_init(0), 0);
      orvane_getversion(nullptr, nullptr);
    });
    ASSERT_EQ(orvane_record_stop(), 0);
    const std::vector<Usbmon> all = events();
    // The opening's read of the IN endpoint, the version request and the
    // read of its reply.
    ASSERT_EQ(all.size(), 6u);
    const Usbmon &failed = all[row.endpoint == 0x02 ? 3 : 5];
    EXPECT_EQ(failed.type, 'C');
    EXPECT_EQ(failed.endpoint, row.endpoint);
    EXPECT_EQ(failed.status, row.status);
    EXPECT_EQ(failed.length, row.length);
    EXPECT_EQ(failed.data.size(), row.endpoint == 0x81 ? row.length : 0u);
  }
}

TEST_F(RecordingTest, EveryTransferIsInTheFileAsItCompletes) {
  ASSERT_EQ(start(), 0);
  capture([] { ASSERT_EQ(orvane_usb_init(0), 0); });
  // The opening's read of the IN endpoint.
  EXPECT_EQ(events().size(), 2u);
  uint8_t block[BLOCK_SIZE];
  for (int round = 1; round <= 3; ++round) {
    capture([&] { ASSERT_EQ(cmd_read_block(block), 0); });
    // Nothing was closed: what a killed session leaves is what is there.
    EXPECT_EQ(events().size(), 2u + 4u * static_cast<size_t>(round));
  }
}

TEST_F(RecordingTest, RefusesWhatCannotBeRecorded) {
  const std::string missing = (dir_ / "no-such-dir" / "x.pcapng").string();
  const char *argv[] = {"probe"};
  errno = 0;
  EXPECT_EQ(orvane_record_start(missing.c_str(), "probe 1.0", 1, argv), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(missing));
  errno = 0;
  EXPECT_EQ(orvane_record_start("", "probe 1.0", 1, argv), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(orvane_record_stop(), -1); // none under way

  ASSERT_EQ(start(), 0);
  const std::string other = (dir_ / "other.pcapng").string();
  errno = 0;
  EXPECT_EQ(orvane_record_start(other.c_str(), "probe 1.0", 1, argv), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(orvane_record_stop(), 0);
  EXPECT_EQ(orvane_record_stop(), -1);

  // Stopped, the link records nothing more.
  const size_t size = file().size();
  capture([] {
    ASSERT_EQ(orvane_usb_init(0), 0);
    ASSERT_EQ(orvane_getversion(nullptr, nullptr), 0);
  });
  EXPECT_EQ(file().size(), size);
}

#ifndef _WIN32
// The file may not grow past its limit: a full disk, as far as the
// recording can tell.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

private:
  rlimit saved_;
  void (*previous_)(int);
};

TEST_F(RecordingTest, AFailedWriteEndsTheRecordingWithOneLine) {
  ASSERT_EQ(start(), 0);
  const size_t head = file().size();
  Output output;
  {
    // Room for the header and two transfers (228 bytes each), not three.
    FileSizeLimit limit(head + 500);
    output = capture([] {
      ASSERT_EQ(orvane_usb_init(0), 0);
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(orvane_getversion(nullptr, nullptr), 0);
    });
  }
  // The link went on; the recording told once and stopped.
  EXPECT_EQ(emu::fake_board().counters().replies, 5u);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "orvane_record: cannot write '" + path_ +
                            "': File too large; the recording stops here\n");
  EXPECT_EQ(orvane_record_stop(), -1);
  // Cut back to the last whole transfer.
  const std::vector<Usbmon> all = events();
  EXPECT_EQ(all.size(), 4u);
}
#endif

} // namespace

// A failed transfer of every kind libusb reports, recorded in a session and
// replayed in-process: the capture shows it with the status Linux gives
// that failure, and the replay hands the program the very result it had.
#include <libusb.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

#include "capture_forms.h"
#include "link_support.h"
#include "replay.h"

namespace {

namespace fs = std::filesystem;
using emu::FaultKind;
using linktest::capture;

class StatusReplayTest : public testing::Test {
protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("status-replay-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    capture([] { orvane_usb_close(); });
    orvane_record_stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The version request and the read of its reply (only after a request
  // that went out): the libusb result of each failure, as the link reports
  // it.
  static std::vector<int> exchange() {
    const linktest::Output output = capture([] {
      ASSERT_EQ(orvane_usb_init(0), 0);
      const linktest::Bytes report = linktest::report_of({CMD_GET_VERSION});
      linktest::Bytes reply{};
      if (orvane_writedata(report.data()) == 0)
        orvane_readdata(reply.data(), 1000);
      orvane_usb_close();
    });
    static const std::regex reported(
        R"(^orvane_(?:write|read)data: .* \((-?[0-9]+)\) )");
    std::vector<int> results;
    std::istringstream lines(output.err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, reported))
        results.push_back(std::stoi(match[1]));
    }
    return results;
  }

  fs::path dir_;
};

TEST_F(StatusReplayTest, EveryFailureReplaysAsTheResultRecorded) {
  struct Row {
    const char *name;
    int result;
    int32_t status; // as Linux numbers the errno
  };
  const Row rows[] = {
      {"access", LIBUSB_ERROR_ACCESS, -13},
      {"busy", LIBUSB_ERROR_BUSY, -16},
      {"not supported", LIBUSB_ERROR_NOT_SUPPORTED, -95},
      {"invalid", LIBUSB_ERROR_INVALID_PARAM, -22},
      {"interrupted", LIBUSB_ERROR_INTERRUPTED, -4},
      {"not found", LIBUSB_ERROR_NOT_FOUND, -6},
      {"no device", LIBUSB_ERROR_NO_DEVICE, -19},
      {"time-out", LIBUSB_ERROR_TIMEOUT, -2},
      {"stall", LIBUSB_ERROR_PIPE, -32},
      {"overflow", LIBUSB_ERROR_OVERFLOW, -75},
      {"I/O", LIBUSB_ERROR_IO, -71},
      {"no memory", LIBUSB_ERROR_NO_MEM, -12},
      {"other", LIBUSB_ERROR_OTHER, -5},
  };
  for (const Row &row : rows) {
    for (const bool on_reply : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (on_reply ? " reply" : " request"));
      const std::string path =
          (dir_ / ("session-" + std::to_string(row.result) +
                   (on_reply ? "-in" : "-out") + ".pcapng"))
              .string();

      emu::Config config;
      config.faults = {linktest::fault_on(CMD_GET_VERSION, 1, on_reply,
                                          FaultKind::Error, row.result)};
      capture([] { orvane_usb_close(); });
      emu::fake_reset(config);
      const char *argv[] = {"probe"};
      ASSERT_EQ(orvane_record_start(path.c_str(), "probe", 1, argv), 0);
      const std::vector<int> recorded = exchange();
      ASSERT_EQ(orvane_record_stop(), 0);
      ASSERT_EQ(recorded, std::vector<int>{row.result});

      // The failed transfer's completion, read by the format's own layout.
      std::ifstream in(path, std::ios::binary);
      const captures::Bytes bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
      const captures::Pcapng read = captures::read_pcapng(bytes);
      ASSERT_EQ(read.error, "");
      // After the opening's read of the IN endpoint; a reply that timed out
      // is read for once more before the link closes.
      const std::size_t failed = on_reply ? 5 : 3;
      const bool owed = on_reply && row.result == LIBUSB_ERROR_TIMEOUT;
      ASSERT_EQ(read.packets.size(), failed + 1 + (owed ? 2 : 0));
      const captures::Usbmon completion =
          captures::usbmon(read.packets[failed]);
      EXPECT_EQ(completion.type, 'C');
      EXPECT_EQ(completion.status, row.status);

      std::string error;
      emu::Config replaying;
      replaying.replay =
          emu::Replay::load(path, ORVANE_VID, ORVANE_PID, 0, 0, false, &error);
      ASSERT_NE(replaying.replay, nullptr) << error;
      capture([] { orvane_usb_close(); });
      emu::fake_reset(replaying);
      EXPECT_EQ(exchange(), recorded);
      EXPECT_EQ(emu::fake_board().config().replay->report(), "");
    }
  }
}

} // namespace

// Shared pieces of the in-process tests of the flash, image and memory
// operations: a fixture with an open link to a fresh emulated board, a
// recorder for the progress meter, builders for expected requests and
// capture of the two output streams.
#ifndef ORVANE_TESTS_FLASH_FIXTURE_H
#define ORVANE_TESTS_FLASH_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_usb.h"
#include "orvane.h"

namespace flashtests {

using Request = std::array<uint8_t, REPORT_SIZE>;
using Bytes = std::vector<uint8_t>;

struct ProgressCall {
  uint32_t fraction;
  uint32_t position;
  bool operator==(const ProgressCall &other) const {
    return fraction == other.fraction && position == other.position;
  }
};

inline std::ostream &operator<<(std::ostream &os, const ProgressCall &call) {
  return os << "(" << call.fraction << ", " << call.position << ")";
}

inline std::vector<ProgressCall> &progress_calls() {
  static std::vector<ProgressCall> calls;
  return calls;
}

inline int record_progress(uint32_t fraction, uint32_t position) {
  progress_calls().push_back({fraction, position});
  return 0;
}

// Request builders; every byte not named stays zero.
inline Request request(uint8_t opcode, uint8_t argument = 0) {
  Request r{};
  r[0] = opcode;
  r[1] = argument;
  return r;
}

inline Request address_request(uint8_t opcode, uint32_t address) {
  Request r = request(opcode);
  r[2] = static_cast<uint8_t>(address);
  r[3] = static_cast<uint8_t>(address >> 8);
  r[4] = static_cast<uint8_t>(address >> 16);
  r[5] = static_cast<uint8_t>(address >> 24);
  return r;
}

inline Request erase_request(uint32_t sector) {
  Request r = request(CMD_ERASE_SECTOR);
  r[2] = static_cast<uint8_t>(sector);
  return r;
}

inline Request payload_request(uint8_t opcode, uint8_t argument,
                               const uint8_t *data, std::size_t length) {
  Request r = request(opcode, argument);
  std::copy(data, data + length, r.begin() + 2);
  return r;
}

inline Request write_request(const uint8_t *block) {
  return payload_request(CMD_WRITE_BLOCK, 0, block, BLOCK_SIZE);
}

inline std::string hex(const Request &r) {
  std::ostringstream os;
  char byte[4];
  for (uint8_t b : r) {
    std::snprintf(byte, sizeof byte, "%02x ", b);
    os << byte;
  }
  return os.str();
}

// Compares request sequences and reports the first difference only: the
// sequences of a flash write run to tens of thousands of reports.
inline ::testing::AssertionResult
same_requests(const std::vector<Request> &actual,
              const std::vector<Request> &expected) {
  std::size_t n = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i)
    if (actual[i] != expected[i])
      return ::testing::AssertionFailure()
             << "request " << i << " differs\n  actual:   " << hex(actual[i])
             << "\n  expected: " << hex(expected[i]);
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << actual.size() << " requests sent, " << expected.size()
           << " expected; first extra: "
           << hex(actual.size() > n ? actual[n] : expected[n]);
  return ::testing::AssertionSuccess();
}

inline Bytes random_bytes(std::size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t &b : bytes)
    b = static_cast<uint8_t>(generator());
  return bytes;
}

struct Output {
  std::string out;
  std::string err;
};

// Runs `call` with standard output and standard error captured.
inline Output capture(const std::function<void()> &call) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  call();
  Output output;
  output.err = ::testing::internal::GetCapturedStderr();
  output.out = ::testing::internal::GetCapturedStdout();
  return output;
}

// The transport's error line with the three handle values taken out, which
// differ from run to run.
inline std::string without_handles(const std::string &text) {
  static const std::regex handles("ctx:[^ ]+ dev:[^ ]+ hdl:[^ ]+");
  return std::regex_replace(text, handles, "ctx dev hdl");
}

inline std::string usb_error_line(const char *label, int code,
                                  const char *text) {
  return std::string(label) + ": ctx dev hdl (" + std::to_string(code) + ") " +
         text + "\n";
}

inline std::string read_timeout_line() {
  return usb_error_line("orvane_readdata", -7,
                        "LIBUSB_ERROR_TIMEOUT - Operation timed out");
}

// An open link to a fresh board whose flash is erased, with no reset
// pending, the virtual clock at 0 and the recorder registered at scale 1000.
class BoardTest : public ::testing::Test {
protected:
  void SetUp() override {
    emu::fake_reset();
    ASSERT_EQ(orvane_usb_init(0), 0);
    // A reset is pending at process start; taking it here gives every test
    // the same traffic whatever ran before it.
    ASSERT_EQ(cmd_fpga_reset(), 0);
    start_ = board().received().size();
    emu::reset_virtual_ms();
    progress_calls().clear();
    progress_set_callback(1000, record_progress);
  }

  void TearDown() override {
    orvane_usb_close();
    progress_set_callback(100, nullptr);
    lib_verbosity = 0;
  }

public:
  // A fresh board and link, for tests that loop over a table of cases.
  void restart() {
    TearDown();
    SetUp();
  }

  static emu::Board &board() { return emu::fake_board(); }

  // Requests the board received since the test began (or since mark()).
  std::vector<Request> sent() const {
    const auto &all = board().received();
    return std::vector<Request>(all.begin() + static_cast<long>(start_),
                                all.end());
  }

  void mark() { start_ = board().received().size(); }

  // The next flash access sends the FPGA reset again, as after a core start.
  void make_reset_pending() {
    capture([] { ASSERT_EQ(orvane_startcore(0), 0); });
    mark();
    emu::reset_virtual_ms();
    progress_calls().clear();
  }

  uint64_t opcode_count(int opcode) const {
    const auto &by_opcode = board().counters().by_opcode;
    auto it = by_opcode.find(opcode);
    return it == by_opcode.end() ? 0 : it->second;
  }

  // Makes the n-th request from now with `opcode` (or its reply) fail.
  void fail(int opcode, uint64_t nth, bool on_reply,
            emu::FaultKind kind = emu::FaultKind::Timeout,
            int code = emu::kErrorIo) {
    emu::Fault fault;
    fault.opcode = opcode;
    fault.nth = opcode_count(opcode) + nth;
    fault.on_reply = on_reply;
    fault.kind = kind;
    fault.code = code;
    board().config().faults.push_back(fault);
  }

  // Fills the whole flash with a pattern, so that erasing shows: one random
  // sector repeated, which is quick and differs from any test image.
  void fill_flash(uint32_t seed) {
    Bytes sector = random_bytes(SECTOR_SIZE, seed);
    std::vector<uint8_t> &flash = board().flash();
    for (uint32_t at = 0; at < FLASH_SIZE; at += SECTOR_SIZE)
      std::copy(sector.begin(), sector.end(), flash.begin() + at);
  }

private:
  std::size_t start_ = 0;
};

} // namespace flashtests

#endif

// The Windows program's request-transfer rule: libusb's result alone
// decides, whatever count of bytes the transfer reports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fake_usb.h"
#include "link_support.h"
#include "orvane.h"

namespace {

using emu::FaultKind;

// Opens the link on a fresh board, then arms `fault` for the next transfer:
// the request, not the opening's read of the IN endpoint.
void open_with_fault_on_request(emu::Fault fault) {
  emu::fake_reset(emu::Config());
  ASSERT_EQ(orvane_usb_init(0), 0);
  fault.transfer = emu::fake_board().counters().transfers + 1;
  emu::fake_board().config().faults.push_back(fault);
}

TEST(WindowsLink, ShortRequestWithResultZeroSucceeds) {
  for (int moved : {0, 16, 33}) {
    SCOPED_TRACE(moved);
    ASSERT_NO_FATAL_FAILURE(open_with_fault_on_request(
        linktest::fault_at(0, FaultKind::Short, 0, moved)));
    Report report = {CMD_GET_VERSION};
    int result = -2;
    linktest::Output output =
        linktest::capture([&] { result = orvane_writedata(report); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out + output.err, "");
    orvane_usb_close();
  }
}

TEST(WindowsLink, FailedRequestIsStillReported) {
  const struct {
    emu::Fault fault;
    std::string tail;
  } rows[] = {
      {linktest::fault_at(0, FaultKind::Error, emu::kErrorPipe),
       " (-9) LIBUSB_ERROR_PIPE - Pipe error\n"},
      {linktest::fault_at(0, FaultKind::Timeout),
       " (-7) LIBUSB_ERROR_TIMEOUT - Operation timed out\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.tail);
    ASSERT_NO_FATAL_FAILURE(open_with_fault_on_request(row.fault));
    Report report = {CMD_GET_VERSION};
    int result = -2;
    linktest::Output output =
        linktest::capture([&] { result = orvane_writedata(report); });
    EXPECT_EQ(result, -1);
    // The handles in the run-time's pointer notation: 16 hex digits.
    const std::regex head("orvane_writedata: ctx:[0-9a-f]{16} "
                          "dev:[0-9a-f]{16} hdl:[0-9a-f]{16}");
    ASSERT_GE(output.err.size(), row.tail.size()) << output.err;
    size_t split = output.err.size() - row.tail.size();
    EXPECT_TRUE(std::regex_match(output.err.substr(0, split), head))
        << output.err;
    EXPECT_EQ(output.err.substr(split), row.tail);
    orvane_usb_close();
  }
}

} // namespace

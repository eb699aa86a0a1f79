// The emulated board's descriptors as a host reads them through the
// system's libusb under orvane-emu: the interface class the board is given,
// and for an HID board the kernel driver that holds interface 0 and a
// report descriptor whose reports are the protocol's 34 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::map<std::string, std::string>
probe(const std::vector<std::string> &board) {
  std::vector<std::string> args = board;
  args.push_back("--");
  args.push_back(DESCRIPTOR_PROBE_PATH);
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(result.out);
  for (std::string key, value; lines >> key >> value;)
    fields[key] = value;
  return fields;
}

Bytes from_hex(const std::string &text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The sizes of the reports a report descriptor declares, in bits, by kind
// (Input, Output, Feature) and report ID (0 when it uses none), read from
// its short items as a host's HID parser reads them.
struct Reports {
  std::map<std::pair<int, int>, unsigned> bits;
  bool balanced = true;
};

Reports parse_reports(const Bytes &descriptor) {
  Reports reports;
  unsigned size = 0, count = 0;
  int id = 0, depth = 0;
  for (std::size_t at = 0; at < descriptor.size();) {
    const uint8_t prefix = descriptor[at];
    const std::size_t length = (prefix & 3) == 3 ? 4 : prefix & 3;
    if (prefix == 0xFE || at + 1 + length > descriptor.size()) {
      reports.balanced = false; // long items have no place here
      break;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < length; ++i)
      value |= unsigned{descriptor[at + 1 + i]} << (8 * i);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    if (type == 1 && tag == 7)
      size = value;
    else if (type == 1 && tag == 9)
      count = value;
    else if (type == 1 && tag == 8)
      id = static_cast<int>(value);
    else if (type == 0 && (tag == 8 || tag == 9 || tag == 11))
      reports.bits[{tag, id}] += size * count;
    else if (type == 0 && tag == 10)
      ++depth;
    else if (type == 0 && tag == 12)
      reports.balanced = reports.balanced && --depth >= 0;
    at += 1 + length;
  }
  reports.balanced = reports.balanced && depth == 0;
  return reports;
}

TEST(EmulatedDescriptors, VendorClassByDefault) {
  auto fields = probe({});
  EXPECT_EQ(fields["interface-class"], "255");
  EXPECT_EQ(fields["kernel-driver"], "0");
  EXPECT_EQ(fields.count("report-descriptor"), 0u);
}

TEST(EmulatedDescriptors, HidBoardDescribesItsReportsAndIsHeldByItsDriver) {
  auto fields = probe({"--interface-class", "hid"});
  EXPECT_EQ(fields["interface-class"], "3");
  EXPECT_EQ(fields["kernel-driver"], "1");

  const Bytes hid = from_hex(fields["hid-descriptor"]);
  ASSERT_EQ(hid.size(), 9u);
  EXPECT_EQ(hid[0], 9);
  EXPECT_EQ(hid[1], 0x21);
  EXPECT_EQ(hid[5], 1);    // one class descriptor,
  EXPECT_EQ(hid[6], 0x22); // the report descriptor
  const Bytes report = from_hex(fields["report-descriptor"]);
  EXPECT_EQ(report.size(), unsigned{hid[7]} | unsigned{hid[8]} << 8);

  // One input and one output report of 34 bytes, without report IDs, so
  // that a report on the wire is the protocol's report and nothing else.
  const Reports reports = parse_reports(report);
  EXPECT_TRUE(reports.balanced);
  const std::map<std::pair<int, int>, unsigned> expected = {{{8, 0}, 34 * 8},
                                                            {{9, 0}, 34 * 8}};
  EXPECT_EQ(reports.bits, expected);
}

} // namespace

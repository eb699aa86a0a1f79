// The Wireshark dissector (dist/wireshark/orvane.lua) in tshark: a
// recording of a real run under orvane-emu is decoded, and each decoded
// field is held against what the emulator logged for the same transfer,
// for every opcode; a USBPcap capture written from that format's layout
// decodes alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_forms.h"
#include "run_process.h"
#include "test_bytes.h"

namespace {

using Row = std::map<std::string, std::string>;

const std::vector<std::string> kFields = {
    "frame.number",        "orvane.report",        "orvane.opcode",
    "orvane.address",      "orvane.sector",        "orvane.slot",
    "orvane.count",        "orvane.data",          "orvane.firmware",
    "orvane.sd_card",      "orvane.status.first",  "orvane.status.second",
    "orvane.status.third", "orvane.status.fourth", "orvane.status.fifth",
    "orvane.core_size",    "orvane.erase_failed",  "orvane.echoed_slot",
    "orvane.request_in",   "orvane.reply_in",      "orvane.timed_out"};

// Every frame the dissector decoded, its fields by name.
std::vector<Row> decode(const std::string &capture, std::string *error) {
  std::vector<std::string> args = {
      "-2", "-n",          "-X", "lua_script:" DISSECTOR_PATH,
      "-r", capture,       "-Y", "orvane",
      "-T", "fields",      "-E", "separator=/t",
      "-E", "occurrence=f"};
  for (const std::string &field : kFields) {
    args.push_back("-e");
    args.push_back(field);
  }
  ProcessResult result = run_process(TSHARK_PATH, args);
  std::vector<Row> rows;
  if (result.status != 0) {
    *error = result.err;
    return rows;
  }
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    size_t start = 0;
    for (const std::string &field : kFields) {
      size_t tab = line.find('\t', start);
      row[field] = line.substr(
          start, tab == std::string::npos ? std::string::npos : tab - start);
      start = tab == std::string::npos ? line.size() : tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

long number(const std::string &text) {
  if (text == "True")
    return 1;
  if (text == "False")
    return 0;
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 0);
}

std::string hex(const std::vector<unsigned> &bytes, size_t from, size_t to) {
  std::string text;
  char byte[4];
  for (size_t i = from; i < to && i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    text += byte;
  }
  return text;
}

// One line of the board's log: "N > status=S op=OP#n: bytes".
struct Logged {
  bool request = false;
  int status = 0;
  int opcode = -1;
  int nth = 0;
  std::vector<unsigned> bytes;
};

std::vector<Logged> read_log(const std::string &text) {
  std::vector<Logged> all;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Logged entry;
    char direction = 0;
    unsigned long long transfer = 0;
    unsigned opcode = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%llu %c status=%d op=%x#%d:%n", &transfer,
                    &direction, &entry.status, &opcode, &entry.nth,
                    &used) == 5) {
      entry.opcode = static_cast<int>(opcode);
    } else if (std::sscanf(line.c_str(), "%llu %c status=%d op=-:%n", &transfer,
                           &direction, &entry.status, &used) != 3) {
      ADD_FAILURE() << "unreadable log line: " << line;
      continue;
    }
    entry.request = direction == '>';
    std::istringstream rest(line.substr(static_cast<size_t>(used)));
    for (unsigned byte; rest >> std::hex >> byte;)
      entry.bytes.push_back(byte);
    all.push_back(entry);
  }
  return all;
}

unsigned le32(const std::vector<unsigned> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24;
}

// What the test has the board answer: the status query's reply bytes 2 to
// 11 (each output where a neighbouring byte would read otherwise), and the
// sector whose erase fails (slot 3's second, which record-probe writes).
const char kStatus[] = "0x80,1,0x10,0,0,0,0,0,7,9";
constexpr int kFailingSector = 49;

TEST(Dissector, DecodesARecordedRunAsTheBoardLoggedIt) {
  TempDir dir;
  const std::string capture = dir.path() + "/probe.pcapng";
  const std::string log = dir.path() + "/board.log";
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  ProcessResult run = run_process(
      ORVANE_EMU_PATH,
      {"--log", log, "--firmware", "0x31", "--sd", "0", "--status", kStatus,
       "--fault", "0x08#2/reply:timeout", "--erase-fail",
       std::to_string(kFailingSector), "--", RECORD_PROBE_PATH, capture},
      options);
  ASSERT_EQ(run.status, 0) << run.err;

  std::string error;
  const std::vector<Row> rows = decode(capture, &error);
  ASSERT_EQ(error, "");
  const std::vector<Logged> logged = read_log(dir.read("board.log"));

  // Transfers that carried a report, in order: each request, and each
  // reply that arrived. A read that timed out carries none.
  std::vector<const Logged *> reports;
  for (const Logged &entry : logged)
    if (entry.request || entry.status == 0)
      reports.push_back(&entry);
  std::vector<const Row *> decoded;
  std::vector<const Row *> timeouts;
  for (const Row &row : rows)
    (row.at("orvane.report").empty() ? timeouts : decoded).push_back(&row);
  ASSERT_EQ(decoded.size(), reports.size());

  std::map<std::pair<int, int>, long> request_frames; // (opcode, nth)
  std::map<long, long> reply_of;                      // request -> reply
  std::map<long, long> erased;                        // request -> sector
  std::vector<long> erases_failed; // the sectors whose erase reply says so
  int statuses = 0;
  std::set<int> requested;
  std::set<int> answered;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Logged &entry = *reports[i];
    const Row &row = *decoded[i];
    const std::vector<unsigned> &b = entry.bytes;
    SCOPED_TRACE("transfer with report " + std::to_string(i + 1) + ", frame " +
                 row.at("frame.number"));
    ASSERT_EQ(b.size(), 34u);
    const long frame = number(row.at("frame.number"));
    EXPECT_EQ(number(row.at("orvane.report")), entry.request ? 0 : 1);
    EXPECT_EQ(number(row.at("orvane.opcode")), entry.opcode);
    auto field = [&row](const char *name) { return number(row.at(name)); };
    if (entry.request) {
      requested.insert(entry.opcode);
      request_frames[std::make_pair(entry.opcode, entry.nth)] = frame;
      switch (entry.opcode) {
      case 0x03:
        EXPECT_EQ(field("orvane.sector"), b[2]);
        erased[frame] = field("orvane.sector");
        break;
      case 0x06:
        EXPECT_EQ(field("orvane.slot"), b[1]);
        break;
      case 0x08:
        EXPECT_EQ(field("orvane.slot"), b[2]);
        break;
      case 0x90:
      case 0x92:
      case 0xB0:
      case 0xB1:
        EXPECT_EQ(field("orvane.address"), le32(b, 2));
        break;
      case 0x02:
        EXPECT_EQ(row.at("orvane.data"), hex(b, 2, 34));
        break;
      case 0x93:
        EXPECT_EQ(field("orvane.count"), b[1]);
        EXPECT_EQ(row.at("orvane.data"), hex(b, 2, 2 + b[1]));
        break;
      }
      continue;
    }
    answered.insert(entry.opcode);
    const long request =
        request_frames[std::make_pair(entry.opcode, entry.nth)];
    EXPECT_EQ(field("orvane.request_in"), request);
    reply_of[request] = frame;
    switch (entry.opcode) {
    case 0x01:
    case 0x90:
      EXPECT_EQ(row.at("orvane.data"), hex(b, 2, 34));
      break;
    case 0x03:
      if (field("orvane.erase_failed") == 1)
        erases_failed.push_back(erased[request]);
      else
        EXPECT_EQ(field("orvane.erase_failed"), 0);
      break;
    case 0x04:
      // As kStatus sets them.
      ++statuses;
      EXPECT_EQ(field("orvane.status.first"), 1);
      EXPECT_EQ(field("orvane.status.second"), 1);
      EXPECT_EQ(field("orvane.status.third"), 1);
      EXPECT_EQ(field("orvane.status.fourth"), 9);
      EXPECT_EQ(field("orvane.status.fifth"), 7);
      break;
    case 0x06:
      EXPECT_EQ(field("orvane.core_size"), b[2] << 16 | b[3] << 8 | b[4]);
      break;
    case 0x08:
      EXPECT_EQ(field("orvane.echoed_slot"), b[3]);
      break;
    case 0xF0:
      EXPECT_EQ(field("orvane.sd_card"), b[2]);
      EXPECT_EQ(field("orvane.firmware"), b[3]);
      break;
    }
  }
  // Each request knows its reply; the one whose reply timed out says so.
  for (const Row *row : decoded) {
    if (number(row->at("orvane.report")) != 0)
      continue;
    const long frame = number(row->at("frame.number"));
    const auto reply = reply_of.find(frame);
    EXPECT_EQ(number(row->at("orvane.reply_in")),
              reply == reply_of.end() ? -1 : reply->second)
        << "frame " << frame;
    const long timed_out_request = request_frames[{0x08, 2}];
    const bool timed_out = frame == timed_out_request;
    EXPECT_EQ(number(row->at("orvane.timed_out")), timed_out ? 1 : -1)
        << "frame " << frame;
  }
  // The erase the test made fail was answered so, and no other.
  EXPECT_EQ(erases_failed, std::vector<long>{kFailingSector});
  EXPECT_EQ(statuses, 1);
  ASSERT_EQ(timeouts.size(), 1u);
  const long timed_out_request = request_frames[{0x08, 2}];
  EXPECT_EQ(number(timeouts[0]->at("orvane.request_in")), timed_out_request);

  // Every request here was answered or timed out, so none is called
  // unanswered: neither in two passes nor in one, where a request is
  // decoded before its reply has been read.
  for (const char *passes : {"-2", "-1"}) {
    std::vector<std::string> args = {
        "-n",     "-X", "lua_script:" DISSECTOR_PATH, "-r", capture, "-Y",
        "orvane", "-V"};
    if (std::string(passes) == "-2")
      args.insert(args.begin(), passes);
    ProcessResult verbose = run_process(TSHARK_PATH, args);
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("No reply to this request"), std::string::npos)
        << passes;
  }

  // The whole command set went over the wire, and every reply.
  EXPECT_EQ(requested,
            (std::set<int>{0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x90,
                           0x92, 0x93, 0x9F, 0xB0, 0xB1, 0xF0, 0xF1}));
  EXPECT_EQ(answered, (std::set<int>{0x01, 0x02, 0x03, 0x04, 0x06, 0x08, 0x90,
                                     0x92, 0x93, 0x9F, 0xF0}));
}

// Requests that ended every way a capture can show, in a capture written
// from usbmon's layout: only those with neither a reply nor a read that
// timed out are called unanswered.
TEST(Dissector, OnlyARequestWithoutAnyReplyIsCalledUnanswered) {
  using captures::Outcome;
  const struct {
    const char *name;
    uint8_t opcode;
    int device;
    std::optional<Outcome> read; // the read after the request, if any
    bool timed_out;
    bool unanswered;
  } rows[] = {
      {"answered", 0xF0, 2, Outcome::Ok, false, false},
      {"FPGA reset, which has no reply", 0x07, 2, std::nullopt, false, false},
      {"timed out", 0x08, 2, Outcome::Timeout, true, false},
      {"timed out, unlinked", 0x06, 2, Outcome::Unlinked, true, false},
      {"stall", 0x90, 2, Outcome::Stall, false, true},
      {"board gone", 0x01, 2, Outcome::NoDevice, false, true},
      {"another board's, the capture ends", 0x03, 3, std::nullopt, false, true},
  };
  std::vector<captures::Transfer> transfers;
  int64_t now = 1700000000000000;
  for (const auto &row : rows) {
    captures::Transfer request;
    request.device = row.device;
    request.data = captures::Bytes(34, 0);
    request.data[0] = row.opcode;
    request.submitted_us = now;
    request.completed_us = now + 100;
    transfers.push_back(request);
    if (row.read) {
      captures::Transfer read = request;
      read.endpoint = 0x81;
      read.outcome = *row.read;
      read.submitted_us = now + 200;
      read.completed_us = now + 900;
      transfers.push_back(read);
    }
    now += 1000;
  }
  const captures::Bytes bytes = captures::write_capture(
      {captures::Container::Pcapng, 220, false}, transfers);
  TempDir dir;
  dir.write("ends.pcapng", std::string(bytes.begin(), bytes.end()));
  ProcessResult run =
      run_process(TSHARK_PATH, {"-2", "-n",
                                "-X", "lua_script:" DISSECTOR_PATH,
                                "-r", dir.path() + "/ends.pcapng",
                                "-Y", "orvane.report == 0",
                                "-T", "fields",
                                "-E", "separator=/t",
                                "-E", "occurrence=a",
                                "-E", "aggregator=|",
                                "-e", "orvane.opcode",
                                "-e", "orvane.timed_out",
                                "-e", "_ws.expert.message"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    std::istringstream fields(line);
    std::string opcode, timed_out, experts;
    std::getline(fields, opcode, '\t');
    std::getline(fields, timed_out, '\t');
    std::getline(fields, experts, '\t');
    EXPECT_EQ(number(opcode), row.opcode) << line;
    EXPECT_EQ(number(timed_out) == 1, row.timed_out) << line;
    EXPECT_EQ(experts.find("No reply to this request") != std::string::npos,
              row.unanswered)
        << line;
  }
  std::string more;
  EXPECT_FALSE(std::getline(lines, more)) << more;
}

TEST(Dissector, DecodesAWindowsCapture) {
  // A version query answered with firmware 0x25 and no card, then a core
  // start whose reply was cancelled, in USBPcap's layout.
  std::string error;
  const std::vector<Row> rows = decode(CAPTURE_CORPUS "/pcapng-249", &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("orvane.opcode"), "0xf0");
  EXPECT_EQ(rows[0].at("orvane.reply_in"), rows[1].at("frame.number"));
  EXPECT_EQ(rows[1].at("orvane.firmware"), "0x25");
  EXPECT_EQ(rows[1].at("orvane.sd_card"), "0x01");
  EXPECT_EQ(rows[2].at("orvane.opcode"), "0x06");
  EXPECT_EQ(number(rows[2].at("orvane.slot")), 3);
  EXPECT_EQ(number(rows[2].at("orvane.timed_out")), 1);
  EXPECT_EQ(rows[3].at("orvane.request_in"), rows[2].at("frame.number"));
}

} // namespace

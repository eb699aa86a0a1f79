// Replay of captures against the device library in-process: every form of
// capture stands in for the board, a program that goes another way is told
// where, and damaged or foreign captures are refused with a clear message.
#include <filesystem>
#include <fstream>
#include <random>

#include "capture.h"
#include "capture_forms.h"
#include "link_support.h"
#include "replay.h"

namespace {

namespace fs = std::filesystem;
using captures::Bytes;
using captures::Container;
using captures::Form;
using captures::nothing_left;
using captures::Outcome;
using captures::Transfer;
using linktest::capture;
using linktest::Output;

// Zero fill lets a test spell out just the leading bytes: report({CMD_SET_JTAG_SLOT, 0, 3}) is a
// full 34-byte report with 3 in byte 2 and zeros after it. std::copy checks no bound, so the head
// must not be longer than REPORT_SIZE.
Bytes report(std::initializer_list<uint8_t> head) {
  Bytes bytes(REPORT_SIZE, 0);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

// Bus, device, transfer type and times keep the defaults of Transfer until on(), timed() or the
// test itself sets them. The replay tests count on those defaults: they expect bus 1 device 2
// without ever naming it.
Transfer on_endpoint(uint8_t endpoint, Bytes data, Outcome outcome) {
  Transfer t;
  t.endpoint = endpoint;
  t.data = std::move(data);
  t.outcome = outcome;
  return t;
}

Transfer out(Bytes data, Outcome outcome = Outcome::Ok) {
  return on_endpoint(0x02, std::move(data), outcome);
}

// A read that failed is written with no data and its outcome, as in({}, Outcome::Stall).
Transfer in(Bytes data, Outcome outcome = Outcome::Ok) {
  return on_endpoint(0x81, std::move(data), outcome);
}

// Times 1 ms apart, as a session would show them.
std::vector<Transfer> timed(std::vector<Transfer> transfers) {
  // Microseconds. The first transfer runs from 1700000000000000 to 700 later and the second is
  // submitted at 1000, so 300 pass between them and no two overlap. Times set before the call are
  // overwritten; a test that wants its own must set them afterwards.
  int64_t now = 1700000000000000;
  for (Transfer &t : transfers) {
    t.submitted_us = now;
    t.completed_us = now + 700;
    now += 1000;
  }
  return transfers;
}

// A version query, a JTAG slot echoed, a core start whose reply never
// came (then the read for it before the next request), a block read that
// stalled, and a board that was gone.
std::vector<Transfer> session() {
  // Twelve transfers. The leading nothing_left() is the read that opening the link makes before
  // any request; without it the replay would differ at the very first transfer.
  return timed({nothing_left(), out(report({CMD_GET_VERSION})),
                in(report({CMD_GET_VERSION, 0, 0, 0x42})),
                out(report({CMD_SET_JTAG_SLOT, 0, 3})),
                in(report({CMD_SET_JTAG_SLOT, 0, 0, 3})),
                out(report({CMD_START_CORE, 2})), in({}, Outcome::Timeout),
                in({}, Outcome::Timeout), out(report({CMD_READ_BLOCK})),
                in({}, Outcome::Stall), out(report({CMD_GET_VERSION})),
                in({}, Outcome::Gone)});
}

// Container, link type and a further flag of the writer. Of the link types, 220 and 189 are Linux
// usbmon with a 64-byte and a 48-byte header, and 249 is USBPcap from Windows. The last two rows
// repeat the first and the fifth with the flag set.
const Form kForms[] = {
    {Container::Pcapng, 220, false}, {Container::Pcapng, 189, false},
    {Container::Pcapng, 249, false}, {Container::Pcap, 220, false},
    {Container::Pcap, 189, false},   {Container::Pcap, 249, false},
    {Container::Pcapng, 220, true},  {Container::Pcap, 189, true},
};

// Gives each test a directory of its own for capture files and, through replay(), an open link
// whose board answers from such a file.
class ReplayTest : public testing::Test {
protected:
  void SetUp() override {
    std::random_device random;
    dir_ =
        fs::temp_directory_path() / ("replay-test-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  // The link is closed before its capture file is removed. The error_code overload keeps a failed
  // removal from throwing out of the teardown.
  void TearDown() override {
    capture([] { orvane_usb_close(); });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string put(const std::string &name, const Bytes &bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode, or Windows would expand each 0x0A byte of the capture to two. The stream is
    // closed on return, so the file is complete before the caller uses the path.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The board answers from the capture; the link is opened on it.
  emu::Replay &replay(const Bytes &bytes) {
    // Tests call this in a loop, so the link left open by the round before is closed before its
    // board is replaced and the same file is overwritten.
    capture([] { orvane_usb_close(); });
    emu::Config config;
    config.replay_path = put("capture", bytes);
    emu::fake_reset(config);
    // Opening already consumes the first recorded transfer, so a capture given to replay() has to
    // begin with nothing_left().
    Output output = capture([] { EXPECT_EQ(orvane_usb_init(0), 0); });
    EXPECT_EQ(output.out + output.err, "");
    // The cast is unchecked and relies on replay_path having put an emu::Replay into the board's
    // config. The object belongs to that config: take a new reference after each call rather than
    // keep an old one.
    return static_cast<emu::Replay &>(*emu::fake_board().config().replay);
  }

  fs::path dir_;
};

TEST_F(ReplayTest, EveryFormStandsInForTheBoard) {
  for (const Form &form : kForms) {
    SCOPED_TRACE(captures::form_name(form));
    emu::Replay &r = replay(captures::write_capture(form, session()));
    int32_t version = 0;
    // Starts at 7 so that the 0 expected below proves the call wrote it.
    int32_t card = 7;
    uint8_t block[BLOCK_SIZE] = {};
    // The order must follow session(). After the opening's one transfer, the version query and the
    // slot take two each, the core start two (request and timed-out read), the block read three
    // (the late read for the core start, its request, the stall) and the last query two: 1 + 2 + 2
    // + 2 + 3 + 2 = 12, the count that used() must give.
    Output output = capture([&] {
      EXPECT_EQ(orvane_getversion(&version, &card), 0);
      EXPECT_EQ(orvane_setjtagslot(3), 0);
      EXPECT_EQ(orvane_startcore(2), -1);
      EXPECT_EQ(cmd_read_block(block), -1);
      EXPECT_EQ(orvane_getversion(nullptr, nullptr), -1);
    });
    EXPECT_EQ(version, 0x42);
    EXPECT_EQ(card, 0);
    // Each recorded failure came back as the failure libusb reports.
    EXPECT_NE(output.err.find("(-7) LIBUSB_ERROR_TIMEOUT"), std::string::npos)
        << output.err;
    EXPECT_NE(output.err.find("Receive timeout (orvane_startcore)"),
              std::string::npos);
    EXPECT_NE(output.err.find("(-9) LIBUSB_ERROR_PIPE"), std::string::npos);
    EXPECT_NE(output.err.find("(-4) LIBUSB_ERROR_NO_DEVICE"),
              std::string::npos);
    // The recorded Gone has to mark the link itself as lost, beyond failing the one call.
    EXPECT_EQ(orvane_usb_lost(), 1);
    EXPECT_EQ(r.report(), "");
    EXPECT_EQ(r.used(), 12u);
    EXPECT_EQ(r.device().bus, 1);
    EXPECT_EQ(r.device().device, 2);
  }
}

TEST_F(ReplayTest, TheFirstDifferenceIsReportedAndTheBoardIsPulledOut) {
  // Three transfers in six frames, as a submission and a completion are written for each. The
  // messages below cite a request by its submission and a read by its completion, the frames that
  // hold the data: transfer 2 is frame 3, transfer 3 is frame 6.
  const std::vector<Transfer> version =
      timed({nothing_left(), out(report({CMD_GET_VERSION})),
             in(report({CMD_GET_VERSION, 0, 1, 0x25}))});
  struct Row {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*program)();
    // Looked for as substrings of the report, so the start of a hex dump is enough.
    std::vector<std::string> lines;
    bool diverges; // the board acts as unplugged from then on
  };
  const Row rows[] = {
      {"another request",
       [] { orvane_setjtagslot(1); },
       {"transfer 2 differs from the capture (frame 3)",
        "  expected: OUT 34 bytes: f0 00 00",
        "  got:      OUT 34 bytes: 08 00 01 00", "  first difference at byte 0",
        "the board acted as unplugged from then on"},
       true},
      {"a request where a read was recorded",
       [] {
         // orvane_writedata sends without reading a reply, so the second request arrives where the
         // capture has the answer to the first.
         orvane_writedata(report({CMD_GET_VERSION}).data());
         orvane_writedata(report({CMD_FPGA_RESET}).data());
       },
       {"transfer 3 differs from the capture (frame 6)",
        "  expected: IN, a read answered with 34 bytes: f0 00 01 25 00",
        "  got:      OUT 34 bytes: 07 00"},
       true},
      {"past the end",
       [] {
         // The opening and the first query use up the three transfers; the second query's request
         // is the fourth.
         orvane_getversion(nullptr, nullptr);
         orvane_getversion(nullptr, nullptr);
       },
       {"transfer 4 goes past the end of the capture",
        "  got:      OUT 34 bytes: f0 00"},
       true},
      {"stopped early",
       [] { orvane_writedata(report({CMD_GET_VERSION}).data()); },
       {"the program stopped after transfer 2; the capture goes on (frame 6)",
        "  expected: IN, a read answered with 34 bytes: f0 00 01 25"},
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Replay &r = replay(
        captures::write_capture({Container::Pcapng, 220, false}, version));
    capture(row.program);
    // Taken before the extra query further down, so the text describes what the row's program did
    // and nothing else.
    const std::string text = r.report();
    EXPECT_EQ(text.rfind("replay of ", 0), 0u) << text;
    EXPECT_NE(text.find("(bus 1 device 2, 3 transfers)"), std::string::npos);
    for (const std::string &line : row.lines)
      EXPECT_NE(text.find(line), std::string::npos)
          << "missing: " << line << "\nin: " << text;
    // After a difference nothing more reaches the program; a program that
    // stops early leaves the board plugged in.
    EXPECT_EQ(r.diverged(), row.diverges);
    EXPECT_EQ(emu::fake_board().unplugged(), row.diverges);
    if (row.diverges) {
      // One more query shows the unplugged state from the program's side: the call fails with the
      // error libusb gives for a device that is gone.
      int result = 0;
      Output output =
          capture([&] { result = orvane_getversion(nullptr, nullptr); });
      EXPECT_EQ(result, -1);
      EXPECT_NE(output.err.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos);
    }
  }
}

TEST_F(ReplayTest, TimingKeepsTheRecordedGapsBetweenRequestAndReply) {
  // Loaded straight into emu::Replay without opening a link, so there is no leading nothing_left()
  // here.
  std::vector<Transfer> transfers = timed(
      {out(report({CMD_ERASE_SECTOR, 0, 5})), in(report({CMD_ERASE_SECTOR}))});
  // Relative to the request's submission, the request completes at 700, the read is submitted at
  // 2000 and the reply arrives at 250400. Counted from the read's own submission the wait would be
  // just 248400, so the expected 250000 shows that the time the board spent before the read was
  // posted is included.
  transfers[1].submitted_us = transfers[0].submitted_us + 2000;
  transfers[1].completed_us = transfers[0].submitted_us + 250400;
  const Bytes bytes =
      captures::write_capture({Container::Pcapng, 249, false}, transfers);
  const std::string path = put("erase", bytes);
  for (bool timing : {false, true}) {
    std::string error;
    auto r = emu::Replay::load(path, 1, 1, 0, 0, timing, &error);
    ASSERT_NE(r, nullptr) << error;
    const Bytes request = report({CMD_ERASE_SECTOR, 0, 5});
    EXPECT_EQ(r->request(request.data(), REPORT_SIZE).status, emu::kOk);
    uint8_t buffer[REPORT_SIZE];
    // The delay is handed back for the caller to apply. Without timing it is 0, whatever the
    // capture says.
    EXPECT_EQ(r->reply(buffer, REPORT_SIZE).delay_us, timing ? 250000u : 0u);
  }
}

// Turns a well-formed capture into a damaged one.
struct Damage {
  // The writer first makes a valid capture of transfers in the given form, then change damages its
  // bytes in place. Rows whose fault lies in the transfers themselves have a change that does
  // nothing. message need only occur somewhere in the error.
  const char *name;
  Form form;
  std::vector<Transfer> transfers;
  void (*change)(Bytes &);
  std::string message;
};

// memcpy because the offset need not be aligned. The value goes in with the host's byte order, and
// the four bytes from at must lie inside the file.
void set32(Bytes &bytes, size_t at, uint32_t value) {
  std::memcpy(&bytes[at], &value, 4);
}

// In a pcapng file of this writer the first packet block starts after a
// 28-byte section header and a 20-byte interface description; its packet
// 28 bytes further on.
constexpr size_t kFirstBlock = 48;
// The 28 bytes before the packet are seven 32-bit fields; the rows below patch the block length at
// offset 4 and the captured length at offset 20.
constexpr size_t kFirstPacket = kFirstBlock + 28;
// A pcap file: 24-byte header, then 16 bytes before the first packet.
constexpr size_t kFirstRecord = 24;

std::vector<Transfer> version_query() {
  return timed({out(report({CMD_GET_VERSION})), in(report({CMD_GET_VERSION}))});
}

// Moves a transfer to another device, for captures that hold more than one.
Transfer on(Transfer t, int bus, int device) {
  t.bus = bus;
  t.device = device;
  return t;
}

TEST(CaptureTest, RefusesDamagedAndForeignCaptures) {
  const Form ng = {Container::Pcapng, 220, false};
  const Form pcap = {Container::Pcap, 220, false};
  const Form windows = {Container::Pcapng, 249, false};
  // These two go second in their captures, after a good request that takes frames 1 and 2, so the
  // errors name frame 3.
  Transfer other_endpoint = out(report({1}));
  other_endpoint.endpoint = 0x83;
  Transfer bulk = out(report({1}));
  bulk.transfer_type = 3;
  // Offsets used below: the link type is at 28 + 8 in pcapng and at 20 in pcap; a pcap record has
  // its captured length at 8. In a usbmon header the event type is at 8, the transfer's length at
  // 32 and the captured data length at 36. Setting that last one to 40 claims more data than the
  // 34 bytes the packet holds. A USBPcap packet starts with its header length.
  const Damage rows[] = {
      {"empty",
       ng,
       {},
       [](Bytes &b) { b.clear(); },
       "not a capture: the file is empty"},
      {"text",
       ng,
       {},
       [](Bytes &b) { b.assign(40, 'x'); },
       "not a capture: neither pcapng nor pcap"},
      {"pcapng cut inside a block", ng, version_query(),
       [](Bytes &b) { b.resize(b.size() - 10); }, "truncated"},
      {"absurd block length", ng, version_query(),
       [](Bytes &b) { set32(b, kFirstBlock + 4, 0x7FFFFFF0); },
       "an absurd block length of 2147483632"},
      {"block lengths disagree", ng, version_query(),
       [](Bytes &b) { set32(b, kFirstBlock + 4, 100); },
       "its length at the end differs"},
      {"packet larger than its block", ng, version_query(),
       [](Bytes &b) { set32(b, kFirstBlock + 20, 5000); },
       "a captured length of 5000 bytes that its block cannot hold"},
      {"unknown link type in pcapng", ng, version_query(),
       [](Bytes &b) { b[28 + 8] = 1; },
       "interface 0: link type 1 is not a USB "
       "capture"},
      {"unknown link type in pcap", pcap, version_query(),
       [](Bytes &b) { set32(b, 20, 1); }, "link type 1 is not a USB capture"},
      {"pcap cut inside a record", pcap, version_query(),
       [](Bytes &b) { b.resize(b.size() - 3); }, "truncated"},
      {"pcap absurd captured length", pcap, version_query(),
       [](Bytes &b) { set32(b, kFirstRecord + 8, 0xFFFFFFF0); },
       "frame 1: an absurd captured length"},
      {"usbmon header cut short", pcap, version_query(),
       [](Bytes &b) {
         // The file is cut to match the new captured length, 24 + 16 + 30 = 70 bytes. The record
         // is then whole, and the error must come from the 64-byte usbmon header rather than from
         // the end of the file.
         set32(b, kFirstRecord + 8, 30);
         b.resize(kFirstRecord + 16 + 30);
       },
       "frame 1: cut short inside its usbmon header"},
      {"absurd usbmon length", ng, version_query(),
       [](Bytes &b) { set32(b, kFirstPacket + 32, 0x40000000); },
       "frame 1: an absurd length of 1073741824 bytes"},
      {"unknown usbmon event", ng, version_query(),
       [](Bytes &b) { b[kFirstPacket + 8] = 'Z'; },
       "frame 1: unknown usbmon event type 0x5a"},
      {"USBPcap header longer than its packet", windows, version_query(),
       [](Bytes &b) { b[kFirstPacket] = 200; },
       "frame 1: a USBPcap header "
       "length of 200 bytes"},
      {"request cut by the snap length", ng, version_query(),
       [](Bytes &b) { set32(b, kFirstPacket + 36, 40); },
       "frame 1: the request's data was cut short"},
      {"request longer than a packet", ng,
       timed({out(Bytes(65, 1)), in(report({1}))}), [](Bytes &) {},
       "frame 1: a request of 65 bytes; the Orvane's endpoints move at most "
       "64"},
      {"an endpoint the board lacks", ng,
       timed({out(report({1})), other_endpoint}), [](Bytes &) {},
       "frame 3: a transfer on endpoint 0x83, which the Orvane does not have"},
      {"bulk transfers", ng, timed({out(report({1})), bulk}), [](Bytes &) {},
       "frame 3: endpoint 0x02 carries a transfer of type 3"},
      {"completion without its submission", ng, version_query(),
       [](Bytes &b) { b[kFirstPacket + 8] = 'C'; },
       "frame 1 completes a transfer whose submission is not in the capture"},
      {"no Orvane at all",
       ng,
       {},
       [](Bytes &) {},
       "the capture holds no Orvane"},
      {"several Orvanes", ng,
       timed({on(out(report({1})), 1, 2), on(out(report({1})), 2, 5)}),
       [](Bytes &) {},
       "several Orvanes; choose one with --replay-device BUS:DEVICE:\n"
       "  bus 1 device 2: 1 transfer\n  bus 2 device 5: 1 transfer"},
  };
  for (const Damage &row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = captures::write_capture(row.form, row.transfers);
    row.change(bytes);
    std::vector<emu::RecordedTransfer> transfers;
    emu::RecordedDevice chosen;
    std::string error;
    // The ids are the board's vendor and product; the two zeros name no bus or device, which is
    // why two candidates are an error.
    EXPECT_FALSE(emu::recorded_transfers(bytes.data(), bytes.size(), 0x1234,
                                         0x5678, 0, 0, &transfers, &chosen,
                                         &error));
    EXPECT_NE(error.find(row.message), std::string::npos)
        << "expected: " << row.message << "\ngot: " << error;
  }
}

TEST(CaptureTest, ChoosesTheOrvaneAmongSeveralDevices) {
  // A device descriptor read during enumeration tells another device from
  // the board, even on the board's endpoints.
  Transfer descriptor;
  // A control transfer on endpoint 0, carrying the 18-byte standard descriptor. Bytes 8 to 11 hold
  // vendor 0x1111 and product 0x2222, which do not match the 0x1234 and 0x5678 asked for below.
  descriptor.endpoint = 0x80;
  descriptor.transfer_type = 2;
  descriptor.bus = 1;
  descriptor.device = 7;
  descriptor.data = {18,   1,    0,    2, 0, 0, 0, 64, 0x11,
                     0x11, 0x22, 0x22, 0, 1, 1, 2, 3,  1};
  const std::vector<Transfer> mixed = timed(
      {descriptor, on(out(report({0xAA})), 1, 7), on(in(report({0xAA})), 1, 7),
       on(out(report({1})), 3, 4), on(in(report({1, 2})), 3, 4),
       on(out(report({2})), 2, 9), on(in(report({2})), 2, 9)});
  const Bytes bytes =
      captures::write_capture({Container::Pcapng, 220, false}, mixed);
  struct Row {
    int bus, device;
    bool ok;
    uint8_t request;
  };
  // The devices at 3:4 and 2:9 have no descriptor in the capture and remain candidates, told apart
  // by the first byte of their request. 1:7 is refused even when named, 5:5 is not in the capture,
  // and 0:0 makes no choice between the two candidates.
  const Row rows[] = {{3, 4, true, 1},
                      {2, 9, true, 2},
                      {1, 7, false, 0},
                      {5, 5, false, 0},
                      {0, 0, false, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.bus) + ":" + std::to_string(row.device));
    std::vector<emu::RecordedTransfer> transfers;
    emu::RecordedDevice chosen;
    std::string error;
    const bool ok = emu::recorded_transfers(bytes.data(), bytes.size(), 0x1234,
                                            0x5678, row.bus, row.device,
                                            &transfers, &chosen, &error);
    EXPECT_EQ(ok, row.ok) << error;
    if (ok) {
      EXPECT_EQ(chosen.bus, row.bus);
      EXPECT_EQ(chosen.device, row.device);
      // The capture holds seven transfers; those of the other devices must be filtered out.
      ASSERT_EQ(transfers.size(), 2u);
      EXPECT_EQ(transfers[0].request[0], row.request);
      EXPECT_TRUE(transfers[1].in);
    } else {
      // The other maker's device is never offered.
      EXPECT_EQ(error.find("bus 1 device 7:"), std::string::npos) << error;
      EXPECT_NE(error.find("bus 2 device 9: 2 transfers"), std::string::npos)
          << error;
    }
  }
}

TEST(CaptureTest, TheLastTransferMayBeCutOffByTheCaptureEnd) {
  // The cut below removes exactly one block, so the file stays well formed: 12 bytes for the
  // block's type and two lengths, 20 for its other fields, 64 of usbmon header and 34 of data
  // padded to 36, 132 in all. A cut inside a block is refused as truncated instead.
  Bytes bytes =
      captures::write_capture({Container::Pcapng, 220, false}, version_query());
  // The capture stopped while the reply was awaited: without its
  // completion block, the read is left out.
  bytes.resize(bytes.size() - (12 + 20 + 64 + 36));
  std::vector<emu::RecordedTransfer> transfers;
  emu::RecordedDevice chosen;
  std::string error;
  ASSERT_TRUE(emu::recorded_transfers(bytes.data(), bytes.size(), 1, 1, 0, 0,
                                      &transfers, &chosen, &error))
      << error;
  // The request survives because both of its frames come before the cut.
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].in);
}

TEST(BoardOptionsTest, ReplayOptionsGoTogether) {
  // Options that describe an emulated board, such as --firmware, are refused beside --replay,
  // while --serial is accepted. Bus 0 is refused because zero means that no device was chosen.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"--replay-device", "1:2"}, "--replay-device needs --replay"},
      {{"--replay-timing"}, "--replay-timing needs --replay"},
      {{"--replay", "x", "--fault", "3:timeout"},
       "--fault has no effect with --replay"},
      {{"--replay", "x", "--firmware", "3"},
       "--firmware has no effect with --replay"},
      {{"--replay", "x", "--replay-device", "1"},
       "bad value for --replay-device: '1'"},
      {{"--replay", "x", "--replay-device", "0:2"},
       "bad value for --replay-device: '0:2'"},
      {{"--replay", "x", "--replay-device", "3:7", "--replay-timing",
        "--serial", "S1"},
       ""},
  };
  for (const auto &row : rows) {
    std::vector<emu::Config> configs;
    std::vector<std::map<std::string, int>> seen;
    std::string error;
    const bool ok = emu::parse_boards(row.args, &configs, &seen, &error);
    EXPECT_EQ(ok, row.error.empty()) << error;
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    if (ok) {
      // These are the values of the row with 3:7. The path is just stored: the test creates no
      // file named x.
      EXPECT_EQ(configs[0].replay_path, "x");
      EXPECT_EQ(configs[0].replay_bus, 3);
      EXPECT_EQ(configs[0].replay_device, 7);
      EXPECT_TRUE(configs[0].replay_timing);
    }
  }
}

} // namespace

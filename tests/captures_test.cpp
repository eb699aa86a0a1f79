// Recorded sessions (tests/captures/sessions.json) replayed against the
// current programs under orvane-emu: a change in what goes over the wire
// fails them with the first differing transfer. Also what orvane-emu's
// replay does with a program that goes another way, with the recorded
// timing, and with captures it cannot replay.
//
// The captures are NAME.pcapng.gz beside sessions.json, with what the
// program printed in NAME.out and NAME.err. With
// ORVANE_CAPTURES_RECORD=1 in the environment the sessions that name board
// options are recorded anew against the board model instead, over the
// captures in the source tree (those recorded on a real board are kept).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_forms.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

struct Session {
  std::string name;
  std::string program; // orvane or update
  std::vector<std::string> args;
  std::map<std::string, std::string> files; // in the run: from tests/captures
  std::string input;
  // The board model's options it was recorded with; none for a session
  // recorded on a real board.
  std::optional<std::vector<std::string>> board;
  int status = 0;
};

std::vector<Session> load_sessions() {
  std::ifstream in(CAPTURES_DIR "/sessions.json");
  nlohmann::json list = nlohmann::json::parse(in, nullptr, false);
  std::vector<Session> sessions;
  if (!list.is_array())
    return sessions;
  for (const auto &entry : list) {
    Session s;
    s.name = entry.at("name").get<std::string>();
    s.program = entry.at("program").get<std::string>();
    s.args = entry.value("args", std::vector<std::string>());
    s.files = entry.value("files", std::map<std::string, std::string>());
    s.input = entry.value("stdin", std::string());
    if (entry.contains("board") && !entry.at("board").is_null())
      s.board = entry.at("board").get<std::vector<std::string>>();
    s.status = entry.at("status").get<int>();
    sessions.push_back(s);
  }
  return sessions;
}

std::string program_path(const std::string &name) {
  return name == "update" ? UPDATE_PATH : ORVANE_PATH;
}

ProcessOptions options_in(const TempDir &dir) {
  ProcessOptions options;
  options.cwd = dir.path();
  options.env["ASAN_OPTIONS"] = testbytes::asan_options();
  options.timeout_s = 300;
  return options;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The captures are kept compressed: a sector written and verified is some
// 4,000 transfers, a megabyte as it stands. Unpacked into `dir`.
std::string unpacked(const std::string &name, const TempDir &dir) {
  ProcessResult gunzip =
      run_process(GZIP_PATH, {"-dc", CAPTURES_DIR "/" + name + ".pcapng.gz"});
  EXPECT_EQ(gunzip.status, 0) << gunzip.err;
  dir.write(name + ".pcapng", gunzip.out);
  return dir.path() + "/" + name + ".pcapng";
}

class Captures : public testing::TestWithParam<Session> {};

void check_run(const Session &session, const ProcessResult &run);

TEST_P(Captures, ReplayAgainstTheProgram) {
  const Session &session = GetParam();
  TempDir dir;
  for (const auto &[target, source] : session.files) {
    fs::create_directories(fs::path(dir.path() + "/" + target).parent_path());
    fs::copy_file(CAPTURES_DIR "/" + source, dir.path() + "/" + target);
  }
  ProcessOptions options = options_in(dir);
  options.input = session.input;
  const bool record = std::getenv("ORVANE_CAPTURES_RECORD") != nullptr;
  const std::string capture = record
                                  ? dir.path() + "/" + session.name + ".pcapng"
                                  : unpacked(session.name, dir);
  std::vector<std::string> args;
  std::vector<std::string> program_args = session.args;
  if (record) {
    if (!session.board)
      GTEST_SKIP() << "recorded on a real board";
    for (const std::string &option : *session.board)
      args.push_back(fs::exists(CAPTURES_DIR "/" + option)
                         ? CAPTURES_DIR "/" + option
                         : option);
    if (session.program == "update")
      options.env["ORVANE_RECORD"] = capture;
    else
      program_args.insert(program_args.begin(), {"--record", capture});
  } else {
    args = {"--replay", capture};
  }
  args.push_back("--");
  args.push_back(program_path(session.program));
  args.insert(args.end(), program_args.begin(), program_args.end());
  // Replayed in both of the link's forms: the posted one asks for each
  // reply before its request goes out, and must send and print the same
  // (update, which keeps the plain form whatever the environment says,
  // too). Recorded in the plain one.
  for (const char *form : {"plain", "posted"}) {
    if (record && std::string(form) == "posted")
      continue;
    SCOPED_TRACE(std::string("ORVANE_LINK=") + form);
    options.env["ORVANE_LINK"] = form;
    check_run(session, run_process(ORVANE_EMU_PATH, args, options));
  }
  if (record) {
    ProcessResult packed = run_process(GZIP_PATH, {"-9n", "-c", capture});
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::ofstream out(CAPTURES_DIR "/" + session.name + ".pcapng.gz",
                      std::ios::binary);
    out << packed.out;
  }
}

// The replay's end and what the program printed, against what it printed
// when the session was stored.
void check_run(const Session &session, const ProcessResult &run) {
  EXPECT_EQ(run.status, session.status) << run.out << run.err;
  EXPECT_FALSE(contains(run.err, "orvane-emu:")) << run.err;
  // What the program printed, against what it printed when the session was
  // stored: written once and read by a person, never by this test, so that
  // recording the traffic again cannot carry a changed message along.
  for (const auto &[stream, text] :
       {std::pair<std::string, const std::string &>{"out", run.out},
        std::pair<std::string, const std::string &>{"err", run.err}}) {
    const std::string stored = CAPTURES_DIR "/" + session.name + "." + stream;
    std::ifstream in(stored, std::ios::binary);
    ASSERT_TRUE(in) << "no " << stored << "; the program printed:\n" << text;
    const std::string expected((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected)
        << "standard " << stream << " differs from " << stored;
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, Captures, testing::ValuesIn(load_sessions()),
                         [](const testing::TestParamInfo<Session> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });

TEST(Replay, AProgramThatGoesAnotherWayEndsAtTheFirstDifference) {
  TempDir dir;
  const std::string capture = unpacked("info", dir);
  ProcessResult run = run_process(
      ORVANE_EMU_PATH, {"--replay", capture, "--", ORVANE_PATH, "jtag", "3"},
      options_in(dir));
  EXPECT_EQ(run.status, 99) << run.err;
  const std::string heading =
      "orvane-emu: replay of " + capture + " (bus 1 device 2";
  for (const char *line :
       {heading.c_str(), "transfer 2 differs from the capture (frame 3)\n",
        "\n  expected: OUT 34 bytes: f0 00 00",
        "\n  got:      OUT 34 bytes: 08 00 03 00",
        "\n  first difference at byte 0\n",
        "the board acted as unplugged from then on\n",
        // The program saw a board that was pulled out.
        "orvane: the board was unplugged"})
    EXPECT_TRUE(contains(run.err, line)) << "missing: " << line << "\n"
                                         << run.err;
}

TEST(Replay, TimingKeepsTheRecordedTimeOfEachReply) {
  // orvane start 3, whose reply came 1.5 s after the request (the core
  // start waits up to 8 s for it).
  captures::Transfer request;
  request.data = captures::Bytes(34, 0);
  request.data[0] = 0x06;
  request.data[1] = 3;
  request.submitted_us = 1700000000000000;
  request.completed_us = request.submitted_us + 300;
  captures::Transfer reply;
  reply.endpoint = 0x81;
  reply.data = captures::Bytes(34, 0);
  reply.data[0] = 0x06;
  reply.data[4] = 0x10;
  reply.submitted_us = request.submitted_us + 400;
  reply.completed_us = request.submitted_us + 1500000;
  // Opening the link, the 10 ms read that finds nothing.
  captures::Transfer opening = captures::nothing_left();
  opening.submitted_us = request.submitted_us - 11000;
  opening.completed_us = request.submitted_us - 1000;
  TempDir dir;
  const captures::Bytes bytes = captures::write_capture(
      {captures::Container::Pcapng, 220, false}, {opening, request, reply});
  dir.write("start.pcapng", std::string(bytes.begin(), bytes.end()));
  for (bool timing : {false, true}) {
    std::vector<std::string> args = {"--replay", dir.path() + "/start.pcapng"};
    if (timing)
      args.push_back("--replay-timing");
    args.insert(args.end(), {"--", ORVANE_PATH, "start", "3"});
    const auto started = std::chrono::steady_clock::now();
    ProcessResult run = run_process(ORVANE_EMU_PATH, args, options_in(dir));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Started Core in Slot 3 (Size: 16)"))
        << run.out;
    if (timing) {
      EXPECT_GE(took, std::chrono::milliseconds(1500));
    }
  }
}

TEST(Replay, CapturesThatCannotStandInForTheBoardAreRefused) {
  TempDir dir;
  dir.write("text.pcapng", "this is no capture at all");
  captures::Transfer a;
  a.data = captures::Bytes(34, 0);
  captures::Transfer b = a;
  b.bus = 2;
  b.device = 5;
  const captures::Bytes two =
      captures::write_capture({captures::Container::Pcap, 189, false}, {a, b});
  dir.write("two.pcap", std::string(two.begin(), two.end()));
  const struct {
    std::vector<std::string> options;
    int status;
    std::string message;
  } rows[] = {
      {{"--replay", "missing.pcapng"},
       2,
       "orvane-emu: cannot read the capture missing.pcapng\n"},
      {{"--replay", "text.pcapng"},
       2,
       "orvane-emu: text.pcapng: not a capture: neither pcapng nor pcap\n"},
      {{"--replay", "two.pcap"},
       2,
       "several Orvanes; choose one with --replay-device BUS:DEVICE:\n"
       "  bus 1 device 2: 1 transfer\n  bus 2 device 5: 1 transfer\n"},
      {{"--replay", "text.pcapng", "--erase-fail", "3"},
       2,
       "--erase-fail has no effect with --replay"},
      // The chosen board sends one request and no reply: orvane devices
      // sends nothing, so the capture is not used up.
      {{"--replay", "two.pcap", "--replay-device", "2:5"},
       99,
       "the program stopped after transfer 0; the capture goes on (frame 3)"},
  };
  for (const auto &row : rows) {
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"--", ORVANE_PATH, "devices"});
    ProcessResult run = run_process(ORVANE_EMU_PATH, args, options_in(dir));
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_TRUE(contains(run.err, row.message))
        << "missing: " << row.message << "\n"
        << run.err;
  }
}

} // namespace

// `orvane` run as a process against the in-process board: what each
// command leaves in the flash and in files, what it prints, and its exit
// status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_forms.h"
#include "expected_image.h"
#include "frame_account.h"
#include "run_process.h"
#include "test_bytes.h"

namespace fs = std::filesystem;

namespace {

using testbytes::random_bytes;
using testbytes::read_bytes;

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

// The flash is 16 slots of 1 MiB, so slot n starts at address n * 0x100000; the addresses expected
// in the tests (0x5000a0, 0x700123, 0x300000) are worked out from this.
constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSlotSize = 1u << 20;

// Copies by range, so zero bytes inside the data survive; whole slot images pass through here on
// their way to a process's standard input.
std::string text(const Bytes &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// Requests with an opcode that the board took, from its transfer log.
size_t requests_of(const std::string &log, int opcode) {
  // The needle ends in '#', which the log puts between an opcode and its running number: opcode 1
  // is looked for as " > status=0 op=01#". A request logged with another status is not counted.
  // The run must have been made with logging on, since an empty log gives 0 for whatever opcode is
  // asked for.
  char needle[32];
  std::snprintf(needle, sizeof needle, " > status=0 op=%02x#", opcode);
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos;
       at = log.find(needle, at + 1))
    ++n;
  return n;
}

// Every slot but the erased ones holds a pattern that is never 0xFF, so
// that a byte written or erased by mistake shows.
Bytes seeded_flash() {
  // Slots 1, 5, 9 and 13 stay erased; the others hold i % 251, at most 250. As 251 is a prime that
  // does not divide the slot size, the same offset in two seeded slots holds different bytes, so
  // data taken from or put into the wrong slot shows as well. Tests that need an erased slot or
  // one without a valid record rely on this layout, for example slots 1 and 2.
  Bytes flash(kFlashSize, 0xFF);
  for (size_t i = 0; i < kFlashSize; ++i)
    if (i / kSlotSize % 4 != 1)
      flash[i] = static_cast<uint8_t>(i % 251);
  return flash;
}

// A slot's image, laid out independently of the library.
Bytes image_of(const Bytes &core, const Bytes &rom, const std::string &name) {
  return expected::image(core, rom, name);
}

// Overwrites just the image's own length and leaves the bytes behind it as they were. Nothing
// checks the length here: the image must fit its slot, or it would run on into the next one.
void place(Bytes &flash, size_t slot, const Bytes &image) {
  std::copy(image.begin(), image.end(), flash.begin() + slot * kSlotSize);
}

// Offset of the first difference, or -1.
long first_difference(const Bytes &a, const Bytes &b) {
  // When the sizes differ, the contents are not compared and the shorter length is returned, so
  // the empty flash of a run that never opened the board gives 0 and not -1. Equal sizes are also
  // what std::mismatch needs, since it is given no end for the second range.
  if (a.size() != b.size())
    return static_cast<long>(std::min(a.size(), b.size()));
  auto m = std::mismatch(a.begin(), a.end(), b.begin());
  return m.first == a.end() ? -1L : static_cast<long>(m.first - a.begin());
}

// What one run left behind: the process's output and exit status, the flash as the board dumped
// it, and the transfer log. It is a snapshot; a later run does not start from this flash unless
// the test assigns it to flash_.
struct ToolRun {
  ProcessResult process;
  Bytes flash; // after the run; empty when the board was never opened
  // Log lines with " > ", whatever their opcode and status. Zero is how the tests show that a
  // command was refused before it sent anything, which means something only when the log was on.
  int requests = 0;
  std::string log;
  // The tests expect 0 for success, 1 for a run that failed on the board or on an output file, 2
  // for arguments or input that are refused, and 3 for a comparison that found a difference.
  int status() const { return process.status; }
  // The parser takes the whole of standard output and throws on anything after the document, so a
  // stray message printed there fails the test too. The failure is recorded without ending the
  // test, and the caller gets a null document.
  Json json() const {
    try {
      return Json::parse(process.out);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "standard output is not one JSON document: " << e.what()
                    << "\n"
                    << process.out;
      return Json();
    }
  }
};

// Holds the temporary directory that the tool runs in and the flash that the next run starts with.
// Each call of orvane() is a new process with a new board loaded from flash_, so nothing carries
// over between runs by itself; a test that wants a sequence sets flash_ to the previous run's
// flash.
class ToolTest : public ::testing::Test {
protected:
  // Some tests also call this by hand inside a loop, to start each case from the seeded flash
  // again.
  void SetUp() override { flash_ = seeded_flash(); }

  // Runs orvane with the board holding flash_ and `board` options, and
  // `input` on standard input.
  ToolRun orvane(const std::vector<std::string> &args,
                 const std::string &board = "", bool log = true,
                 const std::string &input = "",
                 const std::map<std::string, std::string> &env = {}) {
    std::string seed = dir_.path() + "/seed.bin";
    // The seed file is 16 MiB, so it is written only when flash_ has changed since the last run.
    // The board's result goes to dump.bin, which leaves seed.bin equal to written_; a test must
    // not write seed.bin itself, or this comparison would no longer hold.
    if (flash_ != written_) {
      // The stream closes at the end of this block, so the file is complete before the process
      // that reads it starts.
      std::ofstream out(seed, std::ios::binary);
      out.write(reinterpret_cast<const char *>(flash_.data()),
                static_cast<std::streamsize>(flash_.size()));
      written_ = flash_;
    }
    // Files of the previous run are removed first. A run that never opens the board writes
    // neither, and would otherwise be credited with the earlier run's flash and requests.
    std::remove((dir_.path() + "/dump.bin").c_str());
    std::remove((dir_.path() + "/log.txt").c_str());
    ProcessOptions options;
    options.cwd = dir_.path();
    // Logging every transfer of the whole flash takes most of a run.
    options.env["ORVANE_EMU"] =
        "--flash " + seed + " --dump " + dir_.path() + "/dump.bin " +
        (log ? "--log " + dir_.path() + "/log.txt " : "") + board;
    options.input = input;
    // Applied last, so a test's own variables win over those set above, ORVANE_EMU included.
    for (const auto &[name, value] : env)
      options.env[name] = value;
    ToolRun run;
    run.process = run_process(ORVANE_INPROC, args, options);
    run.flash = read_bytes(dir_.path() + "/dump.bin");
    run.log = dir_.read("log.txt");
    std::istringstream lines(run.log);
    for (std::string line; std::getline(lines, line);)
      if (contains(line, " > "))
        ++run.requests;
    return run;
  }

  // For the test's own access to files. The tool has this directory as its working directory, so
  // its arguments can be bare names such as "core.rbf".
  std::string path(const std::string &name) const {
    return dir_.path() + "/" + name;
  }
  void write_file(const std::string &name, const Bytes &bytes) const {
    dir_.write(name, text(bytes));
  }

  // A board flash with a valid image in `slot`.
  Bytes with_image(size_t slot, const Bytes &image) {
    // Changes flash_ itself as well as returning it, so a caller may ignore the result.
    place(flash_, slot, image);
    return flash_;
  }

  TempDir dir_;
  // What the board holds when the next run starts; a run does not change it.
  Bytes flash_;
  Bytes written_; // what seed.bin holds
};

// The streams in the message are evaluated only when the status is wrong. A call to orvane() given
// as `run` is therefore made once when the check holds.
#define EXPECT_STATUS(run, expected)                                           \
  EXPECT_EQ((run).status(), expected) << "stdout:\n"                           \
                                      << (run).process.out << "\nstderr:\n"    \
                                      << (run).process.err

TEST_F(ToolTest, BadUsageAndInputAreRefusedBeforeAnyTraffic) {
  write_file("core.rbf", random_bytes(5000, 1));
  write_file("tiny.rbf", random_bytes(41, 2));
  write_file("huge.rbf", random_bytes(kSlotSize - 99 + 1, 3));
  write_file("rom.bin", random_bytes(100, 4));
  write_file("short.bin", random_bytes(kSlotSize - 1, 5));
  write_file("big.bin", random_bytes((16u << 20) + 1, 6));
  fs::create_directories(path("adir"));
  // Refused when written, although a record already in the flash may hold a name this long; the
  // info and extract tests cover that.
  const std::string long_name(64, 'n');
  // Each case fails for one reason: a missing or surplus argument, options that exclude each
  // other, a number that is no slot, or a file that is absent, a directory or the wrong size. For
  // mem read, 0x1000001 is one byte over the 16 MiB limit, and 0xFFFFFFF0 + 0x20 runs past the end
  // of a 32-bit address space. A new case must not depend on the state of the board, since no
  // request may go out.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--verbose", "--debug", "info"},
      {"start"},
      {"start", "16"},
      {"start", "-1"},
      {"start", "1x"},
      {"start", "0x"},
      {"jtag", "99999999999999999999999"},
      {"read", "3"},
      {"read", "3", "a", "b"},
      {"read", "--all", "3", "x.bin"},
      {"write", "3", "missing.rbf"},
      {"write", "3", "tiny.rbf"},
      {"write", "3", "huge.rbf"},
      {"write", "3", "core.rbf", "--rom", "missing.bin"},
      {"write", "3", "core.rbf", "--rom", "adir"},
      {"write", "3", "core.rbf", "--name", long_name},
      {"write", "3", "adir"},
      {"restore", "3", "short.bin"},
      {"restore", "--all", "core.rbf"},
      {"restore", "3", "missing.bin"},
      {"verify", "3", "big.bin"},
      {"extract", "3", "core.rbf"},
      {"extract", "3", "missing"},
      {"mem", "read", "0", "0x1000001", "m.bin"},
      {"mem", "read", "0xFFFFFFF0", "0x20", "m.bin"},
      {"mem", "write", "0", "big.bin"},
      {"mem", "write", "0", "missing.bin"},
      {"mem"},
      {"--link", "ahead", "info"},
      {"bench", "--slot", "16"},
      {"bench", "3"},
  };
  for (const auto &args : cases) {
    std::string shown;
    for (const auto &arg : args)
      shown += arg + " ";
    SCOPED_TRACE(shown);
    ToolRun run = orvane(args);
    EXPECT_STATUS(run, 2);
    EXPECT_EQ(run.requests, 0);
    EXPECT_FALSE(run.process.err.empty());
    // The refused mem read cases name this file; it must not appear even empty.
    EXPECT_FALSE(fs::exists(path("m.bin")));
  }
  // With --json, a refusal is a document too.
  ToolRun run = orvane({"--json", "restore", "3", "short.bin"});
  EXPECT_STATUS(run, 2);
  // The exit status is repeated inside the document, and the error text gives the size that was
  // expected, here one slot.
  Json doc = run.json();
  EXPECT_EQ(doc["status"], 2);
  EXPECT_TRUE(contains(doc["error"].get<std::string>(), "exactly 1048576"))
      << doc;
}

// A help's lists: under each heading ("Options:"), the lines' names and
// their help, split at the gap of two or more blanks. A line that does not
// start with exactly two blanks (help wrapped onto a line of its own) shows
// as a name of its own.
using HelpList = std::vector<std::pair<std::string, std::string>>;
// A small state machine over the lines: `list` points to the list being filled, or is null between
// lists. A heading opens a list and an empty line closes it. Only a line outside a list can be a
// heading, so a help text that happens to end in ':' stays an entry.
std::map<std::string, HelpList> help_lists(const std::string &help) {
  std::map<std::string, HelpList> lists;
  HelpList *list = nullptr;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      list = nullptr;
    } else if (list == nullptr && line.back() == ':' && line[0] != ' ') {
      // The key drops the colon. Pointers into a std::map stay valid while other headings are
      // added, so `list` can be kept across lines. A heading that comes twice would go on filling
      // the same list.
      list = &lists[line.substr(0, line.size() - 1)];
    } else if (list != nullptr) {
      // Reading line[2] is fine even for a line of just two blanks, since a std::string's
      // operator[] gives a null character at its size.
      const bool indented = line.rfind("  ", 0) == 0 && line[2] != ' ';
      // The search starts behind the indentation. In "  --rom ROM    the ROM" the gap is at 11, so
      // the name is the 9 characters from 2, "--rom ROM", and the help starts at 15, the first
      // character there that is not a blank.
      const size_t gap = indented ? line.find("  ", 2) : std::string::npos;
      const size_t help_at = line.find_first_not_of(' ', gap);
      // Without a gap, gap - 2 is a huge count that substr cuts to the rest of the line, and the
      // help is empty, as for ADDRESS in the help of mem read.
      list->emplace_back(indented ? line.substr(2, gap - 2) : line,
                         gap == std::string::npos ? "" : line.substr(help_at));
    }
  }
  return lists;
}

TEST_F(ToolTest, HelpAndVersion) {
  // Each help reads as a synopsis: options that exclude each other are one
  // choice in the usage, and each option, argument and command is one line,
  // its name then its own help, under its group's heading.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> in_usage;
    // Each heading named here must be there with exactly these entries in this order. Other
    // headings in the help are not compared: the restore case, for one, gives only its arguments.
    std::map<std::string, HelpList> lists;
  } cases[] = {
      {{"--help"},
       {"Usage: orvane [--verbose|--debug] [--json] [--quiet]",
        "[--device BUS:DEVICE|PORTPATH|SERIAL|all] [--wait[=SECONDS]]",
        "[--link plain|posted] [--record FILE] COMMAND [ARGUMENTS]\n",
        "       orvane --version | --help\n", "       orvane COMMAND --help\n"},
       {{"Output",
         {{"--verbose", "more messages from the library"},
          {"--debug", "all messages from the library"},
          {"--json", "print one JSON document on standard output"},
          {"--quiet", "no progress bar and no notes"}}},
        {"Board",
         {{"--device BUS:DEVICE|PORTPATH|SERIAL|all",
           "the board at BUS:DEVICE (as lsusb shows them), in the port "
           "PORTPATH (e.g. 1-4.2) or with the serial number SERIAL; needed "
           "when several are attached; 'all', or given more than once: "
           "several boards at once"},
          {"--wait[=SECONDS]",
           "wait until the board is plugged in (at most SECONDS)"},
          {"--link plain|posted",
           "how a request and its reply travel: plain (the reply asked for "
           "once the request has gone) or posted (asked for before); default "
           "ORVANE_LINK, else plain"}}},
        {"Recording",
         {{"--record FILE",
           "record every transfer with the board into FILE, a pcapng capture "
           "that Wireshark reads (it holds the flash contents written or "
           "read)"}}},
        {"Board commands",
         {{"start", "start the core in SLOT"},
          {"jtag", "select SLOT for JTAG"},
          {"bootloader", "enter the bootloader"}}},
        {"Device memory", {{"mem", "device memory to and from files"}}}}},
      {{"write", "--help"},
       {"Usage: orvane write [--rom ROM] [--name NAME] [--verify] SLOT CORE\n"},
       {{"Arguments",
         {{"SLOT", "slot, 0 to 15"}, {"CORE", "the bitstream (.rbf)"}}},
        {"Options",
         {{"-h, --help", "Print this help message and exit"},
          {"--rom ROM", "the ROM placed behind the core"},
          {"--name NAME", "the core's name (default: from the file name)"},
          {"--verify", "read back the written image and compare"}}}}},
      {{"restore", "--help"},
       {"Usage: orvane restore [--all] [--verify] SLOT FILE\n"},
       {{"Arguments", {{"SLOT FILE", "slot and file (or FILE)"}}}}},
      {{"station", "--help"},
       {"Usage: orvane station [--quiet] [--count N] [--log FILE]",
        "[--record DIR] COMMAND"},
       {{"Options",
         {{"-h, --help", "Print this help message and exit"},
          {"--quiet", "no terminal bell when a board is done"},
          {"--count N", "stop after N boards"},
          {"--log FILE", "append one JSON line per board to FILE"},
          {"--record DIR", "keep one capture per board in DIR"}}},
        {"Flash slots",
         {{"write",
           "build a slot image from a bitstream (and ROM) and write it"},
          {"restore", "write a saved slot or whole-flash file back as it is"},
          {"verify",
           "compare the flash with a saved slot or whole-flash file"}}}}},
      {{"mem", "--help"},
       {"Usage: orvane mem COMMAND [ARGUMENTS]\n"},
       {{"Device memory",
         {{"read", "device memory to a file"},
          {"write", "a file to device memory"}}}}},
      {{"mem", "read", "--help"},
       {"Usage: orvane mem read ADDRESS LENGTH FILE\n"},
       {{"Arguments",
         {{"ADDRESS", ""}, {"LENGTH", "at most 16 MiB"}, {"FILE", ""}}}}},
  };
  for (const auto &c : cases) {
    ToolRun run = orvane(c.args);
    SCOPED_TRACE(run.process.out);
    EXPECT_STATUS(run, 0);
    EXPECT_EQ(run.requests, 0);
    const std::string &help = run.process.out;
    // The usage lines, up to the blank line after them.
    const size_t usage_at = help.find("Usage:");
    // Adding 1 keeps the newline of the last usage line, so expected words that end in "\n" can
    // match there and prove that nothing follows them on the line.
    const std::string usage =
        help.substr(usage_at, help.find("\n\n", usage_at) + 1 - usage_at);
    for (const std::string &words : c.in_usage)
      EXPECT_TRUE(contains(usage, words)) << words;
    // CLI11's own layout puts these between an option's name and its help.
    for (const char *fragment : {"Excludes", "Needs", "REQUIRED", "TEXT"})
      EXPECT_FALSE(contains(help, fragment)) << fragment;
    const std::map<std::string, HelpList> lists = help_lists(help);
    for (const auto &[heading, list] : c.lists) {
      // Must end the test when it fails, because at() below throws for a heading that is not
      // there.
      ASSERT_EQ(lists.count(heading), 1u) << heading;
      EXPECT_EQ(lists.at(heading), list) << heading;
    }
  }
  ToolRun run = orvane({"--version"});
  EXPECT_STATUS(run, 0);
  EXPECT_EQ(run.process.out, std::string("orvane ") + ORVANE_VERSION + "\n");
}

// The same command is run with and without --record from the same flash, so output, messages and
// transfers can be compared as they are. The second half shows when a recording file is refused.
TEST_F(ToolTest, RecordingChangesNothingElseAndRefusesAFileItCannotMake) {
  with_image(0, image_of(random_bytes(3000, 7), random_bytes(500, 8), "menu"));
  ToolRun plain = orvane({"info"});
  ToolRun recorded = orvane({"--record", "session.pcapng", "info"});
  EXPECT_STATUS(recorded, 0);
  EXPECT_EQ(recorded.process.out, plain.process.out);
  EXPECT_EQ(recorded.process.err, plain.process.err);
  EXPECT_EQ(recorded.log, plain.log);
  captures::Pcapng capture =
      captures::read_pcapng(read_bytes(path("session.pcapng")));
  // The options and packets below mean nothing if the capture could not be parsed, so the test
  // stops here.
  ASSERT_EQ(capture.error, "");
  // In a pcapng section header, option 4 names the application that wrote the file and option 1 is
  // a comment, which here holds the command line.
  EXPECT_EQ(capture.section_options[4],
            std::string("orvane ") + ORVANE_VERSION);
  EXPECT_TRUE(
      contains(capture.section_options[1], "--record session.pcapng info"))
      << capture.section_options[1];
  int requests = 0;
  for (const captures::Packet &packet : capture.packets) {
    const captures::Usbmon event = captures::usbmon(packet);
    // usbmon logs a transfer twice, once as submitted ('S') and once as completed, so only
    // submissions are counted. Endpoint 0x02 has the direction bit 0x80 clear, which means host to
    // device: these are the requests, and the replies are left out.
    requests += event.type == 'S' && event.endpoint == 0x02;
  }
  EXPECT_EQ(requests, recorded.requests);
  // Guards against two empty counts agreeing: info has 16 slots to look at, so there must be more
  // requests than that.
  EXPECT_GT(requests, 16);

  // Refused before the board, and before the command's own files are
  // touched: the recording would empty one it reads.
  const Bytes core = random_bytes(3000, 9);
  write_file("core.rbf", core);
  // The recording is compared with the command's files as files and not as spellings: "./core.rbf"
  // is found to be "core.rbf". Inputs, the ROM and outputs count alike, even when the file does
  // not exist yet, as with backup.bin. The check also comes before the command looks for its
  // input, since x.rbf is missing too and is not what is reported.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"--record", "missing/x.pcapng", "info"},
       "orvane: cannot create the recording 'missing/x.pcapng': No such file "
       "or directory"},
      {{"--json", "--record", "missing/x.pcapng", "info"},
       "cannot create the recording 'missing/x.pcapng'"},
      {{"--record", "core.rbf", "write", "3", "core.rbf"},
       "orvane: the recording 'core.rbf' would replace 'core.rbf', which the "
       "command uses"},
      {{"--record", "./core.rbf", "write", "3", "x.rbf", "--rom", "core.rbf"},
       "would replace 'core.rbf'"},
      {{"--record", "backup.bin", "read", "3", "backup.bin"},
       "would replace 'backup.bin'"},
      {{"--record", "-", "info"}, "not '-' (standard output)"},
  };
  for (const auto &refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    ToolRun refused = orvane(refusal.args);
    EXPECT_STATUS(refused, 2);
    EXPECT_EQ(refused.requests, 0);
    EXPECT_TRUE(contains(refused.process.err, refusal.message))
        << refused.process.err;
    // The message goes to standard error in either mode; with --json the document on standard
    // output comes on top of it.
    if (refusal.args[0] == "--json") {
      EXPECT_EQ(refused.json()["status"], 2);
    }
  }
  // Opening core.rbf for the recording would have emptied it, so its unchanged bytes show that the
  // check came first.
  EXPECT_EQ(read_bytes(path("core.rbf")), core);
  EXPECT_FALSE(fs::exists(path("-")));
}

// The link's form changes nothing a command does: the same transfers, the
// same flash, the same output. ORVANE_LINK chooses it, --link before that.
TEST_F(ToolTest, LinkFormsChangeNoTransferAndNoOutput) {
  // Both forms of each command start from this flash, since a run does not alter flash_. That
  // makes the two results of the write comparable.
  flash_ = with_image(2, image_of(random_bytes(3000, 7), {}, "linked"));
  write_file("core.rbf", random_bytes(5000, 8));
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"read", "2", "-"}, {"write", "4", "core.rbf", "--verify"}};
  for (const auto &args : commands) {
    SCOPED_TRACE(args.front());
    ToolRun plain = orvane(args);
    EXPECT_STATUS(plain, 0);
    // --link belongs to the tool and not to the command, so it goes in front of the command's
    // name.
    std::vector<std::string> posted_args = {"--link", "posted"};
    posted_args.insert(posted_args.end(), args.begin(), args.end());
    ToolRun posted = orvane(posted_args);
    EXPECT_EQ(posted.status(), plain.status());
    EXPECT_EQ(posted.process.out, plain.process.out);
    EXPECT_EQ(posted.process.err, plain.process.err);
    // The log is compared as text, so the order of the transfers and their logged bytes must match
    // as well as their number.
    EXPECT_EQ(posted.log, plain.log);
    EXPECT_TRUE(posted.flash == plain.flash);
  }
  // The environment's choice is refused as the option's is, naming it.
  ToolRun run = orvane({"info"}, "", true, "", {{"ORVANE_LINK", "ahead"}});
  EXPECT_STATUS(run, 2);
  EXPECT_EQ(run.requests, 0);
  EXPECT_TRUE(contains(run.process.err, "'ahead' (ORVANE_LINK)"))
      << run.process.err;
  // An option on the command line wins so fully that the bad value in the environment is not even
  // refused.
  run = orvane({"--link", "plain", "info"}, "", true, "",
               {{"ORVANE_LINK", "ahead"}});
  EXPECT_STATUS(run, 0);
}

// The form the tool was given is the one it uses, as the board's link
// model counts it: under the frame model, with the reply ready within the
// request's frame, a posted round trip takes one frame and a plain one at
// least two (more where the library pauses before it asks).
TEST_F(ToolTest, LinkFormIsTheOneGivenAsTheModelCountsIt) {
  for (const char *form : {"plain", "posted"}) {
    SCOPED_TRACE(form);
    ToolRun run =
        orvane({"--link", form, "info"}, "--frames --reply-delay 0.1 --stats");
    EXPECT_STATUS(run, 0);
    // --stats makes the emulator print its counts on standard error, and the prefix picks out
    // those of the board.
    expect_frames_of_form(run.process.err, "emulator: board 1: ", form);
  }
}

// bench reads version replies and blocks of its slot in each form, writes
// nothing, and times them on the library's clock (the in-process board's
// virtual one: the version query's pause is all the time there is, and the
// posted form has asked for the reply before it).
TEST_F(ToolTest, BenchReadsOnlyAndTimesEachForm) {
  ToolRun run = orvane({"--json", "bench", "--slot", "3"});
  EXPECT_STATUS(run, 0);
  // rfind with position 0 finds the text only at the very start, so the warning must come before
  // anything else on standard error.
  EXPECT_EQ(run.process.err.rfind("orvane: reading or writing the flash stops "
                                  "the core",
                                  0),
            0u)
      << run.process.err;
  EXPECT_TRUE(run.flash == flash_);
  // Write block, erase, write address, memory address and data, core
  // start, bootloader.
  for (int opcode : {0x02, 0x03, 0xB1, 0x92, 0x93, 0x06, 0xF1})
    EXPECT_EQ(requests_of(run.log, opcode), 0u) << opcode;
  // Both forms together: 300 block reads each here, and 100 version queries each in the next
  // check. The figures per form are checked in the document below.
  EXPECT_EQ(requests_of(run.log, 0x01), 600u); // block reads
  EXPECT_EQ(requests_of(run.log, 0xF0), 200u); // version queries
  // Both forms read the slot's first blocks.
  for (const char *address :
       {"op=b0#1: b0 00 00 00 30 00", "op=b0#2: b0 00 00 00 30 00"})
    EXPECT_TRUE(contains(run.log, address)) << address;
  Json doc = run.json();
  EXPECT_EQ(doc["slot"], 3);
  for (const char *form : {"plain", "posted"}) {
    SCOPED_TRACE(form);
    const Json &figures = doc["forms"][form];
    EXPECT_EQ(figures["opcodes"]["version"]["round_trips"], 100);
    EXPECT_EQ(figures["opcodes"]["read_block"]["round_trips"], 300);
  }
  // On the virtual clock the plain form waits out the library's pause of 10 ms before it asks for
  // the reply. The posted form asked beforehand, so no time passes.
  EXPECT_EQ(doc["forms"]["plain"]["opcodes"]["version"]["median_us"], 10000);
  EXPECT_EQ(doc["forms"]["posted"]["opcodes"]["version"]["median_us"], 0);
  // Without the frame model, block reads cost no virtual time, and the tool names no faster form.
  // With the model, further down, it names one.
  EXPECT_TRUE(doc["faster"].is_null()) << doc;

  // Said in words without --json, each form with its figures.
  run = orvane({"bench"});
  EXPECT_STATUS(run, 0);
  for (const char *line :
       {"plain: ", "posted: ", "  version    median 10.000 ms",
        "  read_block median  0.000 ms", "a whole-flash backup"})
    EXPECT_TRUE(contains(run.process.out, line)) << line << run.process.out;
  // Without --slot, bench uses slot 15. The last four bytes are the flash address, low byte first:
  // 00 00 f0 00 is 0x00F00000, which is 15 * 0x100000.
  EXPECT_TRUE(contains(run.log, "op=b0#1: b0 00 00 00 f0 00")); // slot 15

  // Under the frame model, with a board that answers within the frame, a
  // posted round trip takes one frame and a plain one two.
  run = orvane({"--json", "bench"}, "--frames --reply-delay 0.1");
  EXPECT_STATUS(run, 0);
  doc = run.json();
  // A frame is 1000 us here, so these medians are two frames for plain and one for posted.
  EXPECT_EQ(doc["forms"]["plain"]["opcodes"]["read_block"]["median_us"], 2000);
  EXPECT_EQ(doc["forms"]["posted"]["opcodes"]["read_block"]["median_us"], 1000);
  EXPECT_EQ(doc["faster"], "posted");
  // A slot is 1048576 / 32 = 32768 blocks. At one frame of 1 ms each, that is 32.768 s, which the
  // tolerance of 0.1 lets pass as 32.8.
  EXPECT_NEAR(doc["forms"]["posted"]["projected"]["slot_read_s"].get<double>(),
              32.8, 0.1);
}

TEST_F(ToolTest, SlotNumbersAreDecimalOrHex) {
  // A leading zero is still decimal.
  const std::pair<const char *, int> cases[] = {
      {"010", 10}, {"0x0f", 15}, {"0X0A", 10}, {"7", 7}, {"00", 0}};
  for (const auto &c : cases) {
    ToolRun run = orvane({"jtag", c.first});
    EXPECT_STATUS(run, 0);
    char expected[32];
    // The slot is the third byte of the request: "010" must give "08 00 0a", where reading it as
    // octal would give 08. The log shows what was really sent and not merely what was accepted.
    std::snprintf(expected, sizeof expected, "op=08#1: 08 00 %02x", c.second);
    EXPECT_TRUE(contains(run.log, expected)) << c.first << "\n" << run.log;
  }
}

TEST_F(ToolTest, InfoShowsEverySlot) {
  Bytes core = random_bytes(20000, 10);
  Bytes rom = random_bytes(3000, 11);
  place(flash_, 0, image_of(core, rom, "menu"));
  // Slot 1 stays erased; slot 2 holds the seed pattern (no valid record).
  // Slot 6: a name of 64 bytes without a terminator, with control
  // characters, quotes and a byte that is not ASCII.
  std::string odd =
      std::string("a\"b\\c\x01\x1b[2J") + "\xe9" + std::string(64, 'z');
  // The odd bytes before the run of 'z' are 11 (five up to the 'c', 0x01, the four of the escape
  // sequence, and 0xe9). Cut to 64, the name keeps 53 of the 'z', the number expected in the
  // output below.
  odd.resize(64);
  place(flash_, 6, image_of(random_bytes(100, 12), Bytes(), odd));

  ToolRun run = orvane({"info"});
  EXPECT_STATUS(run, 0);
  const std::string &out = run.process.out;
  EXPECT_TRUE(contains(out, "firmware 0x25, SD card not inserted")) << out;
  // The image length is 3 + 20000 + 96 + 3000 = 23099 bytes.
  EXPECT_TRUE(contains(out, "slot  0: \"menu\", core 20000 bytes, rom 3000 "
                            "bytes, image 23099 bytes"))
      << out;
  EXPECT_TRUE(contains(out, "slot  1: empty\n")) << out;
  EXPECT_TRUE(contains(out, "slot  2: no valid record\n")) << out;
  EXPECT_TRUE(contains(out, "slot  6: \"a\\\"b\\\\c\\x01\\x1b[2J\\xe9" +
                                std::string(53, 'z') + "\", core 100"))
      << out;
  // "\x1b[2J" is the terminal sequence that clears the screen, so a name from the flash printed
  // raw could act on the user's terminal.
  EXPECT_FALSE(contains(out, "\x1b")) << "a raw escape reached the terminal";
  // The record reader only: at most five blocks per slot, no bitstream.
  EXPECT_LE(requests_of(run.log, 0x01), 16u * 5u);
  EXPECT_TRUE(contains(run.process.err, "orvane start SLOT"))
      << "the user is not told that the core was stopped";
}

TEST_F(ToolTest, InfoAsJson) {
  place(flash_, 3,
        image_of(random_bytes(500, 13), random_bytes(64, 14), "three"));
  // The library narrates on standard output at --verbose: that goes to
  // standard error, standard output holds the document alone.
  ToolRun run = orvane({"--verbose", "--json", "info"}, "--sd 0");
  EXPECT_STATUS(run, 0);
  Json doc = run.json();
  EXPECT_EQ(doc["firmware"], 0x25);
  EXPECT_EQ(doc["sd_card"], true);
  EXPECT_EQ(doc["bus"], 1);
  EXPECT_EQ(doc["address"], 2);
  // Asserted because the loop indexes all sixteen entries.
  ASSERT_EQ(doc["slots"].size(), 16u);
  for (int slot = 0; slot < 16; ++slot) {
    const Json &entry = doc["slots"][slot];
    EXPECT_EQ(entry["slot"], slot);
    // Erased slots and slots with the seed pattern are both reported as not valid; only the placed
    // image counts.
    EXPECT_EQ(entry["valid"], slot == 3);
  }
  const Json &three = doc["slots"][3];
  EXPECT_EQ(three["name"], "three");
  EXPECT_EQ(three["core_length"], 500);
  EXPECT_EQ(three["rom_length"], 64);
  EXPECT_EQ(three["image_length"], 3 + 500 + 96 + 64);
  EXPECT_TRUE(contains(run.process.err, "searching for Orvane"));
}

TEST_F(ToolTest, WriteLaysOutTheImageLikeUpdateAndTouchesNothingElse) {
  Bytes core = random_bytes(100000, 20);
  // A run of erased bytes inside the core, which the writer skips.
  std::fill_n(core.begin() + 5000, 3000, 0xFF);
  Bytes rom = random_bytes(16384, 21);
  write_file("my_new_core.rbf", core);
  write_file("rom.bin", rom);
  write_file("other.rbf", random_bytes(300, 22));
  struct Case {
    std::vector<std::string> args;
    size_t slot;
    Bytes image;
  };
  // Without --name, the name is made from the file's: the extension goes and underscores become
  // blanks, so my_new_core.rbf is stored as "my new core".
  const Case cases[] = {
      {{"write", "3", "my_new_core.rbf", "--rom", "rom.bin"},
       3,
       image_of(core, rom, "my new core")},
      {{"write", "0", "other.rbf", "--name", "Name with blanks"},
       0,
       image_of(random_bytes(300, 22), Bytes(), "Name with blanks")},
      {{"--json", "write", "15", "my_new_core.rbf", "--rom", "rom.bin",
        "--verify"},
       15,
       image_of(core, rom, "my new core")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1]);
    SetUp();
    // The expectation covers the whole flash: the starting contents with the case's image put in.
    // A change in another slot therefore fails the comparison as much as a wrong byte in the
    // image.
    Bytes expected = flash_;
    place(expected, c.slot, c.image);
    ToolRun run = orvane(c.args);
    EXPECT_STATUS(run, 0);
    EXPECT_EQ(first_difference(run.flash, expected), -1);
  }
  ToolRun run = orvane(cases[2].args);
  Json doc = run.json();
  EXPECT_EQ(doc["command"], "write");
  EXPECT_EQ(doc["slot"], 15);
  EXPECT_EQ(doc["name"], "my new core");
  EXPECT_EQ(doc["core_length"], 100000);
  EXPECT_EQ(doc["rom_length"], 16384);
  // More than the plain sum 3 + 100000 + 96 + 16384 = 116483. It fits a ROM that starts at 114688,
  // the first multiple of 16384 after the 100099 bytes in front of it: 114688 + 16384 = 131072.
  // The smaller ROMs in the other tests follow the record directly.
  EXPECT_EQ(doc["image_length"], 131072);
  EXPECT_EQ(doc["equal"], true);
}

TEST_F(ToolTest, WriteAndRestoreRefuseWhileAnSdCardIsInserted) {
  write_file("core.rbf", random_bytes(5000, 30));
  write_file("slot.bin", random_bytes(kSlotSize, 31));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"write", "2", "core.rbf"},
        {"restore", "2", "slot.bin"}}) {
    ToolRun run = orvane(args, "--sd 0");
    // Status 1 and not 2: the arguments are fine, and the card becomes known only by asking the
    // board.
    EXPECT_STATUS(run, 1);
    EXPECT_TRUE(contains(run.process.err, "SD card")) << run.process.err;
    EXPECT_EQ(first_difference(run.flash, flash_), -1);
    // Looks for opcode 3 with whatever status, which is stricter than requests_of, so an erase
    // that was tried and failed would show too.
    EXPECT_FALSE(contains(run.log, "op=03#")) << "an erase went out";
  }
}

TEST_F(ToolTest, BackupRestoreVerifyRoundTrip) {
  place(flash_, 4,
        image_of(random_bytes(7000, 40), random_bytes(900, 41), "four"));
  // Kept as the reference for the whole test, because flash_ is damaged, restored and reseeded
  // below.
  const Bytes original = flash_;
  ToolRun read = orvane({"read", "4", "slot4.bin"});
  EXPECT_STATUS(read, 0);
  Bytes backup = read_bytes(path("slot4.bin"));
  EXPECT_EQ(backup, Bytes(original.begin() + 4 * kSlotSize,
                          original.begin() + 5 * kSlotSize));
  // Logging is turned off for the runs over the whole flash, which would spend most of their time
  // on it; they check no requests.
  ToolRun all = orvane({"--json", "read", "--all", "flash.bin"}, "", false);
  EXPECT_STATUS(all, 0);
  EXPECT_EQ(read_bytes(path("flash.bin")), original);
  EXPECT_EQ(all.json()["all"], true);

  // The board loses slot 4; restoring the backup brings it back whole.
  std::fill_n(flash_.begin() + 4 * kSlotSize, kSlotSize, 0x00);
  ToolRun restore = orvane({"restore", "4", "slot4.bin", "--verify"});
  EXPECT_STATUS(restore, 0);
  EXPECT_EQ(first_difference(restore.flash, original), -1);
  // Hands the restored flash to the next runs, so verify reads what restore really left and not
  // the damaged slot.
  flash_ = restore.flash;
  ToolRun verify = orvane({"verify", "4", "slot4.bin"});
  EXPECT_STATUS(verify, 0);
  ToolRun verify_all =
      orvane({"--json", "verify", "--all", "flash.bin"}, "", false);
  EXPECT_STATUS(verify_all, 0);
  EXPECT_EQ(verify_all.json()["equal"], true);

  // The plain seed has no image in slot 4, so the full restore has a real difference to bring
  // back.
  flash_ = seeded_flash();
  ToolRun restore_all = orvane({"restore", "--all", "flash.bin"}, "", false);
  EXPECT_STATUS(restore_all, 0);
  EXPECT_EQ(first_difference(restore_all.flash, original), -1);
}

// The bytes are changed out of address order, so the lowest address must be reported and not the
// first change made. The slot starts at 0x500000, which makes offset 0xa0 the address 0x5000a0.
// The change at 0xfffff, the slot's last byte, is counted only if the comparison runs to the very
// end.
TEST_F(ToolTest, VerifyGivesTheFirstDifferingFlashAddress) {
  Bytes slot(flash_.begin() + 5 * kSlotSize, flash_.begin() + 6 * kSlotSize);
  Bytes changed = slot;
  changed[0xa0] ^= 0x10;
  changed[0xfffff] ^= 0x01;
  changed[0x1234] ^= 0xFF;
  write_file("changed.bin", changed);
  ToolRun run = orvane({"--json", "verify", "5", "changed.bin"});
  EXPECT_STATUS(run, 3);
  EXPECT_TRUE(contains(run.process.err, "0x5000a0")) << run.process.err;
  EXPECT_TRUE(contains(run.process.err, "3 bytes differ")) << run.process.err;
  Json doc = run.json();
  EXPECT_EQ(doc["equal"], false);
  EXPECT_EQ(doc["first_difference"], 0x5000a0);
  EXPECT_EQ(doc["differing_bytes"], 3);
}

TEST_F(ToolTest, WriteVerifyCatchesACorruptByte) {
  write_file("core.rbf", random_bytes(4000, 50));
  // Slot 7 starts at 0x700000; the byte at offset 0x123 is programmed wrong.
  ToolRun run = orvane({"--json", "write", "7", "core.rbf", "--verify"},
                       "--corrupt 0x700123");
  // Every request succeeded, so only reading the image back can find the wrong byte. That gives
  // the status of a difference, 3, and not that of a failure.
  EXPECT_STATUS(run, 3);
  EXPECT_TRUE(contains(run.process.err, "1 byte differ")) << run.process.err;
  EXPECT_TRUE(contains(run.process.err, "0x700123")) << run.process.err;
  Json doc = run.json();
  EXPECT_EQ(doc["equal"], false);
  EXPECT_EQ(doc["first_difference"], 0x700123);
  EXPECT_EQ(doc["differing_bytes"], 1);

  // The reply to the tenth block write is lost, when the slot is already partly written. This is a
  // failure (1) and no comparison result, and the user must learn that the slot cannot be used as
  // it is.
  ToolRun failed = orvane({"write", "7", "core.rbf", "--verify"},
                          "--fault 0x02#10/reply:timeout");
  EXPECT_STATUS(failed, 1);
  EXPECT_TRUE(contains(failed.process.err, "must be written again"))
      << failed.process.err;
}

TEST_F(ToolTest, WriteThenExtractThenWriteElsewhereGivesTheSameImage) {
  Bytes core = random_bytes(60000, 60);
  Bytes rom = random_bytes(5000, 61);
  write_file("orig.rbf", core);
  write_file("rom.bin", rom);
  fs::create_directories(path("out"));
  ToolRun write = orvane(
      {"write", "2", "orig.rbf", "--rom", "rom.bin", "--name", "Round-trip_1"});
  // Everything below works on the flash that this run wrote, so the test ends here if it failed.
  ASSERT_EQ(write.status(), 0) << write.process.err;
  flash_ = write.flash;
  ToolRun extract = orvane({"--json", "extract", "2", "out"});
  EXPECT_STATUS(extract, 0);
  EXPECT_EQ(read_bytes(path("out/Round-trip_1.rbf")), core);
  EXPECT_EQ(read_bytes(path("out/Round-trip_1.bin")), rom);
  EXPECT_EQ(extract.json()["name"], "Round-trip_1");
  // Reads the record, then the image alone, not the whole slot.
  size_t image = 3 + core.size() + 96 + rom.size();
  // The image is 3 + 60000 + 96 + 5000 = 65099 bytes, or 2035 blocks of 32 when rounded up. With
  // the 5 blocks of the record that makes 2040 reads, where a whole slot would take 32768.
  EXPECT_EQ(requests_of(extract.log, 0x01), 5 + (image + 31) / 32);

  // The name is given again because the default made from the file name would turn the underscore
  // into a blank, and the two records would differ.
  ToolRun again = orvane({"write", "9", "out/Round-trip_1.rbf", "--rom",
                          "out/Round-trip_1.bin", "--name", "Round-trip_1"});
  EXPECT_STATUS(again, 0);
  size_t length = expected::image_length(core.size(), rom.size());
  // Slots 2 and 9 are compared within one flash, which works because flash_ carried the first
  // write into this run. Only the image's length is compared, since what lies behind it in the two
  // slots may differ.
  EXPECT_TRUE(std::equal(again.flash.begin() + 2 * kSlotSize,
                         again.flash.begin() + 2 * kSlotSize + length,
                         again.flash.begin() + 9 * kSlotSize));
}

TEST_F(ToolTest, ExtractTakesAnUntrustedNameApart) {
  fs::create_directories(path("out"));
  struct Case {
    std::string name;
    std::string stem;
  };
  // A stored name becomes a file name byte by byte: blanks, dots, slashes and bytes that are not
  // ASCII each turn into '_'. So "../../" gives six underscores, and the two-byte last character
  // of the second name gives two. An empty name falls back to the slot's number, and a name of 64
  // bytes is kept whole.
  const Case cases[] = {
      {"../../etc/passwd", "______etc_passwd"},
      {"a b\xc3\xa9", "a_b__"},
      {"", "slot8"},
      {std::string(64, 'q'), std::string(64, 'q')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stem);
    SetUp();
    place(flash_, 8, image_of(random_bytes(200, 70), Bytes(), c.name));
    ToolRun run = orvane({"extract", "8", "out"});
    EXPECT_STATUS(run, 0);
    EXPECT_EQ(read_bytes(path("out/" + c.stem + ".rbf")),
              random_bytes(200, 70));
    // No ROM: no ROM file.
    EXPECT_FALSE(fs::exists(path("out/" + c.stem + ".bin")));
    // Exactly one file, so nothing was left beside the core under some other name.
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out")),
                            fs::directory_iterator()),
              1);
    // The directory is emptied after each case, or the count above would include the files of
    // earlier names.
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
  }
  EXPECT_FALSE(fs::exists(path("etc")));
}

TEST_F(ToolTest, ExtractRefusals) {
  fs::create_directories(path("out"));
  place(flash_, 8,
        image_of(random_bytes(200, 71), random_bytes(10, 72), "taken"));
  // Only the ROM's file name is occupied; the one for the core is free. The tool must look at both
  // before it writes either, or it would leave taken.rbf behind.
  dir_.write("out/taken.bin", "mine");
  ToolRun exists = orvane({"extract", "8", "out"});
  EXPECT_STATUS(exists, 2);
  EXPECT_EQ(dir_.read("out/taken.bin"), "mine");
  EXPECT_FALSE(fs::exists(path("out/taken.rbf")));
  // Decided after the record: the image is never read.
  EXPECT_EQ(requests_of(exists.log, 0x01), 5u);

  for (int slot : {1, 2}) { // erased; no valid record
    ToolRun run = orvane({"extract", std::to_string(slot), "out"});
    EXPECT_STATUS(run, 1);
  }
  // The one entry is taken.bin from above: a slot without a valid record creates no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")),
                          fs::directory_iterator()),
            1);
}

TEST_F(ToolTest, BoardCommands) {
  place(flash_, 6, image_of(random_bytes(300, 80), Bytes(), "six"));
  ToolRun start = orvane({"start", "6"});
  EXPECT_STATUS(start, 0);
  EXPECT_TRUE(contains(start.process.out, "Started Core in Slot 6"));
  ToolRun json = orvane({"--json", "start", "6"});
  EXPECT_STATUS(json, 0);
  EXPECT_EQ(json.json()["slot"], 6);
  // The line that goes to standard output in the plain run moves to standard error with --json, so
  // that standard output stays one document.
  EXPECT_TRUE(contains(json.process.err, "Started Core in Slot 6"));
  EXPECT_STATUS(orvane({"jtag", "4"}), 0);
  EXPECT_STATUS(orvane({"bootloader"}), 0);
  struct Failing {
    std::vector<std::string> args;
    std::string fault;
  };
  // Each fault hits the first request with the opcode that the command depends on. Losing the
  // reply is enough to fail it, even though the request itself went out.
  const Failing failing[] = {
      {{"start", "6"}, "--fault 0x06#1/reply:timeout"},
      {{"jtag", "4"}, "--fault 0x08#1/reply:timeout"},
      {{"bootloader"}, "--fault 0xf1#1:error=-9"},
      {{"info"}, "--fault 0xf0#1/reply:timeout"},
  };
  for (const Failing &f : failing) {
    SCOPED_TRACE(f.args[0]);
    ToolRun run = orvane(f.args, f.fault);
    EXPECT_STATUS(run, 1);
    EXPECT_TRUE(contains(run.process.err, "orvane: ")) << run.process.err;
  }
  // Here the board cannot be opened at all, and the message must also point the user to the
  // command that looks into it.
  ToolRun none = orvane({"info"}, "--link-fault open");
  EXPECT_STATUS(none, 1);
  EXPECT_TRUE(contains(none.process.err, "No Orvane found on Bus"));
  EXPECT_TRUE(contains(none.process.err, "'orvane doctor'"));
}

TEST_F(ToolTest, DeviceMemoryRoundTrip) {
  Bytes data = random_bytes(5000, 90);
  write_file("data.bin", data);
  ToolRun write = orvane({"--json", "mem", "write", "0x10000", "data.bin"});
  EXPECT_STATUS(write, 0);
  EXPECT_EQ(write.json()["length"], 5000);
  // Device memory does not outlive a run: the log shows every byte go out.
  EXPECT_EQ(requests_of(write.log, 0x93), (data.size() + 31) / 32);
  EXPECT_EQ(requests_of(write.log, 0x9f), 1u);

  // Read from memory the board holds already: a pattern that no buffer
  // left unfilled or misplaced would give.
  const Bytes memory = random_bytes(300, 91);
  // Address 0x20 is not the start of the memory, so a read that ignored the address would show.
  // The length of 100 is not a multiple of 32, so the last block counts only in part: three full
  // blocks make 96 bytes, and 4 remain.
  write_file("memory.bin", memory);
  ToolRun read = orvane({"mem", "read", "0x20", "100", "mem.bin"},
                        "--memory " + path("memory.bin"));
  EXPECT_STATUS(read, 0);
  EXPECT_EQ(read_bytes(path("mem.bin")),
            Bytes(memory.begin() + 0x20, memory.begin() + 0x20 + 100));

  // The fault comes at the fifth read, after data has already arrived, and still no file may be
  // left with a part of it.
  ToolRun failed = orvane({"mem", "read", "0", "1000", "lost.bin"},
                          "--fault 0x90#5/reply:timeout");
  EXPECT_STATUS(failed, 1);
  EXPECT_FALSE(fs::exists(path("lost.bin")));
  ToolRun unwritable = orvane({"mem", "read", "0", "10", "nodir/x.bin"});
  EXPECT_STATUS(unwritable, 1);
  // A file that cannot be created is noticed before the board is asked for anything, although the
  // status is 1 and not that of a refused argument.
  EXPECT_EQ(unwritable.requests, 0);
}

TEST_F(ToolTest, AFailedReadLeavesNoFile) {
  dir_.write("old.bin", "previous backup");
  // The board disappears at the 700th block, after about 22 KiB of the slot's 1 MiB. The earlier
  // backup must survive, so the old file may be replaced only once the new data is complete.
  ToolRun run = orvane({"read", "3", "old.bin"}, "--fault 0x01#700/reply:gone");
  EXPECT_STATUS(run, 1);
  EXPECT_EQ(dir_.read("old.bin"), "previous backup");
  // No file with "partial" in its name may stay behind in the directory after the failure.
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), "partial"))
        << entry.path();
}

// FILE "-": standard output holds the data and nothing else, whatever the
// library says; backups and memory images come from standard input, refused
// as files are when their size is wrong, before anything is sent.
TEST_F(ToolTest, DashStandsForStandardOutputAndInput) {
  place(flash_, 3,
        image_of(random_bytes(6000, 60), random_bytes(500, 61), "three"));
  const Bytes slot3(flash_.begin() + 3 * kSlotSize,
                    flash_.begin() + 4 * kSlotSize);
  // Run with --verbose on purpose: a single library message among the data would make the output
  // differ from the slot.
  ToolRun read = orvane({"--verbose", "read", "3", "-"});
  EXPECT_STATUS(read, 0);
  EXPECT_TRUE(Bytes(read.process.out.begin(), read.process.out.end()) == slot3)
      << read.process.out.size() << " bytes on standard output";
  EXPECT_TRUE(contains(read.process.err,
                       "orvane: saved slot 3 (1.0 MiB from flash address "
                       "0x300000) to standard output\n"))
      << read.process.err;
  const Bytes seeded = random_bytes(200, 62);
  write_file("memory.bin", seeded);
  ToolRun memory = orvane({"--quiet", "mem", "read", "0x20", "100", "-"},
                          "--memory " + path("memory.bin"));
  EXPECT_STATUS(memory, 0);
  EXPECT_EQ(memory.process.out,
            std::string(seeded.begin() + 0x20, seeded.begin() + 0x20 + 100));
  // With --quiet, the note on where the data went is dropped as well, so standard error is empty
  // on success.
  EXPECT_EQ(memory.process.err, "");
  for (const auto &entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), "partial"));

  // With --json, standard output is the document's.
  ToolRun json = orvane({"--json", "read", "3", "-"});
  // The data and the document cannot share standard output, so the combination is refused before
  // any request.
  EXPECT_STATUS(json, 2);
  EXPECT_EQ(json.requests, 0);
  EXPECT_EQ(json.json()["status"], 2);
  // A failed read writes nothing.
  ToolRun failed = orvane({"read", "3", "-"}, "--fault 0x01#700/reply:gone");
  EXPECT_STATUS(failed, 1);
  // Blocks had arrived before the fault, yet none of them was printed: the data is held back until
  // the read is complete, so a program reading the pipe never gets part of a slot.
  EXPECT_EQ(failed.process.out, "");

  // Slot 3 is wiped so that the restore has something to bring back; slot3 keeps the original
  // contents.
  std::fill_n(flash_.begin() + 3 * kSlotSize, kSlotSize, 0x00);
  ToolRun restore =
      orvane({"restore", "3", "-", "--verify"}, "", true, text(slot3));
  EXPECT_STATUS(restore, 0);
  // Restore prints no data, so its message may go to standard output, and it names standard input
  // in place of a file.
  EXPECT_TRUE(contains(restore.process.out, "from standard input"));
  EXPECT_TRUE(Bytes(restore.flash.begin() + 3 * kSlotSize,
                    restore.flash.begin() + 4 * kSlotSize) == slot3);
  flash_ = restore.flash;
  EXPECT_STATUS(orvane({"verify", "3", "-"}, "", false, text(slot3)), 0);
  Bytes changed = slot3;
  changed[0x40] ^= 1;
  EXPECT_STATUS(orvane({"verify", "3", "-"}, "", false, text(changed)), 3);

  // Nothing at all, one byte too few and one too many. The message gives the number of bytes
  // received even when there are more than a slot holds, so reading must not simply stop at the
  // expected size.
  for (size_t size : {size_t{0}, kSlotSize - 1, kSlotSize + 1}) {
    SCOPED_TRACE(size);
    ToolRun wrong =
        orvane({"restore", "3", "-"}, "", true, std::string(size, 'x'));
    EXPECT_STATUS(wrong, 2);
    EXPECT_EQ(wrong.requests, 0);
    EXPECT_TRUE(contains(wrong.process.err,
                         "standard input holds " + std::to_string(size) +
                             " bytes; a backup of slot 3 holds exactly "
                             "1048576"))
        << wrong.process.err;
  }

  Bytes data = random_bytes(1000, 62);
  ToolRun write = orvane({"mem", "write", "0x400", "-"}, "", true, text(data));
  EXPECT_STATUS(write, 0);
  // 1000 bytes make 32 requests: 31 full blocks of 32 and one that carries the last 8 bytes.
  EXPECT_EQ(requests_of(write.log, 0x93), (data.size() + 31) / 32);
  std::string first;
  for (size_t i = 0; i < 8; ++i) {
    // Four characters are exactly enough: a blank, two hex digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", data[i]);
    first += hex;
  }
  // The count of requests alone would not show that the data came from standard input; the first
  // eight bytes, written as the log writes them, do.
  EXPECT_TRUE(contains(write.log, first)) << "the first bytes did not go out";
}

} // namespace

// `update` run as a process against the in-process board, from its start to
// the answer at the prompt: options, the scan of ./UPDATE, opening the link,
// the version query and the prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "program_texts.h"
#include "run_process.h"

namespace {

using texts::kFinalKey;
using texts::kPrompt;

namespace fs = std::filesystem;

// Filled by position at the calls, as {args, board, input, close_input}, so the order of the
// fields matters. A call that stops after the input, such as {{}, "", "x"}, leaves close_input
// false.
struct Invocation {
  std::vector<std::string> args;
  std::string board;        // board options, through ORVANE_EMU
  std::string input;        // keys on standard input
  // Not the same case as an empty input: there the program has a standard input that ends at once,
  // here it has none. AnyAnswerButLowerCaseUEndsAtOnce runs both.
  bool close_input = false; // run with standard input closed
};

// The members are public because the lambdas in ScanFailures reach dir_ and add_file through a
// plain StartupTest reference, which protected access would refuse. Googletest builds a new
// fixture for every test, so tests don't share a directory; the rows inside one test do.
class StartupTest : public testing::Test {
public:
  // The child starts in the temporary directory, so the relative './UPDATE' it scans is the one
  // that add_file and add_directory fill. An empty board string stands for the board's defaults.
  ProcessResult run(const Invocation &how) const {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env["ORVANE_EMU"] = how.board;
    options.input = how.input;
    options.close_input = how.close_input;
    return run_process(UPDATE_INPROC, how.args, options);
  }

  // The scan goes by name, so 64 bytes of 0x5a do where the content plays no part. TempDir::write
  // creates missing parent directories, so the first call also makes UPDATE.
  void add_file(const std::string &name, std::size_t size = 64) const {
    dir_.write("UPDATE/" + name, std::string(size, '\x5a'));
  }
  void add_directory(const std::string &name) const {
    fs::create_directories(fs::path(dir_.path()) / "UPDATE" / name);
  }

  TempDir dir_;
};

// What standard output holds up to the prompt, with the board's defaults
// (firmware 0x25, no card) unless told otherwise.
std::string output_until_prompt(int level, const std::string &core = "core.rbf",
                                const std::string &version = "25",
                                const std::string &card = "no") {
  // The levels add up: 0 gives the prompt alone, 1 puts seven lines before it, and 2 adds one more
  // among those seven.
  std::string out;
  if (level >= 1)
    out += "using core:    './UPDATE/" + core +
           "'\n"
           "using romfile: './UPDATE/rom-menu.bin'\n";
  // This line stands between the two level-1 blocks because the files are chosen before the link
  // is opened; moving it would break the exact comparison for --debug.
  if (level >= 2)
    out += "orvane_usb_init\n";
  if (level >= 1)
    out += "searching for Orvane on USB bus\n"
           "Found Orvane on USB bus\n"
           "Got Orvane device\n"
           "Firmware Version: " +
           version + "\nsd card detected: " + card + "\n";
  return out + kPrompt;
}

// The rows with both options show that the level is replaced, not raised or kept at its highest:
// --debug then --verbose ends at 1, and --verbose twice stays at 1.
TEST_F(StartupTest, OptionsSetTheLevelLastOneWins) {
  add_file("core.rbf");
  const struct {
    std::vector<std::string> args;
    int level;
  } rows[] = {
      {{}, 0},
      {{"--verbose"}, 1},
      {{"--debug"}, 2},
      {{"--debug", "--verbose"}, 1},
      {{"--verbose", "--debug"}, 2},
      {{"--verbose", "--verbose"}, 1},
      {{"--debug", "--debug", "--debug"}, 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    // The answer 'x' declines the update, so the run ends with status 0 straight after the prompt
    // and the output holds nothing but the start.
    ProcessResult result = run({row.args, "", "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, output_until_prompt(row.level));
    EXPECT_EQ(result.err, "");
  }
}

// The rows cover a prefix of an option, an option with a letter too many, other case and an empty
// argument. In the mixed rows a valid option before or after the bad one doesn't save the run.
TEST_F(StartupTest, AnyOtherArgumentPrintsUsageAtOnce) {
  // No ./UPDATE: an attempt to scan it would show on standard error.
  const std::vector<std::vector<std::string>> rows = {
      {"-h"},
      {"--help"},
      {"--verbos"},
      {"--verbosex"},
      {"--VERBOSE"},
      {"--Debug"},
      {""},
      {"--verbose", "-h"},
      {"-h", "--verbose"},
      {"--debug", "--verbose", "x"},
  };
  // The padding puts the three descriptions in one column: "-h --help" and "--verbose" have 9
  // characters and take 34 spaces, "--debug" has 7 and takes 36, which makes 43 each time.
  const std::string tail = ") - Orvane updater.\n"
                           "usage: update <options>\n"
                           "-h --help" +
                           std::string(34, ' ') + "this help\n" + "--verbose" +
                           std::string(34, ' ') + "enable verbose messages\n" +
                           "--debug" + std::string(36, ' ') +
                           "enable debug messages\n";
  const std::string head = "update (beta ";
  // The form of the compiler's __DATE__: month, space, day padded with a space to two characters,
  // space, year. That is 3 + 1 + 2 + 1 + 4 = 11 characters, the 11 used in the checks below.
  const std::regex date("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        "( [1-9]|[12][0-9]|3[01]) [0-9]{4}");
  for (const auto &args : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProcessResult result = run({args, "", "x"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "");
    // An assertion, not an expectation: the substr calls below cut at fixed positions and would
    // throw on an output shorter than the head.
    ASSERT_EQ(result.out.size(), head.size() + 11 + tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(result.out.substr(head.size(), 11), date))
        << result.out.substr(head.size(), 11);
    EXPECT_EQ(result.out.substr(head.size() + 11), tail);
  }
}

TEST_F(StartupTest, ScanChoosesFirstLowerCaseRbfOfSixOrMoreCharacters) {
  // 242 characters and the 4 of ".rbf" make 246, the longest name accepted; ScanFailures tries one
  // more.
  const std::string longest = std::string(242, 'c') + ".rbf";
  // No row holds two names that qualify, since the order in which a directory lists its entries
  // isn't fixed. The lower limit lies between "a.rbf" with 5 characters, passed over, and "ab.rbf"
  // with 6, chosen.
  const struct {
    const char *name;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::string chosen; // empty: nothing is chosen
  } rows[] = {
      {"empty", {}, {}, ""},
      {"only a.rbf", {"a.rbf"}, {}, ""},
      {"ab.rbf", {"ab.rbf"}, {}, "ab.rbf"},
      {"too short", {".rbf", "..rbf", "x.rbf", "rbf"}, {}, ""},
      {"upper case", {"CORE.RBF", "core.Rbf"}, {}, ""},
      {"suffix not at the end", {"core.rbf.old", "rom-menu.bin"}, {}, ""},
      {"lower case among others",
       {"CORE.RBF", "core.rbf.old", "a.rbf", "rom-menu.bin", "core.rbf"},
       {},
       "core.rbf"},
      {"subdirectory", {}, {"old.rbf"}, "old.rbf"},
      {"246 characters", {longest}, {}, longest},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, so a core left from the row before would be found again.
    // UPDATE is made anew even for the row without files, which must fail for want of a core and
    // not because the directory can't be opened.
    fs::remove_all(fs::path(dir_.path()) / "UPDATE");
    fs::create_directories(fs::path(dir_.path()) / "UPDATE");
    for (const std::string &file : row.files)
      add_file(file);
    for (const std::string &directory : row.directories)
      add_directory(directory);
    // The name chosen shows in the "using core:" line, which needs --verbose.
    ProcessResult result = run({{"--verbose"}, "", "x"});
    if (row.chosen.empty()) {
      EXPECT_EQ(result.status, 255);
      // Even at verbose level nothing but the key wait is printed: the "using" lines come after a
      // core has been found.
      EXPECT_EQ(result.out, kFinalKey);
      EXPECT_EQ(result.err, "FPGA core not found.\n");
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, output_until_prompt(1, row.chosen));
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(StartupTest, ScanFailures) {
  const std::string too_long = std::string(243, 'c') + ".rbf";
  const struct {
    const char *name;
    // A plain function pointer, which lambdas without captures convert to; what they need, the
    // fixture and the long name, therefore comes in as arguments.
    void (*arrange)(const StartupTest &, const std::string &);
    std::string err;
  } rows[] = {
      {"no UPDATE", [](const StartupTest &, const std::string &) {},
       "error opening: './UPDATE'\n"},
      {"UPDATE is a file",
       [](const StartupTest &test, const std::string &) {
         test.dir_.write("UPDATE", "not a directory");
       },
       "error opening: './UPDATE'\n"},
      {"name of 247 characters",
       [](const StartupTest &test, const std::string &name) {
         test.add_file(name);
       },
       "core file name too long (at most 246 characters): '" + too_long +
           "'\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // UPDATE is removed and not made again here: the first row needs it absent, the second puts a
    // file in its place, and add_file creates it for the third.
    fs::remove_all(fs::path(dir_.path()) / "UPDATE");
    row.arrange(*this, too_long);
    ProcessResult result = run({{}, "", "x"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, kFinalKey);
    EXPECT_EQ(result.err, row.err);
  }
}

// Standard error tells how far the opening got, as each layer adds its own line. The second row
// repeats the first at verbose level: the search is announced, but no "Found" line follows.
TEST_F(StartupTest, LinkFailuresEndAfterKeyWait) {
  add_file("core.rbf");
  const struct {
    const char *board;
    int level;
    std::string out;
    std::string err;
  } rows[] = {
      {"--link-fault open", 0, kFinalKey,
       "No Orvane found on Bus\ninitialization failed.\n"},
      {"--link-fault open", 1,
       "using core:    './UPDATE/core.rbf'\n"
       "using romfile: './UPDATE/rom-menu.bin'\n"
       "searching for Orvane on USB bus\n" +
           std::string(kFinalKey),
       "No Orvane found on Bus\ninitialization failed.\n"},
      {"--link-fault init", 0, kFinalKey,
       "Can't initialize libusb\nUSB Init failed\ninitialization failed.\n"},
      {"--link-fault get-device", 0, kFinalKey,
       "Can't get Orvane device\nNo Orvane found on Bus\n"
       "initialization failed.\n"},
      {"--link-fault descriptor", 0, kFinalKey,
       "failed to get device descriptor\nNo Orvane found on Bus\n"
       "initialization failed.\n"},
      {"--link-fault claim", 0, kFinalKey,
       "could not claim interface.\ninitialization failed.\n"},
      // A driver bound to the interface is not in the way.
      {"--kernel-driver", 0, kPrompt, ""},
      // Nor the HID class driver that holds an HID-class board.
      {"--interface-class hid", 0, kPrompt, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.board) + " level " +
                 std::to_string(row.level));
    std::vector<std::string> args;
    if (row.level == 1)
      args.push_back("--verbose");
    ProcessResult result = run({args, row.board, "x"});
    // The rows carry no status of their own: one without error text is expected to reach the
    // prompt and end with 0.
    EXPECT_EQ(result.status, row.err.empty() ? 0 : 255);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
  }
}

TEST_F(StartupTest, VersionFailureEndsAfterKeyWait) {
  add_file("core.rbf");
  // The fault hits the first 0xf0 operation at its reply, so the request goes out and the error
  // comes from orvane_readdata.
  ProcessResult result = run({{}, "--fault 0xf0#1/reply:timeout", "x"});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, kFinalKey);
  // The three pointers differ from run to run, so they are matched as hexadecimal numbers.
  // regex_match must cover the whole text, so a further line on standard error fails the test.
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex("orvane_readdata: ctx:0x[0-9a-f]+ dev:0x[0-9a-f]+ "
                 "hdl:0x[0-9a-f]+ \\(-7\\) LIBUSB_ERROR_TIMEOUT - Operation "
                 "timed out\n"
                 "orvane_getversion timeout\n"
                 "getversion failed.\n")))
      << result.err;
}

// A card is reported for the value 0 alone; 1 and 255 both give "no". The version is printed as
// two lower-case hexadecimal digits, so firmware 5 reads "05".
TEST_F(StartupTest, VersionAndCardLinesAtVerboseLevel) {
  add_file("core.rbf");
  const struct {
    const char *board;
    const char *version;
    const char *card;
  } rows[] = {
      {"--sd 0", "25", "yes"},
      {"--sd 1", "25", "no"},
      {"--sd 255", "25", "no"},
      {"--firmware 0xab", "ab", "no"},
      {"--firmware 5 --sd 0", "05", "yes"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.board);
    ProcessResult result = run({{"--verbose"}, row.board, "x"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              output_until_prompt(1, "core.rbf", row.version, row.card));
    EXPECT_EQ(result.err, "");
    // Quiet: none of these lines.
    result = run({{}, row.board, "x"});
    EXPECT_EQ(result.out, kPrompt);
  }
}

// The first key decides: in "Uu" the 'U' ends the run and the 'u' after it changes nothing. Both
// files are there, so it is the answer that stops the update.
TEST_F(StartupTest, AnyAnswerButLowerCaseUEndsAtOnce) {
  add_file("core.rbf");
  add_file("rom-menu.bin", 100);
  const struct {
    const char *name;
    std::string input;
    bool close_input;
  } rows[] = {
      {"U", "U", false},           {"x", "x", false},
      {"newline", "\n", false},    {"U then u", "Uu", false},
      {"end of input", "", false}, {"closed input", "", true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ProcessResult result = run({{}, "", row.input, row.close_input});
    EXPECT_EQ(result.status, 0);
    // The output ends with the prompt itself: declining isn't a failure and brings no wait for a
    // final key.
    EXPECT_EQ(result.out, kPrompt);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(StartupTest, LowerCaseUGoesOnWithTheUpdate) {
  add_file("core.rbf", 1000);
  add_file("rom-menu.bin", 100);
  // The input holds the answer and no key after it, so the wait at the end meets the end of input
  // and must still let the program finish with status 0.
  ProcessResult result = run({{}, "", "u"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_GT(result.out.size(), std::string(kPrompt).size());
  EXPECT_EQ(result.out.substr(0, std::string(kPrompt).size()), kPrompt);
  const std::string rest = result.out.substr(std::string(kPrompt).size());
  // rfind from position 0 can match at the start alone, so this is a test for a prefix. The core's
  // name is its file name without ".rbf".
  EXPECT_EQ(rest.rfind("using core name: 'core'\n", 0), 0u) << rest;
  EXPECT_NE(rest.find("Started Core in Slot 0"), std::string::npos) << rest;
  EXPECT_GE(rest.size(), std::string(kFinalKey).size());
  EXPECT_EQ(rest.substr(rest.size() - std::string(kFinalKey).size()),
            kFinalKey);
}

} // namespace

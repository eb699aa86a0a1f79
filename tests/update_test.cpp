// `update` run as a process against the in-process board: the flash it
// leaves behind, what it prints where, and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture_forms.h"
#include "expected_image.h"
#include "program_texts.h"
#include "run_process.h"

namespace {

using texts::kContinue;
using texts::kFinalKey;
using texts::kPrompt;
using texts::kRemoveCard;

using Bytes = std::vector<uint8_t>;

constexpr size_t kFlashSize = 16u << 20;
constexpr size_t kSectorSize = 64u << 10;
constexpr size_t kSlotSize = 1u << 20;
// Slot 0 and the start of slot 1 hold a pattern before every run; the rest
// is erased.
constexpr size_t kSeededSize = kSlotSize + 2 * kSectorSize;

const char kRomPath[] = "./UPDATE/rom-menu.bin";

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char &byte : bytes)
    byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Never 0xFF, so that a sector left unerased or erased by mistake shows.
uint8_t seed_byte(size_t address) {
  return static_cast<uint8_t>(address % 251);
}

Bytes initial_flash() {
  Bytes flash(kFlashSize, 0xFF);
  for (size_t i = 0; i < kSeededSize; ++i)
    flash[i] = seed_byte(i);
  return flash;
}

const Bytes &initial() {
  static const Bytes flash = initial_flash();
  return flash;
}

const Bytes &erased() {
  static const Bytes flash(kFlashSize, 0xFF);
  return flash;
}

// The whole flash after a completed update: the image, then the old content.
Bytes flashed(const Bytes &image, const Bytes &before) {
  Bytes flash = before;
  std::copy(image.begin(), image.end(), flash.begin());
  return flash;
}

// Offset of the first difference, or -1 when both are equal.
long first_difference(const Bytes &actual, const Bytes &expected) {
  if (actual.size() != expected.size())
    return static_cast<long>(std::min(actual.size(), expected.size()));
  if (std::memcmp(actual.data(), expected.data(), actual.size()) == 0)
    return -1L;
  auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
  return mismatch.first - actual.begin();
}

Bytes read_bytes(const std::string &path) {
  Bytes bytes;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return bytes;
  bytes.resize(kFlashSize + 1);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  return bytes;
}

// The board's initial flash, written once for all runs.
const std::string &seed_file() {
  static TempDir dir;
  static const std::string path = [] {
    std::string file = dir.path() + "/seed.bin";
    FILE *out = std::fopen(file.c_str(), "wb");
    if (out == nullptr ||
        std::fwrite(initial().data(), 1, kSeededSize, out) != kSeededSize ||
        std::fclose(out) != 0)
      ADD_FAILURE() << "cannot write " << file;
    return file;
  }();
  return path;
}

std::string format(const char *pattern, ...)
    __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string repeated(const std::string &text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i)
    result += text;
  return result;
}

struct Inputs {
  std::string core_name = "core.rbf";
  std::string core;
  std::optional<std::string> rom = std::string();
  bool core_is_directory = false;
  bool rom_is_directory = false;
  std::string board;       // further board options
  std::string keys = "u."; // the answer at the prompt, then the final key
  bool log = false;        // record the reports the board receives
  // Start from the seeded flash rather than an erased one. Seeding shows
  // what the run touched, at the cost of the board reading the seed.
  bool seeded = true;
  // ORVANE_RECORD, relative to the run's directory; not set when empty.
  std::string record;
};

struct Outcome {
  ProcessResult process;
  Bytes flash;                 // the board's flash after the run
  std::map<int, int> requests; // requests sent, by opcode
  std::string log;             // the board's log of transfers
  Bytes recording;             // the file ORVANE_RECORD named, if any
  bool seeded = true;
  const Bytes &before() const { return seeded ? initial() : erased(); }
};

Outcome run_update(const Inputs &setup) {
  TempDir dir;
  const std::string update_dir = dir.path() + "/UPDATE";
  std::filesystem::create_directories(update_dir);
  if (setup.core_is_directory)
    std::filesystem::create_directories(update_dir + "/" + setup.core_name);
  else
    dir.write("UPDATE/" + setup.core_name, setup.core);
  if (setup.rom_is_directory)
    std::filesystem::create_directories(update_dir + "/rom-menu.bin");
  else if (setup.rom)
    dir.write("UPDATE/rom-menu.bin", *setup.rom);
  std::string board = "--dump " + dir.path() + "/dump.bin " + setup.board;
  if (setup.seeded)
    board += " --flash " + seed_file();
  if (setup.log)
    board += " --log " + dir.path() + "/log.txt";
  ProcessOptions options;
  options.cwd = dir.path();
  options.env["ORVANE_EMU"] = board;
  options.input = setup.keys;
  if (!setup.record.empty())
    options.env["ORVANE_RECORD"] = setup.record;

  Outcome outcome;
  outcome.seeded = setup.seeded;
  outcome.process = run_process(UPDATE_INPROC, {}, options);
  outcome.flash = read_bytes(dir.path() + "/dump.bin");
  if (!setup.record.empty()) {
    const std::string text = dir.read(setup.record);
    outcome.recording.assign(text.begin(), text.end());
  }
  if (setup.log) {
    outcome.log = dir.read("log.txt");
    std::istringstream lines(outcome.log);
    std::string line;
    while (std::getline(lines, line)) {
      // "<transfer> > status=<code> op=<opcode>#<n>: <bytes>" per request
      unsigned long long transfer = 0;
      char direction = 0;
      int status = 0;
      unsigned opcode = 0;
      if (std::sscanf(line.c_str(), "%llu %c status=%d op=%x", &transfer,
                      &direction, &status, &opcode) == 4 &&
          direction == '>')
        ++outcome.requests[static_cast<int>(opcode)];
    }
  }
  return outcome;
}

struct ProgressEntry {
  unsigned fraction;
  unsigned position;
};

// The progress line: every "\rFlashing: ..." report in standard output,
// taken out of it. `ended` tells whether a line feed followed the last one.
struct Progress {
  std::vector<ProgressEntry> entries;
  std::string rest; // standard output without the progress reports
  bool ended = false;
  bool stray_line_feed = false; // a line feed after a report below 100.0%
};

Progress parse_progress(const std::string &out) {
  Progress progress;
  const std::string lead = "\rFlashing: ";
  size_t at = 0;
  while (true) {
    size_t start = out.find(lead, at);
    if (start == std::string::npos) {
      progress.rest += out.substr(at);
      break;
    }
    progress.rest += out.substr(at, start - at);
    unsigned whole = 0, tenth = 0, position = 0;
    int used = 0;
    if (std::sscanf(out.c_str() + start + lead.size(), "%u.%u%% (%u bytes).%n",
                    &whole, &tenth, &position, &used) != 3 ||
        used == 0) {
      ADD_FAILURE() << "malformed progress report at " << start;
      progress.rest += out.substr(start);
      break;
    }
    EXPECT_LT(tenth, 10u);
    progress.entries.push_back({whole * 10 + tenth, position});
    at = start + lead.size() + static_cast<size_t>(used);
    bool line_feed = at < out.size() && out[at] == '\n';
    if (line_feed) {
      ++at;
      if (whole * 10 + tenth != 1000)
        progress.stray_line_feed = true;
    }
    progress.ended = line_feed;
  }
  return progress;
}

// Both phases of a completed write of `length` bytes: a reset, the erase
// reports (index of the sector just erased, of n), a second reset, then the
// byte counts up to 100.0% and a line feed there and only there.
void expect_progress(const Progress &progress, size_t length) {
  const auto &entries = progress.entries;
  ASSERT_GE(entries.size(), 3u);
  const unsigned sectors = static_cast<unsigned>(length / kSectorSize);
  EXPECT_EQ(entries[0].fraction, 0u);
  EXPECT_EQ(entries[0].position, 0u);
  size_t i = 1;
  unsigned last = 0;
  for (; i < entries.size() && entries[i].position != 0; ++i) {
    const ProgressEntry &entry = entries[i];
    EXPECT_LT(entry.position, sectors) << "erase report " << i;
    EXPECT_EQ(entry.fraction, entry.position * 1000 / sectors)
        << "erase report " << i;
    EXPECT_GT(entry.fraction, last) << "erase report " << i;
    last = entry.fraction;
  }
  // The erase phase shows every sector after the first that raises the
  // fraction; below 1000 sectors, that is each of them.
  EXPECT_EQ(i - 1, sectors - 1);
  ASSERT_LT(i, entries.size());
  EXPECT_EQ(entries[i].fraction, 0u) << "second reset";
  last = 0;
  for (++i; i < entries.size(); ++i) {
    const ProgressEntry &entry = entries[i];
    EXPECT_EQ(entry.position % 32, 0u);
    EXPECT_EQ(entry.fraction,
              static_cast<unsigned>(uint64_t{entry.position} * 1000 / length))
        << "write report " << i;
    EXPECT_GT(entry.fraction, last) << "write report " << i;
    last = entry.fraction;
  }
  EXPECT_EQ(entries.back().fraction, 1000u);
  EXPECT_EQ(entries.back().position, length);
  EXPECT_TRUE(progress.ended);
  EXPECT_FALSE(progress.stray_line_feed);
}

std::string name_line(const std::string &name) {
  return "using core name: '" + name + "'\n";
}

std::string core_line(const std::string &file, size_t core_size) {
  return format(
      "flashing core from './UPDATE/%s' (%zu bytes to 00000000.)...\n",
      file.c_str(), core_size);
}

std::string rom_line(size_t rom_size, size_t core_size) {
  return format("flashing roms from '%s' (%zu bytes to %08zx.)...\n", kRomPath,
                rom_size, core_size);
}

std::string started_line(size_t core_size) {
  return format("Started Core in Slot 0 (Size: %zu)\n", core_size + 99);
}

// A completed update: the flash holds the image and nothing else changed,
// standard output holds exactly the expected lines and the progress line.
void expect_completed(const Inputs &setup, const Outcome &outcome,
                      const std::string &name, int card_waits = 0) {
  const ProcessResult &process = outcome.process;
  ASSERT_TRUE(setup.rom.has_value());
  const std::string &rom = *setup.rom;
  Bytes image = expected::image(setup.core, rom, name);
  EXPECT_EQ(process.status, 0) << process.err;
  EXPECT_EQ(first_difference(outcome.flash, flashed(image, outcome.before())),
            -1L);
  EXPECT_EQ(process.err, repeated(kRemoveCard, card_waits));

  Progress progress = parse_progress(process.out);
  expect_progress(progress, image.size());
  EXPECT_EQ(progress.rest, kPrompt + repeated(kContinue, card_waits) +
                               name_line(name) +
                               core_line(setup.core_name, setup.core.size()) +
                               rom_line(rom.size(), setup.core.size()) +
                               started_line(setup.core.size()) + kFinalKey);
}

// A run that ended before any flash traffic: the flash is as it was.
void expect_flash_untouched(const Outcome &outcome) {
  EXPECT_EQ(first_difference(outcome.flash, outcome.before()), -1L);
  EXPECT_FALSE(contains(outcome.process.out, "Flashing:"));
}

// A bitstream with stretches that the writer treats apart: erased bytes it
// skips, zeros it writes, and random data.
std::string typical_core(size_t size) {
  std::string core = random_bytes(size, 7);
  std::fill_n(core.begin() + 1000, 1000, '\xFF');
  std::fill_n(core.begin() + 5000, 2000, '\0');
  std::fill_n(core.begin() + 9001, 33, '\xFF');
  return core;
}

TEST(Update, CompletedUpdateWritesExactlyTheImage) {
  Inputs setup;
  setup.core_name = "my_new_core.rbf";
  setup.core = typical_core(300000);
  setup.rom = random_bytes(20000, 11);
  setup.log = true;
  Outcome outcome = run_update(setup);
  expect_completed(setup, outcome, "my new core");
  // A card already out: no removal loop, so the start-up query is the only
  // one; then one reset, the erases and a core start.
  EXPECT_EQ(outcome.requests[0xF0], 1);
  EXPECT_EQ(outcome.requests[0x07], 1);
  EXPECT_EQ(outcome.requests[0x03], 5);
  EXPECT_EQ(outcome.requests[0x06], 1);
}

TEST(Update, RecordingChangesNothingItSendsOrPrints) {
  Inputs setup;
  setup.core = typical_core(100000);
  setup.rom = random_bytes(3000, 12);
  setup.log = true;
  const Outcome plain = run_update(setup);
  setup.record = "session.pcapng";
  const Outcome recorded = run_update(setup);
  expect_completed(setup, recorded, "core");
  EXPECT_EQ(recorded.process.out, plain.process.out);
  EXPECT_EQ(recorded.process.err, plain.process.err);
  EXPECT_EQ(recorded.log, plain.log);
  EXPECT_EQ(first_difference(recorded.flash, plain.flash), -1L);

  captures::Pcapng capture = captures::read_pcapng(recorded.recording);
  ASSERT_EQ(capture.error, "");
  EXPECT_EQ(capture.section_options[4].rfind("update ", 0), 0u);
  int requests = 0;
  for (const captures::Packet &packet : capture.packets) {
    const captures::Usbmon event = captures::usbmon(packet);
    requests += event.type == 'S' && event.endpoint == 0x02;
  }
  int sent = 0;
  for (const auto &entry : recorded.requests)
    sent += entry.second;
  EXPECT_EQ(requests, sent);
}

TEST(Update, ARecordingThatCannotBeCreatedEndsTheRunBeforeTheBoard) {
  Inputs setup;
  setup.core = typical_core(100000);
  setup.log = true;
  setup.record = "missing/session.pcapng";
  const Outcome outcome = run_update(setup);
  EXPECT_EQ(outcome.process.status, 255);
  EXPECT_EQ(outcome.process.out, "");
  EXPECT_EQ(outcome.process.err,
            "cannot create the recording 'missing/session.pcapng': No such "
            "file or directory\n");
  EXPECT_TRUE(outcome.requests.empty());
  // Not a single libusb call: the stand-in never set its board up, so no
  // flash was dumped either.
  EXPECT_TRUE(outcome.flash.empty());
}

TEST(Update, WaitsUntilTheCardIsRemoved) {
  const struct {
    const char *states;
    int waits;
  } cases[] = {{"0,1", 1}, {"0,0,1", 2}, {"0,0,0,0,2", 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.states);
    Inputs setup;
    setup.core = random_bytes(500, 3);
    setup.rom = random_bytes(300, 4);
    setup.board = std::string("--sd ") + c.states;
    setup.keys = "u" + std::string(static_cast<size_t>(c.waits), 'k') + ".";
    setup.log = true;
    setup.seeded = false;
    Outcome outcome = run_update(setup);
    expect_completed(setup, outcome, "core", c.waits);
    EXPECT_EQ(outcome.requests[0xF0], c.waits + 1);
  }
}

TEST(Update, CoreNameComesFromTheFileName) {
  const std::string stem70 =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefgh";
  ASSERT_EQ(stem70.size(), 70u);
  const struct {
    std::string file;
    std::string name;
  } cases[] = {
      {"my_new_core.rbf", "my new core"},
      {"a.b.c.rbf", "a"},
      {".x.rbf", ""},
      {stem70 + ".rbf", stem70.substr(0, 63)},
#ifndef _WIN32 // no Windows file name holds a backslash
      {"ab\\cd.rbf", "cd"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    Inputs setup;
    setup.core_name = c.file;
    setup.core = random_bytes(64, 5);
    setup.rom = random_bytes(64, 6);
    setup.seeded = false;
    expect_completed(setup, run_update(setup), c.name);
  }
}

TEST(Update, FailedQueryInTheRemovalLoopEndsAfterAKey) {
  Inputs setup;
  setup.core = random_bytes(500, 3);
  setup.rom = random_bytes(300, 4);
  setup.board = "--sd 0 --fault 0xf0#2/reply:timeout";
  setup.keys = "uk.";
  Outcome outcome = run_update(setup);
  const ProcessResult &process = outcome.process;
  EXPECT_EQ(process.status, 255);
  EXPECT_EQ(process.out, kPrompt + std::string(kContinue) + kFinalKey);
  EXPECT_EQ(process.err.rfind(kRemoveCard, 0), 0u) << process.err;
  EXPECT_TRUE(
      ends_with(process.err, "orvane_getversion timeout\ngetversion failed.\n"))
      << process.err;
  expect_flash_untouched(outcome);
}

TEST(Update, EndOfInputWhileTheCardIsInsertedEndsTheRun) {
  Inputs setup;
  setup.core = random_bytes(500, 3);
  setup.rom = random_bytes(300, 4);
  setup.board = "--sd 0";
  setup.keys = "u";
  setup.log = true;
  Outcome outcome = run_update(setup);
  const ProcessResult &process = outcome.process;
  EXPECT_EQ(process.status, 255);
  EXPECT_EQ(process.out, kPrompt + std::string(kContinue));
  // The removal request, then an error line that says why the run ended.
  EXPECT_EQ(process.err.rfind(kRemoveCard, 0), 0u) << process.err;
  EXPECT_TRUE(contains(process.err.substr(sizeof kRemoveCard - 1), "input"))
      << process.err;
  EXPECT_EQ(outcome.requests[0xF0], 1);
  expect_flash_untouched(outcome);
}

TEST(Update, MissingRomEndsAfterTheCoreLine) {
  Inputs setup;
  setup.core_name = "my_new_core.rbf";
  setup.core = random_bytes(500, 3);
  setup.rom = std::nullopt;
  Outcome outcome = run_update(setup);
  const ProcessResult &process = outcome.process;
  EXPECT_EQ(process.status, 255);
  EXPECT_EQ(process.out, kPrompt + name_line("my new core") +
                             core_line(setup.core_name, 500));
  EXPECT_EQ(process.err, "error opening: './UPDATE/rom-menu.bin'\n");
  expect_flash_untouched(outcome);
}

// A failure while flashing or starting the core still goes through the core
// start, the close and the final key, but never ends with status 0, and a
// failed write is always told, also when the writer itself says nothing.
TEST(Update, FlashOrStartFailureStillEndsInOrderButFails) {
#define FLASH_FAILED "\nflash write failed; run the update again.\n"
  enum class Flash { ErasedBefore, PartlyWritten, Complete };
  const struct {
    const char *what;
    const char *board;
    Flash flash;
    const char *err_tail;
    bool started;
  } cases[] = {
      {"erase failure", "--erase-fail 2", Flash::ErasedBefore, FLASH_FAILED,
       true},
      {"write reply lost", "--fault 0x02#100/reply:timeout",
       Flash::PartlyWritten, "Usb ERROR\n" FLASH_FAILED, true},
      {"write reply failed", "--fault 0x02#1500/reply:error=-9",
       Flash::PartlyWritten, "Usb ERROR\n" FLASH_FAILED, true},
      {"core start failure", "--fault 0x06#1/reply:timeout", Flash::Complete,
       "Receive timeout (orvane_startcore)\n", false},
  };
#undef FLASH_FAILED
  Inputs setup;
  setup.core = typical_core(300000);
  setup.rom = random_bytes(20000, 11);
  setup.keys = "u.";
  const Bytes image = expected::image(setup.core, *setup.rom, "core");
  ASSERT_EQ(image.size(), 5 * kSectorSize);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    setup.board = c.board;
    setup.log = true;
    Outcome outcome = run_update(setup);
    const ProcessResult &process = outcome.process;
    EXPECT_EQ(process.status, 255);
    EXPECT_TRUE(ends_with(process.err, c.err_tail)) << process.err;
    EXPECT_TRUE(ends_with(process.out, kFinalKey));
    EXPECT_EQ(contains(process.out, "Started Core in Slot 0"), c.started);
    EXPECT_EQ(outcome.requests[0x06], 1);
    EXPECT_EQ(contains(process.out, "100.0%"), c.flash == Flash::Complete);

    const Bytes &flash = outcome.flash;
    ASSERT_EQ(flash.size(), kFlashSize);
    Bytes expected = initial();
    if (c.flash == Flash::ErasedBefore) {
      std::fill_n(expected.begin(), 2 * kSectorSize, 0xFF);
      EXPECT_EQ(outcome.requests[0x02], 0);
    } else if (c.flash == Flash::Complete) {
      expected = flashed(image, outcome.before());
    } else {
      // The image up to where writing stopped, the rest of its sectors
      // erased; the stop lies in the middle of real data.
      size_t cut = 0;
      while (cut < image.size() && flash[cut] == image[cut])
        ++cut;
      while (cut > 0 && image[cut - 1] == 0xFF)
        --cut;
      EXPECT_GT(cut, 0u);
      EXPECT_LT(cut, 300000u);
      std::fill_n(expected.begin(), image.size(), 0xFF);
      std::copy_n(image.begin(), cut, expected.begin());
    }
    EXPECT_EQ(first_difference(flash, expected), -1L);
  }
}

// Input that cannot make a usable slot 0 is refused before anything is
// erased; what can is written, with the image rounded to whole sectors.
TEST(Update, InputSizesAndImageLength) {
  const size_t mib = kSlotSize;
  const size_t fit = mib - 1000 - 99; // ROM that fills slot 0 behind 1000
  const struct {
    const char *what;
    size_t core;
    size_t rom;
    bool accepted;
    const char *named; // path the refusal names
  } cases[] = {
      {"core over 1 MiB", mib + 1, 100, false, "'./UPDATE/core.rbf'"},
      {"rom over 1 MiB", 1000, mib + 1, false, "'./UPDATE/rom-menu.bin'"},
      {"image one byte over the slot", 1000, fit + 1, false, "rom-menu.bin"},
      {"image exactly the slot", 1000, fit, true, ""},
      {"core of 41 bytes", 41, 100, false, "'./UPDATE/core.rbf'"},
      {"empty core", 0, 100, false, "'./UPDATE/core.rbf'"},
      {"core of exactly 1 MiB", mib, 100, false, "rom-menu.bin"},
      {"image one byte under the slot", 1000, fit - 1, true, ""},
      {"core of 42 bytes", 42, 100, true, ""},
      {"empty rom", 5000, 0, true, ""},
      {"image end exactly one sector", 1000, 65536 - 1099, true, ""},
      {"image end one byte into a second sector", 1000, 65536 - 1098, true, ""},
      {"core 100000, rom 16384", 100000, 16384, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Inputs setup;
    setup.core = random_bytes(c.core, 21);
    setup.rom = random_bytes(c.rom, 22);
    Outcome outcome = run_update(setup);
    if (c.accepted) {
      expect_completed(setup, outcome, "core");
      continue;
    }
    const ProcessResult &process = outcome.process;
    EXPECT_EQ(process.status, 255);
    EXPECT_TRUE(contains(process.err, c.named)) << process.err;
    EXPECT_FALSE(contains(process.out, "press any key"));
    expect_flash_untouched(outcome);
  }
}

TEST(Update, InputThatIsADirectoryIsRefused) {
  const struct {
    bool core, rom;
    const char *path;
  } cases[] = {{true, false, "'./UPDATE/old.rbf'"},
               {false, true, "'./UPDATE/rom-menu.bin'"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Inputs setup;
    setup.core_name = "old.rbf";
    setup.core = random_bytes(500, 21);
    setup.core_is_directory = c.core;
    setup.rom = random_bytes(100, 22);
    setup.rom_is_directory = c.rom;
    Outcome outcome = run_update(setup);
    const ProcessResult &process = outcome.process;
    EXPECT_EQ(process.status, 255);
    EXPECT_TRUE(contains(process.err, c.path)) << process.err;
    EXPECT_FALSE(contains(process.out, "press any key"));
    expect_flash_untouched(outcome);
  }
}

} // namespace

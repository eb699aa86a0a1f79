// A fault at every transfer of a representative update: every run must end,
// report failure, and leave the flash holding nothing but what was there,
// erased bytes, or the new image's bytes. orvane's runs are made in both of
// the link's forms, which must end alike.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane.h"
#include "run_process.h"

namespace {

struct Logged {
  uint64_t number;
  bool out;
  int opcode; // request opcode, or the opcode of the request a reply answers
};

std::vector<Logged> parse_log(const std::string &text) {
  std::vector<Logged> transfers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Logged entry{};
    char direction = 0;
    char op[16] = {0};
    unsigned long long number = 0;
    if (std::sscanf(line.c_str(), "%llu %c status=%*d op=%15s", &number,
                    &direction, op) != 3)
      continue;
    entry.number = number;
    entry.out = direction == '>';
    entry.opcode =
        op[0] == '-' ? -1 : static_cast<int>(std::strtol(op, nullptr, 16));
    transfers.push_back(entry);
  }
  return transfers;
}

std::string bytes(const std::vector<uint8_t> &data) {
  return std::string(data.begin(), data.end());
}

// A core image as the board would hold it, laid out by the library.
std::vector<uint8_t> slot_image(const std::vector<uint8_t> &core,
                                const std::vector<uint8_t> &rom,
                                const char *name) {
  std::vector<uint8_t> image(SLOT_SIZE, 0xFF);
  CoreInfo info{};
  std::strncpy(info.name, name, sizeof info.name - 1);
  info.core_length = static_cast<uint32_t>(core.size());
  info.rom_length = static_cast<uint32_t>(rom.size());
  uint32_t rom_offset = build_core_image(image.data(), core.data(), &info);
  std::copy(rom.begin(), rom.end(), image.begin() + rom_offset);
  return image;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, std::size_t n) {
  std::vector<uint8_t> data(n);
  for (auto &byte : data)
    byte = static_cast<uint8_t>(rng() & 0xFF);
  return data;
}

#ifndef ORVANE_SAMPLES
#define ORVANE_SAMPLES 60
#endif
// Transfers faulted in each of orvane's sweeps, besides the first, middle
// and last of every phase.
const int kOrvaneSamples = ORVANE_SAMPLES;

struct Kind {
  const char *name;
  const char *option; // the fault's KIND, or null for an erase failure
  bool out;
  bool in;
};

const Kind kKinds[] = {
    {"time-out", "timeout", true, true},
    {"I/O error", "error=-1", true, true},
    {"pipe error", "error=-9", true, true},
    {"device gone", "gone", true, true},
    {"short transfer", "short=10", true, true},
    {"late reply", "late", false, true},
    {"erase reply 0xFF", nullptr, false, true},
};

struct Outcome {
  int runs = 0;
  int failures = 0;
  std::map<std::string, int> per_kind;
  std::map<std::string, int> statuses;
};

struct SweepRun {
  ProcessResult result;
  std::string flash;
  std::string log; // the board's, one line per transfer
  std::string tag; // names the run's files, apart from a run beside it
};

// The link's error lines name the handles by address, which differ from
// run to run.
std::string without_addresses(const std::string &text) {
  static const std::regex address("(ctx|dev|hdl):[^ ]+");
  return std::regex_replace(text, address, "$1:ADDRESS");
}

// A run in the posted form must end as the same run in the plain form:
// the status, what it printed, the transfers the board saw and the flash.
std::string posted_differs(const SweepRun &plain, const SweepRun &posted) {
  const ProcessResult &a = plain.result;
  const ProcessResult &b = posted.result;
  // The runs' own files are named after their tags.
  auto as_plain = [&](const std::string &text) {
    std::string same = without_addresses(text);
    for (std::size_t at = same.find("-" + posted.tag + ".");
         at != std::string::npos; at = same.find("-" + posted.tag + ".", at))
      same.replace(at + 1, posted.tag.size(), plain.tag);
    return same;
  };
  if (a.status != b.status || a.signal != b.signal)
    return "the posted form ended with status " + std::to_string(b.status) +
           ", the plain one with " + std::to_string(a.status);
  if (without_addresses(a.out) != as_plain(b.out))
    return "the posted form printed otherwise on standard output:\n" + b.out;
  if (without_addresses(a.err) != as_plain(b.err))
    return "the posted form printed otherwise on standard error:\n" + b.err;
  if (plain.log != posted.log)
    return "the board saw other transfers in the posted form";
  if (plain.flash != posted.flash)
    return "the posted form left another flash";
  return "";
}

// What a faulted run may leave: the flash outside [start, end) as it was,
// inside it only old bytes, erased bytes or the new image's bytes.
struct Expectation {
  std::string before;   // the flash before the run
  std::string expected; // the flash after a clean run
  uint32_t start = 0;
  uint32_t end = 0;
  int status = -1; // the one status every faulted run must end with; -1: any
                   // but 0
  std::function<std::string(const SweepRun &)> extra; // further checks
};

struct Case {
  std::string faults;
  std::string kind;
  uint64_t k;
};

class FaultSweep : public ::testing::Test {
protected:
  void SetUp() override {
    std::mt19937 rng(7);
    // The new core: data with runs of erased bytes long and short, and runs
    // of other values.
    std::vector<uint8_t> core = random_bytes(rng, 1500);
    core.insert(core.end(), 700, 0xFF);
    std::vector<uint8_t> more = random_bytes(rng, 900);
    core.insert(core.end(), more.begin(), more.end());
    core.insert(core.end(), 40, 0xFF);
    core.insert(core.end(), 300, 0x00);
    more = random_bytes(rng, 800);
    core.insert(core.end(), more.begin(), more.end());
    std::vector<uint8_t> rom = random_bytes(rng, 1024);
    dir_.write("UPDATE/sweep_core.rbf", bytes(core));
    dir_.write("UPDATE/rom-menu.bin", bytes(rom));

    // The board holds an older valid image in slot 0 and a core in slot 1.
    initial_ = slot_image(random_bytes(rng, 9000), random_bytes(rng, 2048),
                          "old core");
    std::vector<uint8_t> second =
        slot_image(random_bytes(rng, 5000), random_bytes(rng, 512), "other");
    initial_.insert(initial_.end(), second.begin(), second.end());
    dir_.write("initial.bin", bytes(initial_));
    initial_.resize(FLASH_SIZE, 0xFF);

    const char *stride = std::getenv("ORVANE_SWEEP_STRIDE");
#ifdef SWEEP_STRIDE
    stride_ = SWEEP_STRIDE;
#endif
    if (stride != nullptr)
      stride_ = std::max(1, std::atoi(stride));
  }

  // One program run against the board holding initial.bin.
  struct Program {
    const char *path;
    std::vector<std::string> args;
    std::string board; // board options besides the flash, dump and faults
    std::string input;
    // orvane chooses the link's form; update keeps the plain one.
    bool both_forms = false;
    // The board's log of each run in both forms, compared: a whole read is
    // 65,538 transfers a run, logged line by line.
    bool compare_logs = false;
  };

  // `update` with one key for the card removal, then the prompt's answer.
  static Program update() { return {UPDATE_INPROC, {}, "--sd 0,1", "u\n\n"}; }

  SweepRun run(const Program &program, const std::string &faults,
               const std::string &tag, const char *form = "plain") const {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.timeout_s = 60;
    std::string dump = dir_.path() + "/dump-" + tag + ".bin";
    std::string log = dir_.path() + "/log-" + tag + ".txt";
    options.env["ORVANE_EMU"] = program.board + " --flash " + dir_.path() +
                                "/initial.bin --dump " + dump + " " + faults;
    if (program.both_forms)
      options.env["ORVANE_LINK"] = form;
    if (program.compare_logs)
      options.env["ORVANE_EMU"] += " --log " + log;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    options.input = program.input;
    std::vector<std::string> args = program.args;
    // Runs side by side write their output files apart.
    for (std::string &arg : args)
      if (arg == "@TAG@")
        arg = "out-" + tag + ".bin";
    SweepRun run;
    run.tag = tag;
    run.result = run_process(program.path, args, options);
    run.flash = dir_.read("dump-" + tag + ".bin");
    unlink(dump.c_str());
    if (program.compare_logs) {
      run.log = dir_.read("log-" + tag + ".txt");
      unlink(log.c_str());
    }
    return run;
  }

  SweepRun run(const std::string &faults, const std::string &tag) const {
    return run(update(), faults, tag);
  }

  // The transfers to fault: every stride-th, and the first, middle and last
  // of each opcode in each direction.
  std::vector<bool> choose(const std::vector<Logged> &transfers,
                           int stride) const {
    std::map<std::pair<int, bool>, std::vector<uint64_t>> by_phase;
    for (const Logged &t : transfers)
      by_phase[{t.opcode, t.out}].push_back(t.number);
    std::vector<bool> chosen(transfers.size() + 1, false);
    for (const Logged &t : transfers)
      chosen[t.number] = t.number % static_cast<uint64_t>(stride) == 0;
    for (const auto &phase : by_phase) {
      const std::vector<uint64_t> &numbers = phase.second;
      chosen[numbers.front()] = chosen[numbers.back()] = true;
      chosen[numbers[numbers.size() / 2]] = true;
    }
    return chosen;
  }

  void sweep(const char *what, const Program &program,
             const std::vector<Logged> &transfers, int stride,
             const std::vector<Case> &cases, const Expectation &expect) const;
  std::vector<Logged> clean_run(const Program &program,
                                std::string *flash) const;

  TempDir dir_;
  std::vector<uint8_t> initial_;
  int stride_ = 1;
};

void check_run(const std::string &what, const SweepRun &run,
               const Expectation &expect, Outcome *outcome) {
  SCOPED_TRACE(what);
  const ProcessResult &result = run.result;
  const std::string &flash = run.flash;
  ++outcome->runs;
  ++outcome->statuses[result.signal != 0
                          ? "signal " + std::to_string(result.signal)
                          : "status " + std::to_string(result.status)];
  bool ok = true;
  auto check = [&](bool condition, const std::string &failure) {
    if (!condition) {
      ok = false;
      ADD_FAILURE() << failure << "\nstdout:\n"
                    << result.out << "\nstderr:\n"
                    << result.err;
    }
  };
  check(result.signal == 0, "ended by a signal");
  if (expect.status < 0)
    check(result.status != 0, "reported success");
  else
    check(result.status == expect.status,
          "ended with status " + std::to_string(result.status));
  check(result.err.find("Sanitizer") == std::string::npos,
        "a sanitizer tripped");
  check(!result.err.empty(), "no message on standard error");
  check(flash.size() == FLASH_SIZE, "no flash dump");
  const std::string &before = expect.before;
  if (flash.size() == FLASH_SIZE) {
    check(flash.compare(0, expect.start, before, 0, expect.start) == 0 &&
              flash.compare(expect.end, std::string::npos, before, expect.end,
                            std::string::npos) == 0,
          "flash changed outside the image's sectors");
    std::size_t stray = std::string::npos;
    for (std::size_t a = expect.start;
         a < expect.end && stray == std::string::npos; ++a) {
      char byte = flash[a];
      if (byte != before[a] && byte != '\xFF' && byte != expect.expected[a])
        stray = a;
    }
    check(stray == std::string::npos,
          "a byte that is neither old, erased nor the image's at " +
              std::to_string(stray));
  }
  if (expect.extra) {
    std::string problem = expect.extra(run);
    check(problem.empty(), problem);
  }
  if (!ok)
    ++outcome->failures;
}

// Every chosen transfer with every kind of fault it can take.
std::vector<Case> cases_for(const std::vector<Logged> &transfers,
                            const std::vector<bool> &chosen, int first_sector) {
  std::vector<Case> cases;
  for (const Logged &t : transfers) {
    // A read that answers no request is the link's look for a reply left
    // on the board, which finds none in a clean run: a fault there ends it
    // as its time-out does, and the operation goes on.
    if (!chosen[t.number] || (!t.out && t.opcode < 0))
      continue;
    for (const Kind &kind : kKinds) {
      if (kind.option == nullptr) {
        // Sectors are erased in order from the region's first.
        if (!t.out && t.opcode == CMD_ERASE_SECTOR) {
          int sector = first_sector;
          for (const Logged &u : transfers)
            if (!u.out && u.opcode == CMD_ERASE_SECTOR && u.number < t.number)
              ++sector;
          cases.push_back(
              {"--erase-fail " + std::to_string(sector), kind.name, t.number});
        }
        continue;
      }
      if ((t.out && !kind.out) || (!t.out && !kind.in))
        continue;
      cases.push_back(
          {"--fault " + std::to_string(t.number) + ":" + kind.option, kind.name,
           t.number});
    }
  }
  return cases;
}

// Runs the cases two at a time (each is a process of its own) and checks
// each; prints the figures.
void FaultSweep::sweep(const char *what, const Program &program,
                       const std::vector<Logged> &transfers, int stride,
                       const std::vector<Case> &cases,
                       const Expectation &expect) const {
  Outcome outcome;
  int differing = 0;
  // Two processes at a time: two cases, or one case in both forms.
  const std::size_t step = program.both_forms ? 1 : 2;
  std::vector<std::future<SweepRun>> pending;
  for (std::size_t i = 0; i < cases.size(); i += step) {
    pending.clear();
    for (std::size_t j = i; j < std::min(i + step, cases.size()); ++j)
      for (const char *form : {"plain", "posted"}) {
        if (!program.both_forms && std::string(form) == "posted")
          continue;
        pending.push_back(std::async(std::launch::async, [this, &program,
                                                          &cases, j, form] {
          return run(program, cases[j].faults,
                     program.both_forms ? form : std::to_string(j % 2), form);
        }));
      }
    for (std::size_t j = i; j < std::min(i + step, cases.size()); ++j) {
      const Case &c = cases[j];
      const std::string what = c.kind + " at transfer " + std::to_string(c.k) +
                               " (" + c.faults + ")";
      SweepRun done = pending[program.both_forms ? 0 : j - i].get();
      if (program.both_forms) {
        const std::string difference = posted_differs(done, pending[1].get());
        if (!difference.empty()) {
          ++differing;
          ADD_FAILURE() << what << ": " << difference;
        }
      }
      check_run(what, done, expect, &outcome);
      ++outcome.per_kind[c.kind];
    }
  }
  if (program.both_forms)
    std::printf("fault sweep (%s): every run also in the posted form, %d "
                "ended otherwise\n",
                what, differing);
  std::printf("fault sweep (%s): %zu transfers in a clean run, stride %d, %d "
              "runs, %d failed checks\n",
              what, transfers.size(), stride, outcome.runs, outcome.failures);
  for (const auto &kind : outcome.per_kind)
    std::printf("fault sweep (%s): %-18s %d runs\n", what, kind.first.c_str(),
                kind.second);
  for (const auto &status : outcome.statuses)
    std::printf("fault sweep (%s): ended with %s: %d runs\n", what,
                status.first.c_str(), status.second);
}

// A clean run of the program: its transfers and the flash it leaves.
std::vector<Logged> FaultSweep::clean_run(const Program &program,
                                          std::string *flash) const {
  SweepRun clean =
      run(program,
          program.compare_logs ? "" : "--log " + dir_.path() + "/clean.log",
          "clean");
  if (program.both_forms) {
    EXPECT_EQ(posted_differs(clean, run(program, "", "posted", "posted")), "");
  }
  EXPECT_EQ(clean.result.status, 0) << clean.result.err;
  *flash = clean.flash;
  EXPECT_EQ(flash->size(), FLASH_SIZE);
  return parse_log(program.compare_logs ? clean.log : dir_.read("clean.log"));
}

TEST_F(FaultSweep, EveryTransferEveryKind) {
  // The clean run gives the transfers and the image the update writes.
  Expectation expect;
  std::vector<Logged> transfers = clean_run(update(), &expect.expected);
  ASSERT_FALSE(transfers.empty());
  for (const Logged &t : transfers)
    if (t.out && t.opcode == CMD_ERASE_SECTOR)
      expect.end += SECTOR_SIZE;
  ASSERT_GT(expect.end, 0u);
  expect.before = bytes(initial_);
  ASSERT_NE(
      expect.expected.compare(0, expect.end, expect.before, 0, expect.end), 0);
  // Every phase is hit whatever the stride.
  std::vector<bool> chosen = choose(transfers, stride_);
  sweep("update", update(), transfers, stride_, cases_for(transfers, chosen, 0),
        expect);
}

// orvane's write of slot 1 (which holds a core) with a read-back, and its
// backup of slot 0: every faulted run ends with status 1, the write
// touches nothing but its sectors, the backup nothing at all, and no
// output file that looks complete is left behind.
TEST_F(FaultSweep, OrvaneWriteWithVerifyAndRead) {
  const Program write = {ORVANE_INPROC,
                         {"write", "1", "UPDATE/sweep_core.rbf", "--rom",
                          "UPDATE/rom-menu.bin", "--verify"},
                         "",
                         "",
                         true,
                         true};
  const Program read = {ORVANE_INPROC, {"read", "0", "@TAG@"}, "", "", true,
                        false};
  for (const Program *program : {&write, &read}) {
    const bool writing = program == &write;
    SCOPED_TRACE(program->args[0]);
    Expectation expect;
    std::vector<Logged> transfers = clean_run(*program, &expect.expected);
    ASSERT_FALSE(transfers.empty());
    expect.before = bytes(initial_);
    expect.status = 1;
    if (writing) {
      expect.start = SLOT_SIZE;
      expect.end = SLOT_SIZE;
      for (const Logged &t : transfers)
        if (t.out && t.opcode == CMD_ERASE_SECTOR)
          expect.end += SECTOR_SIZE;
    } else {
      expect.extra = [this](const SweepRun &run) -> std::string {
        const std::string mine = "out-" + run.tag + ".bin";
        for (const auto &entry :
             std::filesystem::directory_iterator(dir_.path()))
          if (entry.path().filename().string().find(mine) != std::string::npos)
            return "output left behind: " + entry.path().string();
        return "";
      };
    }
    std::remove((dir_.path() + "/out-clean.bin").c_str());
    // Hundreds of transfers are enough to meet every phase many times; a
    // whole slot is 65,536 of them.
    int stride = std::max<int>(
        stride_, static_cast<int>(transfers.size() / kOrvaneSamples));
    std::vector<bool> chosen = choose(transfers, stride);
    sweep(
        writing ? "orvane write --verify" : "orvane read", *program, transfers,
        stride,
        cases_for(transfers, chosen, static_cast<int>(SLOT_SIZE / SECTOR_SIZE)),
        expect);
  }
}

} // namespace

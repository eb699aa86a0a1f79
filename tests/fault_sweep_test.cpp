// Faults at the transfers of a representative update, and of orvane's write
// with a read-back and its backup of a slot: every run must end, report
// failure, and leave the flash holding nothing but what was there, erased
// bytes, or the new image's bytes. orvane's runs are made in both of the
// link's forms, which must end alike.
//
// Which transfers are faulted is chosen from a clean run's log by what each
// transfer is (its opcode, which request of that opcode, its direction, the
// run of like requests it belongs to), never by its number, so that the
// choice holds when the link adds or drops a transfer. ORVANE_SWEEP picks
// the choice:
//   chosen    (the default) of each run of requests with one opcode, the
//             first two and the last two with their replies, and kWithinRun
//             spread between them: every phase, its boundaries, and the
//             step from one request to the next of its kind. The posted
//             form runs again only where its path differs from the plain
//             one: requests that have a reply, at the edges of their runs.
//   clean-up  (the default under the sanitizers) the first and the last
//             transfer of each kind (opcode and direction), in both forms
//             where it has a reply: every path that ends an operation, frees
//             its transfers and removes its files, once.
//   full      on demand: everything `chosen` takes, and besides every
//             transfer of update (every ORVANE_SWEEP_STRIDE-th), one in
//             kOrvaneSamples of orvane's, and the middle of each kind, all in
//             both forms.
// Operations of a few transfers each are faulted at every transfer by the
// library sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvane.h"
#include "run_process.h"

namespace {

struct Logged {
  uint64_t number;
  bool out;
  // The request's opcode, or the opcode of the request a reply answers; -1
  // for an IN transfer that found no reply.
  int opcode;
  uint64_t nth; // which request of that opcode
};

std::vector<Logged> parse_log(const std::string &text) {
  std::vector<Logged> transfers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Logged entry{};
    char direction = 0;
    char op[24] = {0};
    unsigned long long number = 0;
    if (std::sscanf(line.c_str(), "%llu %c status=%*d op=%23[^:]", &number,
                    &direction, op) != 3)
      continue;
    entry.number = number;
    entry.out = direction == '>';
    entry.opcode = -1;
    if (op[0] != '-') {
      char *hash = nullptr;
      entry.opcode = static_cast<int>(std::strtol(op, &hash, 16));
      if (*hash == '#')
        entry.nth = std::strtoull(hash + 1, nullptr, 10);
    }
    transfers.push_back(entry);
  }
  return transfers;
}

// Where a fault strikes the transfer, in the board's terms: the n-th request
// of its opcode, or the transfer that reads that request's reply.
std::string fault_at(const Logged &t) {
  char where[40];
  std::snprintf(where, sizeof where, "0x%02x#%llu%s", t.opcode,
                static_cast<unsigned long long>(t.nth), t.out ? "" : "/reply");
  return where;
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

// Requests faulted within a run of like requests, besides its edges.
const int kWithinRun = 4;
// The full sweep's stride through orvane's runs: one transfer in this many.
const int kOrvaneSamples = 60;

enum class Choice { Chosen, CleanUp, Full };

#ifndef ORVANE_SWEEP_DEFAULT
#define ORVANE_SWEEP_DEFAULT "chosen"
#endif

Choice sweep_choice() {
  const char *named = std::getenv("ORVANE_SWEEP");
  const std::string choice =
      named != nullptr && *named != '\0' ? named : ORVANE_SWEEP_DEFAULT;
  if (choice == "full")
    return Choice::Full;
  if (choice == "clean-up")
    return Choice::CleanUp;
  if (choice != "chosen")
    ADD_FAILURE() << "ORVANE_SWEEP is chosen, clean-up or full, not " << choice;
  return Choice::Chosen;
}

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

// A file mapped rather than read: a sweep looks at thousands of flash dumps,
// 16 MiB each, and copying them cost more than the runs that made them.
class Mapped {
public:
  explicit Mapped(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
      return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
      void *at = mmap(nullptr, static_cast<std::size_t>(info.st_size),
                      PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = at;
        size_ = static_cast<std::size_t>(info.st_size);
      }
    }
    close(fd);
  }
  ~Mapped() {
    if (data_ != nullptr)
      munmap(data_, size_);
  }
  Mapped(const Mapped &) = delete;
  Mapped &operator=(const Mapped &) = delete;
  std::string_view bytes() const {
    return {static_cast<const char *>(data_), size_};
  }

private:
  void *data_ = nullptr;
  std::size_t size_ = 0;
};

struct SweepRun {
  ProcessResult result;
  std::shared_ptr<const Mapped> dump;
  std::string_view flash() const { return dump->bytes(); }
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
  if (plain.flash() != posted.flash())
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
  std::string transfer; // what the faulted transfer is, for the report
  bool posted_too;      // run in the posted form as well
};

// The transfers a sweep faults, and those of them run in both forms.
struct Chosen {
  std::vector<bool> plain;  // by transfer number
  std::vector<bool> posted; // a subset of plain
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
    if (stride != nullptr)
      stride_ = std::max(1, std::atoi(stride));
    choice_ = sweep_choice();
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
    // The full sweep faults one transfer in this many of the run's (0: every
    // transfer).
    int samples = 0;
  };

  // `update` with one key for the card removal, then the prompt's answer.
  static Program update() { return {UPDATE_INPROC, {}, "--sd 0,1", "u\n\n"}; }

  SweepRun run(const Program &program, const std::string &faults,
               const std::string &tag, const char *form = "plain") const {
    ProcessOptions options;
    options.cwd = dir_.path();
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
    run.dump = std::make_shared<const Mapped>(dump);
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

  Chosen choose(const std::vector<Logged> &transfers, int samples) const;
  void sweep(const char *what, const Program &program,
             const std::vector<Logged> &transfers, int first_sector,
             const Expectation &expect) const;
  std::vector<Logged> clean_run(const Program &program,
                                std::string *flash) const;
  void write_and_read(bool writing);

  TempDir dir_;
  std::vector<uint8_t> initial_;
  int stride_ = 1;
  Choice choice_ = Choice::Chosen;
};

// A request and the transfers that read its reply, by their place in the
// clean run's log.
struct Request {
  int opcode;
  std::vector<std::size_t> transfers; // the request first
  bool answered = false;              // the board replied to it
};

// The requests of a run in order, each with its reply.
std::vector<Request> requests_of(const std::vector<Logged> &transfers) {
  std::vector<Request> requests;
  std::map<std::pair<int, uint64_t>, std::size_t> by_name;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Logged &t = transfers[i];
    if (t.opcode < 0)
      continue;
    if (t.out) {
      by_name[{t.opcode, t.nth}] = requests.size();
      requests.push_back({t.opcode, {i}});
      continue;
    }
    auto found = by_name.find({t.opcode, t.nth});
    if (found != by_name.end()) {
      requests[found->second].transfers.push_back(i);
      requests[found->second].answered = true;
    }
  }
  return requests;
}

// What each choice faults (see the top of this file). An IN transfer that
// found no reply carries nothing of the operation's and is never faulted.
Chosen FaultSweep::choose(const std::vector<Logged> &transfers,
                          int samples) const {
  Chosen chosen{std::vector<bool>(transfers.size(), false),
                std::vector<bool>(transfers.size(), false)};
  const std::vector<Request> requests = requests_of(transfers);
  auto take = [&](const Request &request, bool posted) {
    for (std::size_t i : request.transfers) {
      chosen.plain[i] = true;
      chosen.posted[i] = chosen.posted[i] || (posted && request.answered);
    }
  };
  // Runs of like requests: [begin, end) into requests.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (i == 0 || requests[i].opcode != requests[i - 1].opcode)
      runs.push_back({i, i + 1});
    else
      runs.back().second = i + 1;

  if (choice_ == Choice::CleanUp) {
    // The first and the last transfer of each opcode in each direction.
    std::map<std::pair<int, bool>, std::pair<std::size_t, std::size_t>> kinds;
    for (const Request &request : requests)
      for (std::size_t i : request.transfers) {
        auto key = std::make_pair(request.opcode, transfers[i].out);
        auto found = kinds.find(key);
        if (found == kinds.end())
          kinds[key] = {i, i};
        else
          found->second.second = i;
      }
    for (const Request &request : requests)
      for (std::size_t i : request.transfers) {
        auto ends = kinds[{request.opcode, transfers[i].out}];
        if (i == ends.first || i == ends.second) {
          chosen.plain[i] = true;
          chosen.posted[i] = request.answered;
        }
      }
    return chosen;
  }

  for (const auto &run : runs) {
    const std::size_t length = run.second - run.first;
    for (std::size_t k = 0; k < length; ++k)
      if (k < 2 || k + 2 >= length)
        take(requests[run.first + k], true);
    for (int k = 1; k <= kWithinRun && length > 4; ++k)
      take(requests[run.first + k * (length - 1) / (kWithinRun + 1)], false);
  }
  if (choice_ == Choice::Full) {
    // Every stride-th transfer and the middle of each kind besides, and
    // every one of them in both forms.
    const int stride =
        samples == 0
            ? stride_
            : std::max<int>(stride_,
                            static_cast<int>(transfers.size() / samples));
    std::map<std::pair<int, bool>, std::vector<std::size_t>> kinds;
    for (std::size_t i = 0; i < transfers.size(); ++i)
      if (transfers[i].opcode >= 0) {
        kinds[{transfers[i].opcode, transfers[i].out}].push_back(i);
        if ((i + 1) % static_cast<std::size_t>(stride) == 0)
          chosen.plain[i] = true;
      }
    for (const auto &kind : kinds)
      chosen.plain[kind.second[kind.second.size() / 2]] = true;
    chosen.posted = chosen.plain;
  }
  return chosen;
}

void check_run(const std::string &what, const SweepRun &run,
               const Expectation &expect, Outcome *outcome) {
  SCOPED_TRACE(what);
  const ProcessResult &result = run.result;
  const std::string_view flash = run.flash();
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
                            const Chosen &chosen, int first_sector, bool full) {
  std::vector<Case> cases;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!chosen.plain[i])
      continue;
    const Logged &t = transfers[i];
    const std::string transfer = std::string(t.out ? "request " : "reply to ") +
                                 fault_at(t).substr(0, fault_at(t).find('/')) +
                                 ", transfer " + std::to_string(t.number);
    for (const Kind &kind : kKinds) {
      if (kind.option == nullptr) {
        // Sectors are erased in order from the region's first. The reply
        // moves as any other, so the posted form takes the plain one's path.
        if (!t.out && t.opcode == CMD_ERASE_SECTOR)
          cases.push_back(
              {"--erase-fail " + std::to_string(first_sector + t.nth - 1),
               kind.name, transfer, full && chosen.posted[i]});
        continue;
      }
      if ((t.out && !kind.out) || (!t.out && !kind.in))
        continue;
      cases.push_back({"--fault " + fault_at(t) + ":" + kind.option, kind.name,
                       transfer, chosen.posted[i]});
    }
  }
  return cases;
}

const char *choice_name(Choice choice) {
  switch (choice) {
  case Choice::CleanUp:
    return "clean-up";
  case Choice::Full:
    return "full";
  default:
    return "chosen";
  }
}

// Faults the chosen transfers of a clean run, with every kind of fault each
// can take; runs two processes at a time (a case in both forms, or two
// cases in the plain form) and checks each run; prints the figures.
void FaultSweep::sweep(const char *what, const Program &program,
                       const std::vector<Logged> &transfers, int first_sector,
                       const Expectation &expect) const {
  const Chosen chosen = choose(transfers, program.samples);
  const std::vector<Case> cases =
      cases_for(transfers, chosen, first_sector, choice_ == Choice::Full);
  auto both = [&](std::size_t j) {
    return program.both_forms && cases[j].posted_too;
  };
  Outcome outcome;
  int differing = 0;
  int posted = 0;
  for (std::size_t i = 0; i < cases.size();) {
    std::vector<std::size_t> batch = {i};
    if (!both(i) && i + 1 < cases.size() && !both(i + 1))
      batch.push_back(i + 1);
    std::vector<std::future<SweepRun>> plain;
    std::future<SweepRun> posted_run;
    for (std::size_t j : batch)
      plain.push_back(
          std::async(std::launch::async, [this, &program, &cases, j, &both] {
            return run(program, cases[j].faults,
                       both(j) ? "plain" : std::to_string(j % 2), "plain");
          }));
    if (both(i))
      posted_run = std::async(std::launch::async, [this, &program, &cases, i] {
        return run(program, cases[i].faults, "posted", "posted");
      });
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const Case &c = cases[batch[k]];
      const std::string name =
          c.kind + " at the " + c.transfer + " (" + c.faults + ")";
      SweepRun done = plain[k].get();
      if (both(batch[k])) {
        ++posted;
        const std::string difference = posted_differs(done, posted_run.get());
        if (!difference.empty()) {
          ++differing;
          ADD_FAILURE() << name << ": " << difference;
        }
      }
      check_run(name, done, expect, &outcome);
      ++outcome.per_kind[c.kind];
    }
    i += batch.size();
  }
  std::printf("fault sweep (%s): %zu transfers in a clean run, choice %s, %d "
              "runs, %d failed checks\n",
              what, transfers.size(), choice_name(choice_), outcome.runs,
              outcome.failures);
  if (program.both_forms)
    std::printf("fault sweep (%s): %d runs also in the posted form, %d "
                "ended otherwise\n",
                what, posted, differing);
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
  *flash = std::string(clean.flash());
  EXPECT_EQ(flash->size(), FLASH_SIZE);
  return parse_log(program.compare_logs ? clean.log : dir_.read("clean.log"));
}

TEST_F(FaultSweep, Update) {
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
  sweep("update", update(), transfers, 0, expect);
}

// orvane's write of slot 1 (which holds a core) with a read-back, and its
// backup of slot 0: every faulted run ends with status 1, the write
// touches nothing but its sectors, the backup nothing at all, and no
// output file that looks complete is left behind.
void FaultSweep::write_and_read(bool writing) {
  const Program program =
      writing ? Program{ORVANE_INPROC,
                        {"write", "1", "UPDATE/sweep_core.rbf", "--rom",
                         "UPDATE/rom-menu.bin", "--verify"},
                        "",
                        "",
                        true,
                        true,
                        kOrvaneSamples}
              : Program{ORVANE_INPROC, {"read", "0", "@TAG@"}, "", "", true,
                        false,         kOrvaneSamples};
  Expectation expect;
  std::vector<Logged> transfers = clean_run(program, &expect.expected);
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
      for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().filename().string().find(mine) != std::string::npos)
          return "output left behind: " + entry.path().string();
      return "";
    };
  }
  std::remove((dir_.path() + "/out-clean.bin").c_str());
  sweep(writing ? "orvane write --verify" : "orvane read", program, transfers,
        static_cast<int>(SLOT_SIZE / SECTOR_SIZE), expect);
}

TEST_F(FaultSweep, OrvaneWriteWithVerify) { write_and_read(true); }

TEST_F(FaultSweep, OrvaneRead) { write_and_read(false); }

} // namespace

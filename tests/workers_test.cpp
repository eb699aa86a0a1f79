// The worker processes of several boards, the platform's part
// (tool/workers_linux.cpp, tool/workers_windows.cpp), on both platforms:
// this test program started again as each worker, as orvane starts
// itself, in the modes at the end. What comes back (arguments, lines,
// standard error, statuses), a crashed or hanging worker beside the
// others, and a stop request passed on to each worker exactly once.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "many.h"
#include "run_process.h"
#include "stop_signals.h"

namespace fs = std::filesystem;
namespace workers = tool::workers;

namespace {

const char kWorker[] = "--as-worker";

std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

struct Ended {
  std::vector<std::string> lines;
  workers::Output end;
  bool ended = false;
};

// Takes in the workers' output until every one has ended or `until`
// holds; false when neither came within 60 s.
bool pump(std::map<int, Ended> &runs,
          const std::function<bool()> &until = nullptr) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit) {
    for (const workers::Output &output : workers::wait(100)) {
      Ended &run = runs[output.worker];
      if (output.ended) {
        run.end = output;
        run.ended = true;
      } else {
        run.lines.push_back(output.line);
      }
    }
    if (until ? until() : workers::running() == 0)
      return true;
  }
  return false;
}

bool said(const Ended &run, const std::string &line) {
  for (const std::string &each : run.lines)
    if (each == line)
      return true;
  return false;
}

// Every byte of an argument, spaces, quotes and backslashes where the
// Windows rules treat them apart, comes back as it was.
TEST(Workers, ArgumentsOutputAndStatusComeBack) {
  const std::vector<std::string> words = {"plain",
                                          "two words",
                                          "",
                                          "tab\there",
                                          "a \"quoted\" word",
                                          "ends in a backslash\\",
                                          "ends in two\\\\",
                                          "\\\\server\\share\\a file.bin",
                                          "back\\\"slash and quote",
                                          "slot-{port}-{serial}.bin",
                                          "caf\xc3\xa9 \xe2\x82\xac"};
  std::map<int, Ended> runs;
  std::map<int, int> statuses;
  for (int status : {0, 1, 3, 42}) {
    std::vector<std::string> args = {kWorker, "echo", std::to_string(status)};
    args.insert(args.end(), words.begin(), words.end());
    statuses[workers::start(args)] = status;
  }
  // More than a pipe holds, while the layer reads the others too.
  const int many = workers::start({kWorker, "lines", "20000"});
  ASSERT_TRUE(pump(runs));
  for (const auto &[worker, status] : statuses) {
    SCOPED_TRACE(status);
    const Ended &run = runs[worker];
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.status, status);
    EXPECT_FALSE(run.end.signalled);
    ASSERT_EQ(run.lines.size(), words.size() + 1);
    EXPECT_EQ(run.lines[0], "echo");
    for (std::size_t i = 0; i < words.size(); ++i)
      EXPECT_EQ(run.lines[i + 1], hex(words[i])) << words[i];
    EXPECT_EQ(run.end.err, "orvane: first line\norvane: its last word\n");
  }
  ASSERT_EQ(runs[many].lines.size(), 20000u);
  EXPECT_EQ(runs[many].lines[19999], "line 19999 of a long run");
  EXPECT_EQ(runs[many].end.status, 0);
  EXPECT_EQ(workers::running(), 0);
}

// A worker that crashes ends alone; one that hangs keeps only itself from
// ending: the others' output and ends come in meanwhile.
TEST(Workers, HungOrCrashedWorkerTouchesNoOther) {
  std::map<int, Ended> runs;
  TempDir dir;
  const fs::path release = fs::path(dir.path()) / "release";
  const int hung = workers::start({kWorker, "hang", release.string()});
  const int crashed = workers::start({kWorker, "crash"});
  const int fine = workers::start({kWorker, "echo", "0", "fine"});
  ASSERT_TRUE(pump(runs, [&] {
    return runs[crashed].ended && runs[fine].ended && said(runs[hung], "hung");
  }));
  EXPECT_FALSE(runs[hung].ended);
  EXPECT_EQ(workers::running(), 1);
  EXPECT_TRUE(runs[crashed].end.signalled);
#ifdef _WIN32
  EXPECT_EQ(runs[crashed].end.how, "exception 0xC0000005");
#else
  EXPECT_EQ(runs[crashed].end.how, "signal " + std::to_string(SIGABRT));
  EXPECT_EQ(runs[crashed].end.status, 128 + SIGABRT);
#endif
  EXPECT_NE(runs[crashed].end.status, 0);
  EXPECT_EQ(runs[fine].end.status, 0);
  EXPECT_EQ(runs[fine].lines, (std::vector<std::string>{"echo", hex("fine")}));
  dir.write("release", "");
  ASSERT_TRUE(pump(runs));
  EXPECT_EQ(runs[hung].end.status, 0);
}

// A stop request in the layer reaches each worker once: each holds it back
// until its slot is done, then ends as stopped; a second one would have
// ended it at once.
TEST(Workers, EachStopRequestReachesEachWorkerOnce) {
  stop_signals_catch();
  workers::catch_stops();
  TempDir dir;
  const fs::path release = fs::path(dir.path()) / "release";
  std::map<int, Ended> runs;
  std::vector<int> started;
  for (int i = 0; i < 3; ++i)
    started.push_back(workers::start({kWorker, "hold", release.string()}));
  auto all_said = [&](const std::string &line) {
    return [&runs, &started, line] {
      for (int worker : started)
        if (!said(runs[worker], line))
          return false;
      return true;
    };
  };
  ASSERT_TRUE(pump(runs, all_said("holding")));
#ifdef _WIN32
  // A typed Ctrl-C, on a console of this test's own (wine gives a program
  // started without a terminal one that passes on no events); the workers
  // have no console and get none of it from there.
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  const int interrupt = 2;
#else
  const int interrupt = SIGINT;
  ASSERT_EQ(raise(SIGINT), 0);
#endif
  ASSERT_TRUE(pump(runs, all_said("held")));
  EXPECT_EQ(workers::stop_signal(), interrupt);
  EXPECT_EQ(workers::stops(), 1);
  dir.write("release", "");
  ASSERT_TRUE(pump(runs));
  for (int worker : started) {
    SCOPED_TRACE(worker);
    const Ended &run = runs[worker];
    EXPECT_EQ(run.lines,
              (std::vector<std::string>{"holding", "held", "finished"}));
    EXPECT_EQ(run.end.status, 128 + interrupt);
    EXPECT_FALSE(run.end.signalled);
  }
}

// ---- the workers

bool exists(const char *path) { return fs::exists(fs::path(path)); }

void wait_for(const char *path) {
  for (int i = 0; i < 6000 && !exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int worker(int argc, char **argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "echo") {
    std::printf("echo\n");
    for (int i = 4; i < argc; ++i)
      std::printf("%s\n", hex(argv[i]).c_str());
    std::fprintf(stderr, "orvane: first line\norvane: its last word\n");
    return std::atoi(argv[3]);
  }
  if (mode == "lines") {
    for (int i = 0; i < std::atoi(argv[3]); ++i)
      std::printf("line %d of a long run\n", i);
    return 0;
  }
  if (mode == "crash") {
#ifdef _WIN32
    // Straight to its end, without the debugger wine would start.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0,
                   nullptr);
#endif
    std::abort();
  }
  if (mode == "hang") {
    std::printf("hung\n");
    std::fflush(stdout);
    wait_for(argv[3]);
    return 0;
  }
  if (mode == "hold") {
    // As a worker writing a slot: its notice on standard output, where the
    // test sees it at once.
#ifdef _WIN32
    _dup2(1, 2);
#else
    dup2(1, 2);
#endif
    stop_signals_catch();
    workers::become_worker();
    stop_signals_hold("held", "cut");
    std::printf("holding\n");
    std::fflush(stdout);
    wait_for(argv[3]);
    std::printf("finished\n");
    std::fflush(stdout);
    int signal = stop_signals_release();
    return signal != 0 ? 128 + signal : 0;
  }
  return 99;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], kWorker) == 0)
    return worker(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The Windows host layer itself: sleep_ms through Sleep, read_key through
// _getch with and without a console.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/orvane.h"
#include "run_process_windows.h"
#include "updater/host.h"

namespace {

// This test program, run again as a child that reports one read_key.
std::string self() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, length);
}

TEST(WindowsHost, SleepWaitsAtLeastTheTimeAsked) {
  for (unsigned int ms : {1u, 4u, 16u, 50u}) {
    SCOPED_TRACE(ms);
    auto start = std::chrono::steady_clock::now();
    sleep_ms(ms);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(ms));
  }
}

// _getch reads the console only: bytes on standard input are no key, and
// without a console the read ends at once with -1, the end of input.
TEST(WindowsHost, ReadKeyWithoutConsoleIsEndOfInput) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed input" : "keys on standard input");
    ProcessOptions options;
    options.input = "u\n";
    options.close_input = closed;
    options.timeout_s = 60;
    ProcessResult result = run_process(self(), {"--read-key"}, options);
    EXPECT_EQ(result.signal, 0) << "the read did not end";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "-1\n");
  }
}

TEST(WindowsHost, ReadKeyReturnsTheKeyTypedOnTheConsole) {
  for (char key : {'u', 'U', 'x'}) {
    SCOPED_TRACE(key);
    ProcessOptions options;
    options.input = "q"; // not a key
    options.timeout_s = 60;
    ProcessResult result =
        run_process_with_keys(self(), {"--read-key"}, {key}, options);
    EXPECT_EQ(result.signal, 0) << "the key did not arrive";
    EXPECT_EQ(result.out, std::to_string(key) + "\n");
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--read-key") == 0) {
    std::printf("%d\n", read_key());
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

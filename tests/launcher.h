// The umockdev launcher started by hand, for the end-to-end tests that need
// more than run_process: a program in the background, and a terminal of
// its own to type Ctrl-C on. ORVANE_EMU_PATH is the test's.
#ifndef ORVANE_TESTS_LAUNCHER_H
#define ORVANE_TESTS_LAUNCHER_H

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_status.h"
#include "test_bytes.h"

namespace launcher {

// In a forked child: becomes the launcher with args, never returns.
[[noreturn]] inline void exec_launcher(const std::vector<std::string> &args) {
  setenv("ASAN_OPTIONS", testbytes::asan_options().c_str(), 1);
  std::vector<std::string> text = {ORVANE_EMU_PATH};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(ORVANE_EMU_PATH, argv.data());
  _exit(127);
}

// A command run under the launcher on a pseudo-terminal of its own, which
// is the controlling terminal of both (one foreground process group, as a
// shell runs a command): a Ctrl-C typed there reaches the launcher and the
// program, as in a real terminal.
class Terminal {
public:
  Terminal(const std::string &cwd, const std::vector<std::string> &args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0)
        _exit(126);
      exec_launcher(args);
    }
  }
  // A program on the terminal by itself, without the launcher (one linked
  // to the in-process board), with these additions to its environment.
  Terminal(const std::string &cwd, const std::string &program,
           std::vector<std::string> args,
           const std::map<std::string, std::string> &env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0)
        _exit(126);
      setenv("ASAN_OPTIONS", testbytes::asan_options().c_str(), 1);
      for (const auto &[name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
      args.insert(args.begin(), program);
      std::vector<char *> argv;
      for (std::string &arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  ~Terminal() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
      close(master_);
  }
  bool started() const { return pid_ > 0; }

  void type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }
  // Takes in what the terminal shows until `done` holds; false after 300 s,
  // as run_process gives up on a run.
  bool wait_for(const std::function<bool()> &done) {
    for (int i = 0; i < 30000; ++i) {
      if (done())
        return true;
      pump(10);
    }
    return false;
  }
  // Everything up to the launcher's end, and its exit status (-1 when a
  // signal ended it, -2 when it did not end within 300 s).
  int finish() {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
      pump(100);
    int status = 0;
    if (!closed_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ended_ = true;
      return -2;
    }
    waitpid(pid_, &status, 0);
    ended_ = true;
    return exit_status(status);
  }
  const std::string &screen() const { return screen_; }
  // The last line shown, without the terminal's line ending.
  std::string last_line() const {
    std::string text = screen_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    std::size_t start = text.find_last_of("\r\n");
    return start == std::string::npos ? text : text.substr(start + 1);
  }

private:
  void pump(int timeout_ms) {
    pollfd ready = {master_, POLLIN, 0};
    if (closed_ || poll(&ready, 1, timeout_ms) <= 0)
      return;
    char buffer[4096];
    ssize_t got = read(master_, buffer, sizeof buffer);
    // EIO once nothing holds the terminal's other side any more.
    if (got <= 0)
      closed_ = true;
    else
      screen_.append(buffer, static_cast<size_t>(got));
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  bool ended_ = false;
  std::string screen_;
};

} // namespace launcher

#endif

/*
 * Starts the child with fork and execv and sends its output streams to files in a scratch TempDir,
 * so a child that prints a lot never blocks on a full pipe while the parent only waits.
 * run_process writes the input before the fork, polls until the child ends or the deadline passes,
 * and reads the output files after the child is reaped.
 */
#include "run_process.h"

#include "child_status.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "orvane-test-XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ProcessResult run_process(const std::string &program,
                          const std::vector<std::string> &args,
                          const ProcessOptions &options) {
  TempDir scratch;
  const std::string in_path = scratch.path() + "/stdin";
  const std::string out_path = scratch.path() + "/stdout";
  const std::string err_path = scratch.path() + "/stderr";
  scratch.write("stdin", options.input);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must not grow or change from here until execv.
  std::vector<char *> argv;
  for (std::string &arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    if (options.close_input) {
      close(0);
    } else {
      int in = open(in_path.c_str(), O_RDONLY);
      dup2(in, 0);
      close(in);
    }
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // With close_input, descriptor 0 was free and the open for stdout took it; this close frees it
    // again, so the program still starts without standard input.
    close(out);
    close(err);
    for (const auto &entry : options.env)
      setenv(entry.first.c_str(), entry.second.c_str(), 1);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }

  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(options.timeout_s);
  while (waitpid(child, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ProcessResult result;
  result.status = exit_status(wstatus, &result.signal);
  result.out = scratch.read("stdout");
  result.err = scratch.read("stderr");
  return result;
}

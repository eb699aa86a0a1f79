// Runs a program as a child process with given arguments, working
// directory, environment additions and standard input, and captures its
// status and output streams.
#ifndef ORVANE_TESTS_RUN_PROCESS_H
#define ORVANE_TESTS_RUN_PROCESS_H

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
  int status = -1; // exit status 0-255, or -1 when killed by a signal
  int signal = 0;  // the signal that ended it, if any
  std::string out; // standard output
  std::string err; // standard error
};

struct ProcessOptions {
  std::string cwd;
  std::map<std::string, std::string> env; // added to the inherited ones
  std::string input;                      // fed on standard input
  bool close_input = false;               // run with standard input closed
  // Killed after this long: far beyond any run, however busy the machine,
  // so that only a run that hangs meets it.
  int timeout_s = 300;
};

ProcessResult run_process(const std::string &program,
                          const std::vector<std::string> &args,
                          const ProcessOptions &options = ProcessOptions());

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // Writes a file below the directory, creating parent directories.
  void write(const std::string &relative, const std::string &content) const;
  std::string read(const std::string &relative) const;

private:
  std::string path_;
};

#endif

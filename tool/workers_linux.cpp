// Worker processes on Linux: this program started again through
// posix_spawn, its standard output and error read through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "many.h"

// Runs copies of this program as child processes and turns their output into events for one
// polling caller. start() spawns a worker with a pipe for each output stream and files it under a
// number; wait() polls the pipes, hands out finished lines, and reaps a worker once both its
// streams have ended. A table of process ids, kept beside the map of workers, lets the signal
// handler forward stop requests. catch_stops() installs that handler, while become_worker() is for
// the child's side.
extern char **environ;

namespace tool {
namespace workers {

namespace {

// `out` and `err` are this side's read ends, -1 once the stream has ended. Both at -1 is what
// tells wait() to reap the process.
struct Worker {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_text; // an incomplete line
  std::string err_text;
};

// Keyed by the number start() returned. Numbers only go up, so a late reader cannot mistake a new
// worker for an ended one.
std::map<int, Worker> live;
int next_number = 0;

// Read by the signal handler.
const int kMaxPids = 256;
// A plain array, because a handler may interrupt a change to `live` and must not walk the map. 0
// marks a free place.
volatile pid_t pids[kMaxPids];
volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t signal_count = 0;

// Each worker sits in a process group of its own, so that a Ctrl-C typed
// on the terminal reaches this program alone and each worker gets each
// request exactly once, from here: a second one stops it at once.
void on_stop(int signal, siginfo_t *, void *) {
  // The first signal decides what stop_signal() reports, even when a different one follows; the
  // count tells a repeated request from a single one.
  if (first_signal == 0)
    first_signal = signal;
  ++signal_count;
  for (int i = 0; i < kMaxPids; ++i)
    if (pids[i] > 0)
      kill(pids[i], signal);
}

void remember(pid_t pid, bool add) {
  // One scan serves both uses: adding takes the first free place, removing looks for the pid
  // itself. With 0, 41, 0, adding 52 gives 52, 41, 0.
  for (int i = 0; i < kMaxPids; ++i)
    if (add ? pids[i] == 0 : pids[i] == pid) {
      pids[i] = add ? pid : 0;
      return;
    }
}

std::string self_path() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    fail(kBoardFailed, "cannot tell where this program is to start it "
                       "for each board: " +
                           std::string(std::strerror(errno)));
  return std::string(path, static_cast<std::size_t>(length));
}

void close_fd(int &fd) {
  if (fd >= 0)
    close(fd);
  // Marks the stream as ended for wait() and makes a second call harmless.
  fd = -1;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string &into) {
  // Reads until the pipe is empty, which needs the descriptor to be non-blocking; otherwise the
  // last read would hang on a quiet worker.
  char buffer[8192];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    // EAGAIN means empty for now, so the stream stays open. A read of 0 is its end, and any other
    // error is treated as the end too.
    return got < 0 && errno == EAGAIN;
  }
}

} // namespace

int start(const std::vector<std::string> &args) {
  static const std::string self = self_path();
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of workers started later; a write end held by another
  // worker would delay the end of this stream. The copies made by dup2 as 1 and 2 lose the flag
  // and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0)
    fail(kBoardFailed,
         "cannot start a worker: " + std::string(std::strerror(errno)));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    fail(kBoardFailed,
         "cannot start a worker: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A worker starts with the system's handling of stop requests, as any
  // program does, and installs its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 means a new group named after the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETPGROUP);
  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must live until the spawn.
  std::vector<std::string> words = {self};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why the message below uses `result` and
  // not errno.
  int result = posix_spawn(&pid, self.c_str(), &actions, &attributes,
                           argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Closed whether or not the spawn worked: while this process held a write end, the stream would
  // never end and wait() would never reap the worker.
  close(out[1]);
  close(err[1]);
  if (result != 0) {
    close(out[0]);
    close(err[0]);
    fail(kBoardFailed,
         "cannot start a worker: " + std::string(std::strerror(result)));
  }
  Worker worker;
  worker.pid = pid;
  worker.out = out[0];
  worker.err = err[0];
  // Affects only this side's read ends; the worker's writes still block when a pipe is full.
  fcntl(worker.out, F_SETFL, O_NONBLOCK);
  fcntl(worker.err, F_SETFL, O_NONBLOCK);
  remember(pid, true);
  live[next_number] = worker;
  return next_number++;
}

std::vector<Output> wait(int timeout_ms) {
  std::vector<Output> outputs;
  std::vector<pollfd> fds;
  std::vector<int> owners;
  // `fds` and `owners` grow together, so the same index gives a descriptor and its worker.
  for (auto &[number, worker] : live)
    for (int fd : {worker.out, worker.err})
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        owners.push_back(number);
      }
  // With no stream open the call just sleeps for the time-out, and a negative one returns at once
  // instead of blocking forever.
  if (fds.empty()) {
    if (timeout_ms > 0)
      poll(nullptr, 0, timeout_ms);
  } else if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
    // Reached on a time-out and also when a signal interrupts poll, which SA_RESTART does not
    // resume, so the caller soon gets to look at stops().
    return outputs;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Any event counts, POLLHUP included, since a closed pipe may still hold the last output.
    if (fds[i].revents == 0)
      continue;
    Worker &worker = live[owners[i]];
    const bool is_out = fds[i].fd == worker.out;
    std::string &text = is_out ? worker.out_text : worker.err_text;
    bool open = drain(fds[i].fd, text);
    // Only standard output is cut into lines: "a\nb" yields "a" and leaves "b" for the next read.
    // Standard error is gathered whole and delivered with the end.
    if (is_out) {
      std::size_t end;
      while ((end = text.find('\n')) != std::string::npos) {
        Output output;
        output.worker = owners[i];
        output.line = text.substr(0, end);
        text.erase(0, end + 1);
        outputs.push_back(output);
      }
    }
    if (!open)
      close_fd(is_out ? worker.out : worker.err);
  }
  // Runs after the lines are queued, so a worker's end always follows its last lines.
  for (auto it = live.begin(); it != live.end();) {
    Worker &worker = it->second;
    if (worker.out >= 0 || worker.err >= 0) {
      ++it;
      continue;
    }
    int status = 0;
    // Blocks until the process has exited, retrying when a signal interrupts it.
    while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to an unrelated process, so the handler must no longer
    // signal it.
    remember(worker.pid, false);
    Output output;
    output.worker = it->first;
    output.ended = true;
    output.signalled = WIFSIGNALED(status);
    // Exit status 3 stays 3, while death by signal 9 becomes 137, as shells report it.
    output.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (output.signalled)
      output.how = "signal " + std::to_string(WTERMSIG(status));
    output.err = worker.err_text;
    outputs.push_back(output);
    it = live.erase(it);
  }
  return outputs;
}

// Counts a worker until wait() has reported its end, even if its process is already gone.
int running() { return static_cast<int>(live.size()); }

void catch_stops() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_stop;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal, &action, nullptr);
}

// If the layer dies, its pipes lose their reader. With SIGPIPE ignored, a write then fails with
// EPIPE instead of killing the worker in the middle of its command.
void become_worker() { signal(SIGPIPE, SIG_IGN); }

int stop_signal() { return first_signal; }
int stops() { return signal_count; }

bool terminal() { return isatty(2) != 0; }

int terminal_width() {
  winsize size;
  // A width of 20 or less, including the 0 of a terminal that does not know its size, falls back
  // to 80.
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
    return size.ws_col;
  return 80;
}

} // namespace workers
} // namespace tool

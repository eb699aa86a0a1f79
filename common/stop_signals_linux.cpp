/*
 * Sends every SIGINT, SIGTERM and SIGHUP it catches through one handler, which either counts the
 * request, holds back the first one during a write, or removes the named file and exits. The
 * public functions only set the flags and buffers that the handler reads, and those that change
 * more than one of them block the three signals meanwhile. A hold installs the handler for its own
 * length when nothing else has, and the release then puts the previous actions back.
 */
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "stop_signals.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kSignalCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t holding = 0;
volatile sig_atomic_t held = 0;
volatile sig_atomic_t line_open = 0;
bool caught = false;
// Counted rather than acted on (stop_signals_count).
volatile sig_atomic_t counting = 0;
volatile sig_atomic_t first_counted = 0;
volatile sig_atomic_t counted = 0;
void (*on_first_counted)(void) = nullptr;

// Read by the handler, so fixed buffers rather than strings.
struct Line {
  char text[512];
  size_t length = 0;

  void set(const char *from) {
    size_t n = strlen(from);
    // Room is kept for the line feed, so a longer text is cut to 510 bytes rather than losing it.
    if (n > sizeof text - 2)
      n = sizeof text - 2;
    memcpy(text, from, n);
    text[n++] = '\n';
    length = n;
  }
};

char remove_path[4096];
Line notice;
Line cut;
struct sigaction previous[kSignalCount];
bool installed_for_hold = false;

// A Ctrl-C typed on the terminal has just been echoed there as "^C".
bool echoed(const siginfo_t *info) {
  struct termios terminal;
  return info != nullptr && info->si_code == SI_KERNEL &&
         tcgetattr(2, &terminal) == 0 && (terminal.c_lflag & ECHO) != 0 &&
         (terminal.c_lflag & ECHOCTL) != 0;
}

// From the handler: only async-signal-safe calls.
void print(const Line &line, const siginfo_t *info) {
  if (line_open || echoed(info)) {
    ssize_t ignored = write(2, "\n", 1);
    (void)ignored;
    line_open = 0;
  }
  ssize_t ignored = write(2, line.text, line.length);
  (void)ignored;
}

void on_stop(int signal, siginfo_t *info, void *) {
  if (counting) {
    if (first_counted == 0)
      first_counted = signal;
    if (++counted == 1 && on_first_counted != nullptr)
      on_first_counted();
    return;
  }
  // Only the first request of a hold gets here; with held set, a second one falls through to the
  // exit.
  if (holding && held == 0) {
    held = signal;
    print(notice, info);
    return;
  }
  if (holding)
    print(cut, info);
  if (remove_path[0] != '\0')
    unlink(remove_path);
  // _exit runs no atexit handlers and flushes no streams, which a signal handler may not do.
  // SIGINT gives 130.
  _exit(128 + signal);
}

void install(bool save) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_stop;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // Several threads may wait in a system call: none of them should see it
  // fail because a request was counted.
  if (counting)
    action.sa_flags |= SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i)
    sigaction(kSignals[i], &action, save ? &previous[i] : nullptr);
}

// Signals are blocked while the handler's inputs change.
struct Blocked {
  // A signal that arrives meanwhile stays pending and is delivered when the destructor restores
  // the mask, so the handler never sees a half-changed state.
  sigset_t old;
  Blocked() {
    sigset_t all;
    sigemptyset(&all);
    for (int signal : kSignals)
      sigaddset(&all, signal);
    sigprocmask(SIG_BLOCK, &all, &old);
  }
  ~Blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

} // namespace

void stop_signals_catch(void) {
  caught = true;
  install(false);
}

void stop_signals_remove_on_stop(const char *path) {
  Blocked blocked;
  remove_path[0] = '\0';
  if (path != nullptr && strlen(path) < sizeof remove_path)
    strcpy(remove_path, path);
}

void stop_signals_hold(const char *notice_text, const char *cut_text) {
  Blocked blocked;
  notice.set(notice_text);
  cut.set(cut_text);
  held = 0;
  holding = 1;
  installed_for_hold = !caught;
  if (installed_for_hold)
    install(true);
}

int stop_signals_release(void) {
  Blocked blocked;
  holding = 0;
  int signal = held;
  held = 0;
  if (installed_for_hold) {
    for (int i = 0; i < kSignalCount; ++i)
      sigaction(kSignals[i], &previous[i], nullptr);
    installed_for_hold = false;
  }
  return signal;
}

void stop_signals_line_open(int open) { line_open = open != 0; }

void stop_signals_count(void (*on_first)(void)) {
  Blocked blocked;
  on_first_counted = on_first;
  // Set before install, which chooses SA_RESTART by it.
  counting = 1;
  caught = true;
  install(false);
}

int stop_signals_first(void) { return first_counted; }

int stop_signals_counted(void) { return counted; }

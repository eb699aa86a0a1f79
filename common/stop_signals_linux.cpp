#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "stop_signals.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kSignalCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t holding = 0;
volatile sig_atomic_t held = 0;
bool caught = false;
// Read by the handler, so fixed buffers rather than strings.
char remove_path[4096];
char notice_text[512];
size_t notice_length = 0;
struct sigaction previous[kSignalCount];
bool installed_for_hold = false;

void on_stop(int signal) {
  if (holding && held == 0) {
    held = signal;
    ssize_t ignored = write(2, notice_text, notice_length);
    (void)ignored;
    return;
  }
  if (remove_path[0] != '\0')
    unlink(remove_path);
  _exit(128 + signal);
}

void install(bool save) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i)
    sigaction(kSignals[i], &action, save ? &previous[i] : nullptr);
}

// Signals are blocked while the handler's inputs change.
struct Blocked {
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

void stop_signals_hold(const char *notice) {
  Blocked blocked;
  size_t length = strlen(notice);
  if (length > sizeof notice_text - 2)
    length = sizeof notice_text - 2;
  memcpy(notice_text, notice, length);
  notice_text[length++] = '\n';
  notice_length = length;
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

// How a child process ended, read one way wherever a test waits for one: a
// child that a signal ended must never read as one that exited with 0.
#ifndef ORVANE_TESTS_CHILD_STATUS_H
#define ORVANE_TESTS_CHILD_STATUS_H

#include <sys/wait.h>

// The exit status 0-255 of a child that exited, or -1 when a signal ended
// it (that signal in *signal, when asked for).
inline int exit_status(int wait_status, int *signal = nullptr) {
  if (WIFEXITED(wait_status))
    return WEXITSTATUS(wait_status);
  if (signal != nullptr && WIFSIGNALED(wait_status))
    *signal = WTERMSIG(wait_status);
  return -1;
}

#endif

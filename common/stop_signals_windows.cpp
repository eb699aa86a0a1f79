/*
 * Turns console control events into the same three outcomes: a counted request, one held back
 * during a write, or removal of the named file and exit. Windows calls the handler on another
 * thread, so a critical section guards the texts, the path and the hold, while counting uses
 * interlocked operations alone. The functions that take the lock install the handler first, which
 * also creates the lock.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "stop_signals.h"

namespace {

volatile LONG holding = 0;
volatile LONG held = 0;
volatile LONG line_open = 0;
char remove_path[MAX_PATH * 4];
char notice_text[512];
char cut_text[512];
bool handler_installed = false;
bool caught = false;
bool lock_ready = false;
CRITICAL_SECTION lock;
// Counted rather than acted on (stop_signals_count).
volatile LONG counting = 0;
volatile LONG first_counted = 0;
volatile LONG counted = 0;
void (*on_first_counted)(void) = nullptr;

// Under the lock.
void print(const char *text) {
  if (line_open) {
    fputc('\n', stderr);
    line_open = 0;
  }
  fputs(text, stderr);
  fflush(stderr);
}

// Runs on a thread of its own, while the program goes on.
void on_stop(int signal) {
  if (counting) {
    // Stores the number only while the field is still 0, so later requests cannot replace the
    // first.
    InterlockedCompareExchange(&first_counted, signal, 0);
    if (InterlockedIncrement(&counted) == 1 && on_first_counted != nullptr)
      on_first_counted();
    return;
  }
  EnterCriticalSection(&lock);
  if (holding && held == 0) {
    held = signal;
    print(notice_text);
    LeaveCriticalSection(&lock);
    return;
  }
  if (holding)
    print(cut_text);
  if (remove_path[0] != '\0')
    DeleteFileA(remove_path);
  LeaveCriticalSection(&lock);
  ExitProcess(static_cast<UINT>(128 + signal));
}

BOOL WINAPI on_event(DWORD event) {
  on_stop(stop_signals_number(event));
  // Tells Windows that the event was handled, so that its default handler does not end the program
  // on Ctrl-C.
  return TRUE;
}

void install() {
  // The lock is created once and outlives the handler, which a release may remove and a later hold
  // install again.
  if (!lock_ready) {
    InitializeCriticalSection(&lock);
    lock_ready = true;
  }
  if (handler_installed)
    return;
  SetConsoleCtrlHandler(on_event, TRUE);
  handler_installed = true;
}

} // namespace

int stop_signals_number(unsigned long event) {
  // Console events as the signal numbers a shell would report.
  switch (event) {
  case CTRL_C_EVENT:
    return 2;
  case CTRL_BREAK_EVENT:
    return 21;
  default:
    return 15;
  }
}

void stop_signals_catch(void) {
  caught = true;
  install();
}

void stop_signals_remove_on_stop(const char *path) {
  install();
  EnterCriticalSection(&lock);
  remove_path[0] = '\0';
  if (path != nullptr && strlen(path) < sizeof remove_path)
    strcpy(remove_path, path);
  LeaveCriticalSection(&lock);
}

void stop_signals_hold(const char *notice, const char *cut) {
  install();
  EnterCriticalSection(&lock);
  snprintf(notice_text, sizeof notice_text, "%s\n", notice);
  snprintf(cut_text, sizeof cut_text, "%s\n", cut);
  held = 0;
  holding = 1;
  LeaveCriticalSection(&lock);
}

int stop_signals_release(void) {
  // Without a handler no hold is open, and the lock may not exist yet.
  if (!handler_installed)
    return 0;
  EnterCriticalSection(&lock);
  holding = 0;
  int signal = held;
  held = 0;
  LeaveCriticalSection(&lock);
  // Outside a hold `update` keeps the system's handling of Ctrl-C.
  if (!caught) {
    SetConsoleCtrlHandler(on_event, FALSE);
    handler_installed = false;
  }
  return signal;
}

void stop_signals_line_open(int open) {
  InterlockedExchange(&line_open, open != 0 ? 1 : 0);
}

void stop_signals_count(void (*on_first)(void)) {
  // Set before counting, so that a handler that sees counting also finds the callback.
  on_first_counted = on_first;
  InterlockedExchange(&counting, 1);
  caught = true;
  install();
}

int stop_signals_first(void) { return static_cast<int>(first_counted); }

int stop_signals_counted(void) { return static_cast<int>(counted); }

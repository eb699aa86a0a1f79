// Ctrl-C and the other requests to stop, as the programs handle them: a
// stop during an erase and write is held back until the write is complete,
// because an interrupted write leaves the slot unusable; a second request
// stops at once. Shared by `update` and `orvane`.
#ifndef ORVANE_COMMON_STOP_SIGNALS_H
#define ORVANE_COMMON_STOP_SIGNALS_H

// From now on a stop request ends the program at once with status 128 + the
// signal's number, after removing the file named with
// stop_signals_remove_on_stop. Outside of it the system's defaults apply.
void stop_signals_catch(void);

// A file that must not survive a stop (an output not yet complete), or null.
// The text is copied.
void stop_signals_remove_on_stop(const char *path);

// Holds back the first stop request from here until stop_signals_release,
// printing `notice` (one line) on standard error when one arrives; a second
// request prints `cut` (one line) and stops at once. Both start a line of
// their own when a progress line is open.
void stop_signals_hold(const char *notice, const char *cut);

// Ends the hold. Returns the signal number of a request that was held back,
// or 0; the caller then ends with 128 + that number.
int stop_signals_release(void);

// Whether the terminal's current line is a progress line still open (drawn
// without its line feed): a line printed on a stop ends it first, so that
// the next redraw, which returns to the start of the line, cannot overwrite
// what was printed.
void stop_signals_line_open(int open);

// Several boards in one program: from now on a stop request ends nothing
// by itself. Each is counted, and the first calls `on_first`, which may do
// only what a signal handler may (on Windows it runs on the console's
// thread). The layer that runs the boards reads the count and acts on it.
void stop_signals_count(void (*on_first)(void));
// The signal number of the first request counted, or 0.
int stop_signals_first(void);
// How many requests were counted.
int stop_signals_counted(void);

#ifdef _WIN32
// The signal number a shell would report for a console event (CTRL_C_EVENT
// and the others).
int stop_signals_number(unsigned long event);
#endif

#endif

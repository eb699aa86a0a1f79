// Windows only, beside run_process.h: a Windows program reads keys from its
// console (_getch), never from standard input. Without a console every key
// read ends at once, as at the end of input.
#ifndef ORVANE_TESTS_RUN_PROCESS_WINDOWS_H
#define ORVANE_TESTS_RUN_PROCESS_WINDOWS_H

#include <string>
#include <vector>

#include "run_process.h"

// Runs the program attached to a console of its own, without a window, into
// which `keys` are typed; `options.input` still goes to standard input. Once
// the keys are used up, a key read waits like one on a real console, until
// the time-out ends the process, so pass every key the run needs.
ProcessResult run_process_with_keys(const std::string &program,
                                    const std::vector<std::string> &args,
                                    const std::string &keys,
                                    const ProcessOptions &options = {});

#endif

/*
 * Recognises command-line options and core file names by exact, case-sensitive string comparison.
 */
#include "input.h"

#include <string.h>

int parse_options(int argc, char **argv, int *verbosity) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--verbose") == 0)
      *verbosity = 1;
    else if (strcmp(argv[i], "--debug") == 0)
      *verbosity = 2;
    else
      return i;
  }
  return 0;
}

bool is_core_name(const char *name) {
  static const char suffix[] = ".rbf";
  size_t length = strlen(name);
  // The length test keeps the pointer inside the name; "a.rbf" (5) fails, "ab.rbf" (6) passes.
  return length >= 6 &&
         strcmp(name + length - (sizeof suffix - 1), suffix) == 0;
}

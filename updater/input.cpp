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
  return length >= 6 &&
         strcmp(name + length - (sizeof suffix - 1), suffix) == 0;
}

void derive_core_name(const char *path, char *name) {
  const char *start = path;
  for (const char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\')
      start = p + 1;
  size_t n = 0;
  for (const char *p = start; *p != '\0' && *p != '.' && n < 63; ++p)
    name[n++] = *p == '_' ? ' ' : *p;
  name[n] = '\0';
}

// The program's handling of its outside input: command-line options and
// the names found in ./UPDATE. Kept apart from main so that it can be
// exercised on its own.
#ifndef UPDATE_INPUT_H
#define UPDATE_INPUT_H

// Sets *verbosity from the arguments ("--verbose" 1, "--debug" 2, the last
// one wins). Returns the index of the first argument that is neither, or 0
// when all are options.
int parse_options(int argc, char **argv, int *verbosity);

// Whether a directory entry name is taken as the core file.
bool is_core_name(const char *name);

// The core's display name from its path: the file name after the last
// separator, up to its first dot, with blanks for underscores, at most 63
// characters and a terminating zero (so `name` needs 64 bytes).
void derive_core_name(const char *path, char *name);

#endif

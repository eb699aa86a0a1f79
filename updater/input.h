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

#endif

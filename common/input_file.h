// Reading the files a program is given (bitstreams, ROMs, backups), shared
// by `update` and `orvane`.
#ifndef ORVANE_COMMON_INPUT_FILE_H
#define ORVANE_COMMON_INPUT_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Failures of read_input_file.
enum InputFileError {
  INPUT_CANNOT_OPEN = -1,
  INPUT_READ_ERROR = -2, // a directory, or a read that failed part way
  INPUT_TOO_LARGE = -3,  // more than the limit
};

// Reads the whole file at path into buffer, which holds at least limit
// bytes. Returns the number of bytes read, or an InputFileError. A file
// longer than limit is refused, never cut.
long read_input_file(const char *path, uint8_t *buffer, size_t limit);

// The same for an open stream (standard input), read to its end.
long read_input_stream(FILE *file, uint8_t *buffer, size_t limit);

#endif

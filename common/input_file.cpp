#include "input_file.h"

#include <stdio.h>

long read_input_file(const char *path, uint8_t *buffer, size_t limit) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr)
    return INPUT_CANNOT_OPEN;
  size_t count = fread(buffer, 1, limit, file);
  // One more byte tells a file that is too large, without a buffer for it.
  uint8_t extra;
  bool more = count == limit && fread(&extra, 1, 1, file) == 1;
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed)
    return INPUT_READ_ERROR;
  if (more)
    return INPUT_TOO_LARGE;
  return static_cast<long>(count);
}

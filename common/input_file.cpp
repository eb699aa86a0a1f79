#include "input_file.h"

long read_input_stream(FILE *file, uint8_t *buffer, size_t limit) {
  size_t count = fread(buffer, 1, limit, file);
  // One more byte tells a file that is too large, without a buffer for it.
  uint8_t extra;
  bool more = count == limit && fread(&extra, 1, 1, file) == 1;
  if (ferror(file) != 0)
    return INPUT_READ_ERROR;
  if (more)
    return INPUT_TOO_LARGE;
  return static_cast<long>(count);
}

long read_input_file(const char *path, uint8_t *buffer, size_t limit) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr)
    return INPUT_CANNOT_OPEN;
  long count = read_input_stream(file, buffer, limit);
  fclose(file);
  return count;
}

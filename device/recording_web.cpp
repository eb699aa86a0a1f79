// The page records nothing: a browser gives it no file that grows as each
// transfer completes, and a capture is what the programs take for a report.
// Leaving the writer out also keeps a file system out of the site.
#include <errno.h>

#include "orvane.h"
#include "recording.h"

namespace recording {

bool active() { return false; }

int64_t now_us() { return 0; }

void transfer(unsigned char, const uint8_t *, int, int, int, int64_t, int64_t) {
}

} // namespace recording

extern "C" {

int orvane_record_start(const char *, const char *, int, const char *const *) {
  errno = ENOSYS;
  return -1;
}

int orvane_record_stop(void) { return -1; }

} // extern "C"

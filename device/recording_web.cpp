// The page records nothing: a browser gives it no file that grows as each
// transfer completes, and a capture is what the programs take for a report.
// Leaving the writer out also keeps a file system out of the site.
#include <errno.h>

#include "handle.h"
#include "orvane.h"
#include "recording.h"

namespace recording {

bool active(const OrvaneHandle &) { return false; }

int64_t now_us() { return 0; }

void transfer(OrvaneHandle &, unsigned char, const uint8_t *, int, int, int,
              int64_t, int64_t) {}

} // namespace recording

int ops::record_start(OrvaneHandle &, const char *, const char *, int,
                      const char *const *) {
  errno = ENOSYS;
  return -1;
}

int ops::record_stop(OrvaneHandle &) { return -1; }

extern "C" {

int orvane_record_start(const char *path, const char *application, int argc,
                        const char *const *argv) {
  return ops::record_start(default_board(), path, application, argc, argv);
}

int orvane_record_stop(void) { return ops::record_stop(default_board()); }

} // extern "C"

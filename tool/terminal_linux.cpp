// The terminal the several boards' lines are drawn on, on Linux.
#include <sys/ioctl.h>
#include <unistd.h>

#include "many.h"

namespace tool {

bool terminal() { return isatty(2) != 0; }

int terminal_width() {
  winsize size;
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
    return size.ws_col;
  return 80;
}

} // namespace tool

// Worker processes on Windows: not there yet. The layer above says so and
// the tool runs one board at a time.
#include "many.h"

namespace tool {
namespace workers {

std::string unavailable() {
  return "several boards in one command and the station are not available "
         "in the Windows build yet; run the command once per board with "
         "--device BUS:DEVICE";
}

int start(const std::vector<std::string> &) {
  fail(kBoardFailed, unavailable());
}
std::vector<Output> wait(int) { return {}; }
int running() { return 0; }
void catch_stops() {}
void become_worker() {}
int stop_signal() { return 0; }
int stops() { return 0; }
bool terminal() { return false; }
int terminal_width() { return 80; }

} // namespace workers
} // namespace tool

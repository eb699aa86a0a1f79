// The console the several boards' lines are drawn on, on Windows.
#include <windows.h>

#include "many.h"

namespace tool {

// A console that draws the escape sequences the lines are redrawn with;
// an older one, which cannot, gets a line per phase as a file does.
bool terminal() {
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == nullptr || console == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(console, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
             0;
}

int terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 20)
      return width;
  }
  return 80;
}

} // namespace tool

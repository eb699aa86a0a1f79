// The default board, which the flat functions of orvane.h act on, and
// where a board's lines go.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "handle.h"
#include "orvane.h"

extern "C" {

int lib_verbosity = 0;

} // extern "C"

OrvaneHandle &default_board() {
  // Never destroyed: a program may close the link from its own handler at
  // exit, after the statics are gone.
  static OrvaneHandle *board = new OrvaneHandle(&lib_verbosity);
  return *board;
}

namespace {

// Hands a formatted piece of text to the board's output.
void hand_over(OrvaneHandle &board, int stream, const char *format,
               va_list args) {
  va_list again;
  va_copy(again, args);
  char small[256];
  const int length = vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    board.output(board.output_user, stream, small);
    return;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  board.output(board.output_user, stream, text.c_str());
}

} // namespace

void say(OrvaneHandle &board, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (board.output == nullptr)
    vprintf(format, args);
  else
    hand_over(board, 1, format, args);
  va_end(args);
}

void say_line(OrvaneHandle &board, const char *text) {
  if (board.output == nullptr)
    puts(text);
  else
    say(board, "%s\n", text);
}

void complain(OrvaneHandle &board, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (board.output == nullptr)
    vfprintf(stderr, format, args);
  else
    hand_over(board, 2, format, args);
  va_end(args);
}

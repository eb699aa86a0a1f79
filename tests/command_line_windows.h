// A program's arguments as one Windows command line: how CreateProcess
// takes them and the C run-time's parser (and CommandLineToArgvW) splits
// them again, for the narrow and the wide form.
#ifndef ORVANE_TESTS_COMMAND_LINE_WINDOWS_H
#define ORVANE_TESTS_COMMAND_LINE_WINDOWS_H

#include <string>

template <class Char>
std::basic_string<Char>
command_line_argument(const std::basic_string<Char> &arg) {
  const Char special[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!arg.empty() && arg.find_first_of(special) == arg.npos)
    return arg;
  std::basic_string<Char> text(1, Char('"'));
  std::size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which itself is escaped.
    text.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, Char('\\'));
  text += Char('"');
  return text;
}

#endif

// Arbitrary command lines: the option parser must take exactly the two
// options, whole, and stop at the first other argument.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Arguments are separated by zero bytes; the program name comes first.
  std::vector<std::string> args = {"update"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && args.size() < 64)
    args.push_back(current);
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  int verbosity = 0;
  int bad =
      parse_options(static_cast<int>(args.size()), argv.data(), &verbosity);
  int expected_level = 0;
  int expected_bad = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--verbose") {
      expected_level = 1;
    } else if (args[i] == "--debug") {
      expected_level = 2;
    } else {
      expected_bad = static_cast<int>(i);
      break;
    }
  }
  if (bad != expected_bad || verbosity != expected_level)
    std::abort();
  return 0;
}

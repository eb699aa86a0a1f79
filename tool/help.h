// orvane --help, laid out as a manual page's synopsis: usage lines that
// show which options exclude each other, then the arguments, the options by
// group and the commands by group, one line each.
#ifndef ORVANE_TOOL_HELP_H
#define ORVANE_TOOL_HELP_H

#include <memory>

#include <CLI/CLI.hpp>

namespace tool {

// For CLI::App::formatter; set it before adding subcommands, which take
// their parent's formatter when they are made.
std::shared_ptr<CLI::FormatterBase> help_formatter();

} // namespace tool

#endif

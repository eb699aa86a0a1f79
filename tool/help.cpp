// CLI11's own layout puts what an option excludes or needs between its name
// and its help ("--verbose Excludes: --debug more messages") and marks every
// argument "TEXT REQUIRED". Here the usage lines carry those relations as a
// synopsis does ([--verbose|--debug]), and each option, argument and command
// takes one line: its name and value, then its help in its own words.
#include "help.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tool {

namespace {

// Where usage lines wrap.
constexpr std::size_t kUsageWidth = 80;

using Entry = std::pair<std::string, std::string>; // name, help
struct Section {
  std::string title;
  std::vector<Entry> entries;
};

bool about_the_program(const CLI::App *app, const CLI::Option *option) {
  return option == app->get_help_ptr() || option == app->get_help_all_ptr() ||
         option == app->get_version_ptr();
}

std::string long_name(const CLI::Option *option) {
  if (!option->get_lnames().empty())
    return "--" + option->get_lnames().front();
  return "-" + option->get_snames().front();
}

// The value an option takes: the type name the command gave it, or the
// option's own name in capitals when CLI11 would only say TEXT; an
// optional value ("[=SECONDS]") joins the name.
std::string value(const CLI::Option *option) {
  std::string type = option->get_type_name();
  if (option->get_type_size() == 0 || type.empty())
    return "";
  if (type == "TEXT") {
    type = long_name(option);
    type.erase(0, type.find_first_not_of('-'));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return std::toupper(c); });
  }
  return (type.front() == '[' ? "" : " ") + type;
}

std::string listed_name(const CLI::Option *option) {
  if (option->get_positional())
    return option->get_name(true, false);
  std::string names;
  for (const std::string &name : option->get_snames())
    names += (names.empty() ? "-" : ", -") + name;
  for (const std::string &name : option->get_lnames())
    names += (names.empty() ? "--" : ", --") + name;
  return names + value(option);
}

std::vector<const CLI::App *> commands(const CLI::App *app) {
  // Unnamed subcommands are CLI11's option groups, not commands.
  return app->get_subcommands(
      [](const CLI::App *sub) { return !sub->get_name().empty(); });
}

// The words of the synopsis after the program's name: options (those that
// exclude each other as one choice), arguments, and the command.
std::vector<std::string> synopsis(const CLI::App *app) {
  const std::vector<const CLI::Option *> options = app->get_options();
  std::vector<std::string> words;
  std::set<const CLI::Option *> shown;
  for (const CLI::Option *option : options) {
    if (option->get_positional() || option->get_group().empty() ||
        about_the_program(app, option) || !shown.insert(option).second)
      continue;
    std::string choice = long_name(option) + value(option);
    const std::set<CLI::Option *> excluded = option->get_excludes();
    for (const CLI::Option *other : options)
      if (excluded.count(const_cast<CLI::Option *>(other)) > 0 &&
          shown.insert(other).second)
        choice += "|" + long_name(other) + value(other);
    words.push_back(option->get_required() ? choice : "[" + choice + "]");
  }
  for (const CLI::Option *option : options)
    if (option->get_positional())
      words.push_back(option->get_required()
                          ? option->get_name(true, false)
                          : "[" + option->get_name(true, false) + "]");
  if (!commands(app).empty()) {
    words.push_back("COMMAND");
    words.push_back("[ARGUMENTS]");
  }
  return words;
}

std::string usage(const CLI::App *app, const std::string &name) {
  const std::string start = "Usage: " + name;
  const std::string indent(start.size() + 1, ' ');
  std::string text = start;
  std::size_t line = text.size();
  for (const std::string &word : synopsis(app)) {
    if (line + 1 + word.size() > kUsageWidth && line > start.size()) {
      text += "\n" + indent + word;
      line = indent.size() + word.size();
    } else {
      text += " " + word;
      line += 1 + word.size();
    }
  }
  text += "\n";
  const std::string more(sizeof "Usage:", ' ');
  if (app->get_parent() == nullptr) {
    std::string about;
    for (const CLI::Option *option :
         {app->get_version_ptr(), app->get_help_ptr()})
      if (option != nullptr)
        about += (about.empty() ? " " : " | ") + long_name(option);
    if (!about.empty())
      text += more + name + about + "\n";
  }
  if (!commands(app).empty() && app->get_help_ptr() != nullptr)
    text += more + name + " COMMAND " + long_name(app->get_help_ptr()) + "\n";
  return text;
}

std::vector<Section> sections(const CLI::App *app) {
  std::vector<Section> found;
  Section arguments{"Arguments", {}};
  for (const CLI::Option *option : app->get_options())
    if (option->get_positional() && !option->get_group().empty())
      arguments.entries.emplace_back(listed_name(option),
                                     option->get_description());
  if (!arguments.entries.empty())
    found.push_back(arguments);

  // The help and version options close the list.
  std::vector<std::string> groups = app->get_groups();
  if (app->get_help_ptr() != nullptr)
    std::stable_partition(groups.begin(), groups.end(),
                          [app](const std::string &group) {
                            return group != app->get_help_ptr()->get_group();
                          });
  for (const std::string &group : groups) {
    Section section{group, {}};
    for (const CLI::Option *option : app->get_options())
      if (!option->get_positional() && option->get_group() == group)
        section.entries.emplace_back(listed_name(option),
                                     option->get_description());
    if (!group.empty() && !section.entries.empty())
      found.push_back(section);
  }

  for (const CLI::App *command : commands(app)) {
    if (command->get_group().empty())
      continue;
    const std::string title = command->get_group() == "Subcommands"
                                  ? "Commands"
                                  : command->get_group();
    auto section =
        std::find_if(found.begin(), found.end(),
                     [&](const Section &s) { return s.title == title; });
    if (section == found.end())
      section = found.insert(found.end(), Section{title, {}});
    section->entries.emplace_back(command->get_name(),
                                  command->get_description());
  }
  return found;
}

class Help : public CLI::FormatterBase {
public:
  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode) const override {
    std::string text;
    if (!app->get_description().empty())
      text += app->get_description() + "\n\n";
    text += usage(app, name);
    const std::vector<Section> found = sections(app);
    std::size_t width = 0;
    for (const Section &section : found)
      for (const Entry &entry : section.entries)
        width = std::max(width, entry.first.size());
    for (const Section &section : found) {
      text += "\n" + section.title + ":\n";
      for (const Entry &entry : section.entries) {
        std::string line = "  " + entry.first;
        if (!entry.second.empty())
          line +=
              std::string(width - entry.first.size() + 2, ' ') + entry.second;
        text += line + "\n";
      }
    }
    if (!app->get_footer().empty())
      text += "\n" + app->get_footer() + "\n";
    return text;
  }
};

} // namespace

std::shared_ptr<CLI::FormatterBase> help_formatter() {
  return std::make_shared<Help>();
}

} // namespace tool

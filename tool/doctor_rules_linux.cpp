// orvane doctor on Linux: which udev rule files name the board, which of
// them udev reads, and what each grants. Everything here only reads.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "doctor_rules_linux.h"

namespace tool {
namespace doctor {

const char kPackageRule[] = "/usr/lib/udev/rules.d/60-orvane.rules";

namespace {

// Where udev reads rules, the first winning over same-named files in the
// others; and where an install under /usr/local puts the rule, which udev
// does not read.
const std::vector<std::string> kRuleFolders = {
    "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
    "/lib/udev/rules.d"};
const std::vector<std::string> kUnreadRuleFolders = {
    "/usr/local/lib/udev/rules.d"};

std::string trim(const std::string &text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos)
    return "";
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The rule's lines, continuations joined, comments dropped.
std::vector<std::string> rule_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line.back() == '\\') {
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    joined += line;
    std::string text = trim(joined);
    joined.clear();
    if (!text.empty() && text[0] != '#')
      lines.push_back(text);
  }
  return lines;
}

// The value a key is given or compared with in one rule line, e.g.
// value(line, "GROUP", "=") for GROUP="plugdev".
bool find_value(const std::string &line, const std::string &key,
                const std::string &op, std::string *value) {
  for (std::size_t at = line.find(key); at != std::string::npos;
       at = line.find(key, at + 1)) {
    // A key starts the line or follows a separator.
    if (at > 0 && line[at - 1] != ',' && line[at - 1] != ' ' &&
        line[at - 1] != '\t')
      continue;
    std::size_t next = at + key.size();
    while (next < line.size() && line[next] == ' ')
      ++next;
    if (line.compare(next, op.size(), op) != 0)
      continue;
    next += op.size();
    while (next < line.size() && line[next] == ' ')
      ++next;
    if (next >= line.size() || line[next] != '"')
      continue;
    std::size_t close = line.find('"', next + 1);
    if (close == std::string::npos)
      return false;
    *value = line.substr(next + 1, close - next - 1);
    return true;
  }
  return false;
}

bool same_hex(const std::string &text, uint16_t value) {
  char expected[8];
  std::snprintf(expected, sizeof expected, "%04x", value);
  return text.size() == 4 && strncasecmp(text.c_str(), expected, 4) == 0;
}

bool matches_board(const std::string &line, uint16_t vendor, uint16_t product) {
  // Only lines for the USB device itself grant its node (not, say, those
  // for the hidraw device of an HID-class board).
  std::string subsystem;
  if (find_value(line, "SUBSYSTEM", "==", &subsystem) && subsystem != "usb")
    return false;
  std::string found_vendor;
  std::string found_product;
  return (find_value(line, "ATTR{idVendor}", "==", &found_vendor) ||
          find_value(line, "ATTRS{idVendor}", "==", &found_vendor)) &&
         (find_value(line, "ATTR{idProduct}", "==", &found_product) ||
          find_value(line, "ATTRS{idProduct}", "==", &found_product)) &&
         same_hex(found_vendor, vendor) && same_hex(found_product, product);
}

// What a rule file does for the board, or false when it does not name it.
bool read_rule(const std::string &path, uint16_t vendor, uint16_t product,
               RuleFile *rule) {
  bool names = false;
  for (const std::string &line : rule_lines(path)) {
    if (!matches_board(line, vendor, product))
      continue;
    names = true;
    std::string value;
    if ((find_value(line, "TAG", "+=", &value) ||
         find_value(line, "TAG", "=", &value)) &&
        value == "uaccess")
      rule->uaccess = true;
    if (find_value(line, "GROUP", "=", &value))
      rule->group = value;
    if (find_value(line, "MODE", "=", &value))
      rule->mode = value;
    if (find_value(line, "OWNER", "=", &value))
      rule->owner = value;
  }
  return names;
}

// The names of the rule files in a folder, in order.
std::vector<std::string> rule_names(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0)
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder seen before under another name (/lib and /usr/lib are often
// one).
bool seen_folder(const std::string &folder, std::set<std::string> *seen) {
  char real[4096];
  std::string key =
      realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder;
  return !seen->insert(key).second;
}

std::string rule_grants(const RuleFile &rule) {
  std::vector<std::string> parts;
  if (rule.uaccess)
    parts.push_back("the user logged in at the machine (uaccess)");
  if (!rule.group.empty())
    parts.push_back("the group " + rule.group +
                    (rule.mode.empty() ? "" : " (mode " + rule.mode + ")"));
  else if (!rule.mode.empty())
    parts.push_back("mode " + rule.mode);
  if (!rule.owner.empty())
    parts.push_back("the user " + rule.owner);
  if (parts.empty())
    return "nothing (it names the board but grants no access)";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : ", ") + parts[i];
  return text;
}

} // namespace

std::vector<RuleFile> find_rules(const std::vector<std::string> &read,
                                 const std::vector<std::string> &unread,
                                 uint16_t vendor, uint16_t product) {
  std::vector<RuleFile> rules;
  std::set<std::string> taken; // names that an earlier folder decides
  std::set<std::string> folders;
  for (const std::string &folder : read) {
    if (seen_folder(folder, &folders))
      continue;
    for (const std::string &name : rule_names(folder)) {
      const bool overridden = !taken.insert(name).second;
      RuleFile rule;
      rule.path = folder + "/" + name;
      if (read_rule(rule.path, vendor, product, &rule)) {
        rule.read_by_udev = !overridden;
        rules.push_back(rule);
      }
    }
  }
  for (const std::string &folder : unread) {
    if (seen_folder(folder, &folders))
      continue;
    for (const std::string &name : rule_names(folder)) {
      RuleFile rule;
      rule.path = folder + "/" + name;
      if (read_rule(rule.path, vendor, product, &rule))
        rules.push_back(rule);
    }
  }
  return rules;
}

std::vector<RuleFile> board_rules() {
  return find_rules(kRuleFolders, kUnreadRuleFolders, ORVANE_VID, ORVANE_PID);
}

// The rule that udev applies, if any.
const RuleFile *applied_rule(const std::vector<RuleFile> &rules) {
  for (const RuleFile &rule : rules)
    if (rule.read_by_udev)
      return &rule;
  return nullptr;
}

const RuleFile *unread_rule(const std::vector<RuleFile> &rules) {
  for (const RuleFile &rule : rules)
    if (!rule.read_by_udev)
      return &rule;
  return nullptr;
}

std::string rules_text(const std::vector<RuleFile> &rules) {
  if (rules.empty())
    return "no rule names the board in /etc/udev/rules.d or "
           "/usr/lib/udev/rules.d";
  std::string text;
  for (const RuleFile &rule : rules) {
    if (!text.empty())
      text += "; ";
    text += rule.path +
            (rule.read_by_udev ? " grants "
                               : " (not read by udev: "
                                 "it would grant ") +
            rule_grants(rule) + (rule.read_by_udev ? "" : ")");
  }
  return text;
}

} // namespace doctor
} // namespace tool

// orvane doctor on Linux: the udev rule files that name the board and what
// each grants (doctor_rules_linux.cpp).
#ifndef ORVANE_TOOL_DOCTOR_RULES_LINUX_H
#define ORVANE_TOOL_DOCTOR_RULES_LINUX_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool {
namespace doctor {

// What a udev rule file does for the board.
struct RuleFile {
  std::string path;
  bool read_by_udev = false; // in a folder udev reads, and not overridden
  bool uaccess = false;      // TAG+="uaccess": the user at the seat
  std::string group;         // GROUP="..."
  std::string mode;          // MODE="..."
  std::string owner;         // OWNER="..."
};

// The rule files in `read` (folders udev reads, the first one winning over
// same-named files in later ones) and in `unread` (folders udev does not
// read) that name the board's vendor and product.
std::vector<RuleFile> find_rules(const std::vector<std::string> &read,
                                 const std::vector<std::string> &unread,
                                 uint16_t vendor, uint16_t product);

// The rules that name the board, in the folders udev reads and in those an
// install may have put one where udev does not read it.
std::vector<RuleFile> board_rules();

// Where the orvane package installs the rule.
extern const char kPackageRule[];

// The rule that udev applies, if any.
const RuleFile *applied_rule(const std::vector<RuleFile> &rules);
// A rule that names the board where udev does not read it, if any.
const RuleFile *unread_rule(const std::vector<RuleFile> &rules);
// Each rule and what it grants, or where none was found.
std::string rules_text(const std::vector<RuleFile> &rules);

} // namespace doctor
} // namespace tool

#endif

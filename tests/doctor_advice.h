// What orvane doctor advises, word for word, where the advice depends on
// the machine: on Linux, the fix for a user refused the board's node,
// which follows from the udev rules installed. A test machine holds no
// rule for the board unless the package is installed (CI's packaging stage
// installs it while other stages run); with the package's rule the advice
// is another, which these tests leave to the package's own test.
#ifndef ORVANE_TESTS_DOCTOR_ADVICE_H
#define ORVANE_TESTS_DOCTOR_ADVICE_H

#include <filesystem>
#include <string>

namespace doctor_advice {

#ifndef _WIN32
// Where the package puts its rule, and where an owner would put one.
inline bool board_rule_installed() {
  for (const char *rule : {"/usr/lib/udev/rules.d/60-orvane.rules",
                           "/lib/udev/rules.d/60-orvane.rules",
                           "/etc/udev/rules.d/60-orvane.rules"})
    if (std::filesystem::exists(rule))
      return true;
  return false;
}

// With no rule naming the board, whoever the user is.
inline const std::string kInstallTheRule =
    "install the udev rule (the orvane package puts it in "
    "/usr/lib/udev/rules.d/60-orvane.rules; see ACCESS RIGHTS in 'man "
    "orvane'), then sudo udevadm control --reload, then unplug the board and "
    "plug it in again";
#endif

#ifdef _WIN32
inline const std::string kWinUsbStep =
    "bind the WinUSB driver to the board's interface 0 once, as WINUSB.txt "
    "beside orvane.exe describes: in Zadig choose Options > List All "
    "Devices, pick the Orvane, select WinUSB and press Install Driver (or "
    "Replace Driver)";
#endif

inline std::string no_board() {
#ifdef _WIN32
  return "check the cable (some carry power only) and try another port; "
         "Device Manager lists the board once Windows sees it. Then, once "
         "per computer: " +
         kWinUsbStep;
#else
  return "check the cable (some carry power only) and try another port; "
         "'lsusb -d 1209:4f56' lists the board once the machine sees it";
#endif
}

} // namespace doctor_advice

#endif

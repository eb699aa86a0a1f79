// orvane devices, and which attached board a command talks to: --device
// and --wait.
#include <cstdio>
#include <cstring>

#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

bool all_digits(const std::string &text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// In the order of bus and device number.
std::vector<OrvaneBoard> attached_boards() {
  for (;;) {
    int count = orvane_usb_list(nullptr, 0);
    if (count < 0)
      fail(kBoardFailed, "cannot list the USB devices");
    std::vector<OrvaneBoard> boards(static_cast<std::size_t>(count) + 1);
    int again =
        orvane_usb_list_sorted(boards.data(), static_cast<int>(boards.size()));
    if (again < 0)
      fail(kBoardFailed, "cannot list the USB devices");
    // A board plugged in between the two looks: look again.
    if (again <= count + 1) {
      boards.resize(static_cast<std::size_t>(again));
      return boards;
    }
  }
}

// A serial number comes from the board: anything but printable ASCII
// shows as '?'.
std::string printable(const char *text) {
  std::string shown;
  for (; *text != '\0'; ++text)
    shown += *text >= 0x20 && *text < 0x7F ? *text : '?';
  return shown;
}

std::string describe(const OrvaneBoard &board) {
  char text[96];
  std::snprintf(text, sizeof text, "bus %03d device %03d  port %s", board.bus,
                board.address, board.port_path[0] ? board.port_path : "?");
  std::string line = text;
  if (board.serial[0] != '\0')
    line += "  serial " + printable(board.serial);
  return line;
}

std::string listing(const std::vector<OrvaneBoard> &boards) {
  if (boards.empty())
    return "\nno board is attached";
  std::string text;
  for (const OrvaneBoard &board : boards)
    text += "\n  " + describe(board);
  return text;
}

std::vector<OrvaneBoard> matching(const std::vector<OrvaneBoard> &boards,
                                  const std::string &device) {
  std::vector<OrvaneBoard> found;
  for (const OrvaneBoard &board : boards)
    if (orvane_device_names(device.c_str(), &board) == 1)
      found.push_back(board);
  return found;
}

// With --wait, until a board that --device means (any board without it)
// is attached. A serial number is no match of the bus's: any board that
// comes is looked at, until the one named has.
void wait_for_board(const Options &options) {
  if (!options.wait || !matching(attached_boards(), options.device).empty())
    return;
  std::string what = options.device.empty() ? std::string("a board")
                                            : "the board at " + options.device;
  std::string limit =
      options.wait_seconds < 0
          ? std::string("until interrupted")
          : "for up to " + std::to_string(options.wait_seconds) + " s";
  note(options, "waiting for " + what + " to be plugged in (" + limit + ")");
  OrvaneBoardMatch match;
  if (orvane_parse_device(options.device.c_str(), &match) != 0)
    std::memset(&match, 0, sizeof match);
  const uint64_t end =
      orvane_clock_us() + uint64_t(options.wait_seconds) * 1000000u;
  for (;;) {
    int timeout_ms = -1;
    if (options.wait_seconds >= 0) {
      const uint64_t now = orvane_clock_us();
      timeout_ms = now >= end ? 0 : int((end - now + 999) / 1000);
    }
    int result = orvane_usb_wait(&match, timeout_ms, nullptr, nullptr);
    if (result == 0 && !matching(attached_boards(), options.device).empty())
      return;
    if (result == WAIT_EXPIRED ||
        (result == 0 && options.wait_seconds >= 0 && orvane_clock_us() >= end))
      fail(kBoardFailed, "no " + what.substr(what.find(' ') + 1) +
                             " was plugged in within " +
                             std::to_string(options.wait_seconds) + " s" +
                             listing(attached_boards()));
    if (result != 0)
      fail(kBoardFailed, "cannot watch the USB bus for a board");
  }
}

} // namespace

int parse_wait(const std::string &text) {
  // Whole seconds, up to what a wait in milliseconds holds.
  if (!all_digits(text, 7) || std::stoi(text) > 2000000)
    fail(kBadInput, "bad --wait '" + text +
                        "': expected --wait alone (until interrupted) or "
                        "--wait=SECONDS, a whole number from 0 to 2000000");
  return std::stoi(text);
}

std::string open_refusal(int result, const std::string &device) {
  const int length = orvane_open_message(result, device.c_str(), nullptr, 0);
  if (length < 0)
    return "cannot open the board";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  orvane_open_message(result, device.c_str(), &text[0], length + 1);
  text.resize(static_cast<std::size_t>(length));
  // Where the library says nothing is there, or nothing opens, the tool
  // has its manual and a command that looks at each step.
  if (result == CHOOSE_NONE || result == -1)
    text += std::string("; ") + kOpenAdvice;
  return text;
}

void check_device(const Options &options) {
  if (orvane_check_device(options.device.c_str()) != 0)
    fail(kBadInput, open_refusal(ORVANE_OPEN_BAD_DEVICE, options.device));
}

OrvaneBoard choose_board(const Options &options) {
  check_device(options);
  wait_for_board(options);
  OrvaneBoard chosen;
  const int result = orvane_choose_device(options.device.c_str(), &chosen);
  if (result == 0)
    return chosen;
  fail(result == CHOOSE_SEVERAL || result == ORVANE_OPEN_BAD_DEVICE
           ? kBadInput
           : kBoardFailed,
       open_refusal(result, options.device));
}

std::vector<OrvaneBoard> matching_boards(const Options &options) {
  check_device(options);
  wait_for_board(options);
  return matching(attached_boards(), options.device);
}

int command_devices(const Options &options) {
  std::vector<OrvaneBoard> boards = matching_boards(options);
  Json list = Json::array();
  for (const OrvaneBoard &board : boards) {
    say(options, describe(board));
    Json entry;
    entry["bus"] = board.bus;
    entry["address"] = board.address;
    entry["port_path"] = board.port_path;
    entry["serial"] =
        board.serial[0] ? Json(printable(board.serial)) : Json(nullptr);
    list.push_back(entry);
  }
  if (boards.empty())
    say(options, options.device.empty()
                     ? "no board is attached"
                     : "no board at --device " + options.device);
  Json document;
  document["boards"] = list;
  print_json(options, document);
  return kOk;
}

} // namespace tool

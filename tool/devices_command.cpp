// orvane devices, and which attached board a command talks to: --device
// and --wait.
#include <cstdio>
#include <cstring>

#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

const char kDeviceForms[] =
    "expected BUS:DEVICE (the numbers lsusb shows, e.g. 1:5) or a port path "
    "(e.g. 1-4.2)";

bool all_digits(const std::string &text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

OrvaneBoardMatch board_match(const Options &options) {
  OrvaneBoardMatch match;
  if (orvane_parse_device(options.device.c_str(), &match) != 0)
    fail(kBadInput, "bad --device '" + options.device + "': " + kDeviceForms);
  return match;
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
                                  const OrvaneBoardMatch &match) {
  std::vector<OrvaneBoard> found;
  for (const OrvaneBoard &board : boards)
    if (orvane_board_matches(&board, &match))
      found.push_back(board);
  return found;
}

// With --wait, until a board that --device means (any board without it)
// is attached.
void wait_for_board(const Options &options, const OrvaneBoardMatch &match) {
  if (!options.wait || !matching(attached_boards(), match).empty())
    return;
  std::string what = options.device.empty() ? std::string("a board")
                                            : "the board at " + options.device;
  std::string limit =
      options.wait_seconds < 0
          ? std::string("until interrupted")
          : "for up to " + std::to_string(options.wait_seconds) + " s";
  note(options, "waiting for " + what + " to be plugged in (" + limit + ")");
  int timeout_ms = options.wait_seconds < 0 ? -1 : options.wait_seconds * 1000;
  int result = orvane_usb_wait(&match, timeout_ms, nullptr, nullptr);
  if (result == WAIT_EXPIRED)
    fail(kBoardFailed, "no " + what.substr(what.find(' ') + 1) +
                           " was plugged in within " +
                           std::to_string(options.wait_seconds) + " s" +
                           listing(attached_boards()));
  if (result != 0)
    fail(kBoardFailed, "cannot watch the USB bus for a board");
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

void check_device(const Options &options) { board_match(options); }

OrvaneBoard choose_board(const Options &options) {
  const OrvaneBoardMatch match = board_match(options);
  wait_for_board(options, match);
  OrvaneBoard chosen;
  switch (orvane_choose_board(&match, &chosen)) {
  case 0:
    return chosen;
  case CHOOSE_NO_MATCH:
    fail(kBoardFailed, "no board at --device " + options.device +
                           "; attached:" + listing(attached_boards()));
  case CHOOSE_SEVERAL: {
    std::vector<OrvaneBoard> boards = attached_boards();
    fail(kBadInput, std::to_string(boards.size()) +
                        " boards are attached; choose one with --device "
                        "BUS:DEVICE or --device PORTPATH:" +
                        listing(boards));
  }
  case CHOOSE_NONE:
    fail(kBoardFailed, kNotFoundHint);
  default:
    fail(kBoardFailed, "cannot list the USB devices");
  }
}

std::vector<OrvaneBoard> matching_boards(const Options &options) {
  const OrvaneBoardMatch match = board_match(options);
  wait_for_board(options, match);
  return matching(attached_boards(), match);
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

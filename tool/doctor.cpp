// orvane doctor: whether the board is ready, check by check, each with what
// to do about it. It opens each board only as far as a version query, the
// one request it sends, and leaves the machine as it found it.
#include <cstdio>
#include <mutex>

#include "doctor.h"
#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

using doctor::Check;
using doctor::Status;

// The same word goes into the printed line and the JSON, so changing one changes both outputs.
// Skipped takes the default branch.
const char *status_word(Status status) {
  switch (status) {
  case Status::Ok:
    return "ok";
  case Status::Problem:
    return "problem";
  default:
    return "skipped";
  }
}

// Gives the BUS:DEVICE form that Check::board holds, without padding: bus 1, device 4 becomes
// "1:4".
std::string board_name(const OrvaneBoard &board) {
  return std::to_string(board.bus) + ":" + std::to_string(board.address);
}

// Joins the boards on one line with "; " between them. The separator is written in front of an
// entry and left out while text is still empty, so none leads or trails.
std::string board_list(const std::vector<OrvaneBoard> &boards) {
  std::string text;
  for (const OrvaneBoard &board : boards) {
    char line[96];
    std::snprintf(line, sizeof line, "%sbus %03d device %03d (port %s)",
                  text.empty() ? "" : "; ", board.bus, board.address,
                  board.port_path[0] ? board.port_path : "?");
    text += line;
  }
  return text;
}

// Leaving out fix means there is nothing to do: command_doctor then prints no advice line and
// writes null in the JSON.
Check check(const char *name, const std::string &board, Status status,
            const std::string &detail, const std::string &fix = "") {
  Check made;
  made.name = name;
  made.board = board;
  made.status = status;
  made.detail = detail;
  made.fix = fix;
  return made;
}

// What the library found beyond the platform's part: whether another
// program holds the board, and the board's own answer.
void add_board_checks(const doctor::BoardLook &look, const std::string &board,
                      const OrvaneInspection &found,
                      std::vector<Check> *checks) {
  const std::string nothing_sent =
      "; the doctor sent it nothing and left it undisturbed";
  // Each branch of this chain adds exactly one "in use" row. The test for another holder comes
  // before INSPECT_NOT_TRIED because a failed open can itself show that the board is held; the
  // other way round, such a board would be listed as merely not known.
  if (found.claim == 0) {
    checks->push_back(
        check("in use", board, Status::Ok, "no other program holds the board"));
  } else if (found.claim == -6 || look.in_use_at_open(found.open)) {
    std::string who = look.holders();
    checks->push_back(check(
        "in use", board, Status::Problem,
        "another program holds the board" +
            (who.empty() ? std::string() : " (" + who + ")") + nothing_sent,
        "wait until that program is done, or end it, and try again"));
  } else if (found.claim == INSPECT_NOT_TRIED) {
    checks->push_back(check("in use", board, Status::Skipped,
                            "not known: the board could not be opened far "
                            "enough to tell",
                            "see the problems above"));
  } else {
    checks->push_back(
        check("in use", board, Status::Problem,
              std::string("claiming the board's interface 0 failed: ") +
                  orvane_usb_error_text(found.claim),
              "unplug the board and plug it in again"));
  }

  // Whichever way the rest goes, one firmware row and one sd card row are added, so a board has
  // the same rows in the report whether or not it answered.
  if (found.version == INSPECT_NOT_TRIED) {
    for (const char *name : {"firmware", "sd card"})
      checks->push_back(check(name, board, Status::Skipped,
                              "not asked: the board could not be claimed",
                              "see the problems above"));
    return;
  }
  // The firmware and card fields are used only past this point, once the version query has
  // succeeded.
  if (found.version != 0) {
    checks->push_back(
        check("firmware", board, Status::Problem,
              "the board did not answer the version query",
              "unplug the board and plug it in again, which restarts its "
              "firmware; if it still does not answer, report it with what "
              "'orvane --debug info' prints"));
    checks->push_back(check("sd card", board, Status::Skipped,
                            "not known without an answer to the version "
                            "query",
                            "see the firmware check"));
    return;
  }
  char version[32];
  std::snprintf(version, sizeof version, "firmware 0x%02x", found.firmware);
  checks->push_back(check("firmware", board, Status::Ok,
                          std::string(version) + " answered the version "
                                                 "query"));
  // Zero means that a card is in. It counts as a problem although the board works, so a card alone
  // makes the doctor report "not ready".
  if (found.card == 0)
    checks->push_back(
        check("sd card", board, Status::Problem, "an SD card is inserted",
              "take it out before writing: update, orvane write and orvane "
              "restore refuse to write while a card is in"));
  else
    checks->push_back(
        check("sd card", board, Status::Ok, "no SD card is inserted"));
}

// Goes from the machine to the boards to each single board, and returns early where a failure
// leaves nothing further to look at. The rows keep the order in which they are printed.
std::vector<Check> run_checks(const Options &options) {
  std::vector<Check> checks;
  const std::string version = orvane_libusb_version();
  // Tried here first because matching_boards ends the command through fail when the devices cannot
  // be listed, and then no report would be printed.
  if (orvane_usb_list(nullptr, 0) < 0) {
    checks.push_back(
        check("libusb", "", Status::Problem,
              "version " + version + ", which cannot reach the USB devices",
              "run the program where the machine's USB devices are visible (a "
              "container needs them passed in)"));
    return checks;
  }
  checks.push_back(check("libusb", "", Status::Ok, "version " + version));

  // This also applies --device and --wait, so a malformed device or an expired wait ends the
  // command instead of adding a row.
  std::vector<OrvaneBoard> boards = matching_boards(options);
  if (boards.empty()) {
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", ORVANE_VID, ORVANE_PID);
    checks.push_back(check("boards", "", Status::Problem,
                           options.device.empty()
                               ? std::string("no board with the USB ID ") + id +
                                     " is attached"
                               : "no board at --device " + options.device,
                           doctor::no_board_fix()));
    // The platform's own checks are still worth showing with no board attached.
    doctor::add_checks_without_board(&checks);
    return checks;
  }
  checks.push_back(check("boards", "", Status::Ok,
                         std::to_string(boards.size()) +
                             (boards.size() == 1 ? " board: " : " boards: ") +
                             board_list(boards)));
  for (const OrvaneBoard &board : boards) {
    const std::string name = board_name(board);
    doctor::BoardLook look(board);
    OrvaneInspection found;
    // The board can be unplugged after it was listed. It gets a problem row, found is left unread,
    // and the loop goes on with the other boards.
    if (orvane_usb_inspect(board.bus, board.address, &found) != 0) {
      checks.push_back(check("boards", name, Status::Problem,
                             "the board went away while it was looked at",
                             "plug it in again"));
      continue;
    }
    // The platform's rows go in ahead of the library's, whose advice "see the problems above"
    // points back to them.
    look.add_checks(found, &checks);
    add_board_checks(look, name, found, &checks);
  }
  return checks;
}

} // namespace

int command_doctor(const Options &options) {
  // Its looks go through the library's default board, which one board's
  // thread at a time may use.
  static std::mutex default_board;
  // Deferred, so the lock is taken only when options.board is set; otherwise it owns nothing and
  // releases nothing. Once taken it lasts to the end of the function, which keeps orvane_usb_close
  // below inside it as well.
  std::unique_lock<std::mutex> hold(default_board, std::defer_lock);
  if (options.board != nullptr)
    hold.lock();
  std::vector<Check> checks = run_checks(options);
  orvane_usb_close();
  int problems = 0;
  Json list = Json::array();
  for (const Check &one : checks) {
    // Skipped rows do not count. A board held by another program has one problem in "in use",
    // while its firmware and sd card rows are only skipped.
    if (one.status == Status::Problem)
      ++problems;
    std::string line = status_word(one.status);
    // Pads the status to a column of nine: "ok" gains seven spaces and "problem" two. A status
    // word longer than nine characters would be cut off here.
    line.resize(9, ' ');
    line += one.name;
    if (!one.board.empty())
      line += " [" + one.board + "]";
    say(options, line + ": " + one.detail);
    if (!one.fix.empty())
      say(options, "           what to do: " + one.fix);
    Json entry;
    entry["check"] = one.name;
    // An empty board or fix becomes null, so a reader of the JSON can tell a check of the whole
    // machine from a check of one board.
    entry["board"] = one.board.empty() ? Json(nullptr) : Json(one.board);
    entry["status"] = status_word(one.status);
    entry["detail"] = one.detail;
    entry["fix"] = one.fix.empty() ? Json(nullptr) : Json(one.fix);
    list.push_back(entry);
  }
  say(options, problems == 0 ? "ready: nothing stands in the way"
                             : "not ready: " + std::to_string(problems) +
                                   " problem" + (problems == 1 ? "" : "s"));
  // The document is the bare array of checks, not an object around it, and it is printed whether
  // or not there were problems.
  print_json(options, list);
  // One problem on any board is enough for kBoardFailed, even if another board is ready.
  return problems == 0 ? kOk : kBoardFailed;
}

} // namespace tool

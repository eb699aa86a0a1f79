// Several boards on the bus: listing them, opening a chosen one into the
// default board or a handle of its own, waiting for one to be plugged in.
// Not part of the web build, where the browser grants the page the one
// board the user picks.
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "handle.h"
#include "host.h"
#include "link.h"
#include "operation.h"
#include "orvane.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif

using namespace usb_link;

namespace {

bool is_orvane(libusb_device *device);

} // namespace

namespace usb_link {

// The device comes back with a reference of its own, which the caller must drop with
// libusb_unref_device. A null result stands both for no such board and for a bus that could not be
// listed.
libusb_device *board_at(libusb_context *ctx, int bus, int address) {
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &devices);
  if (count < 0)
    return nullptr;
  libusb_device *found = nullptr;
  for (ssize_t i = 0; i < count && found == nullptr; ++i)
    if (libusb_get_bus_number(devices[i]) == bus &&
        libusb_get_device_address(devices[i]) == address &&
        is_orvane(devices[i]))
      found = libusb_ref_device(devices[i]);
  // The 1 drops the list's reference on each device; found outlives this through the reference
  // taken in the loop.
  libusb_free_device_list(devices, 1);
  return found;
}

} // namespace usb_link

namespace {

// The longest a wait goes without looking at the caller's stop flag.
const int kWaitSliceMs = 1000;
// The greatest depth of hubs and ports that libusb documents for USB.
const int kMaxPorts = 7;

// Reading the descriptor does not open the device, so this also recognises boards the user has no
// permission to open. A device whose descriptor cannot be read counts as no match.
bool is_orvane(libusb_device *device) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 &&
         descriptor.idVendor == ORVANE_VID &&
         descriptor.idProduct == ORVANE_PID;
}

// Reports no failure: the record is zeroed first, so a port path or serial number that cannot be
// read stays an empty string. Ports 4 and 2 on bus 1 give "1-4.2".
void describe(libusb_device *device, OrvaneBoard *board) {
  memset(board, 0, sizeof *board);
  board->bus = libusb_get_bus_number(device);
  board->address = libusb_get_device_address(device);
  uint8_t ports[kMaxPorts];
  int count = libusb_get_port_numbers(device, ports, kMaxPorts);
  if (count > 0) {
    int used = snprintf(board->port_path, sizeof board->port_path, "%d-%d",
                        board->bus, ports[0]);
    // snprintf returns the length it wanted, not what it wrote, so used can pass the size of
    // port_path. The loop must stop then, or the size left would wrap round to a huge value.
    for (int i = 1; i < count && used > 0 &&
                    used < static_cast<int>(sizeof board->port_path);
         ++i)
      used += snprintf(board->port_path + used,
                       sizeof board->port_path - static_cast<size_t>(used),
                       ".%d", ports[i]);
  }
  libusb_device_descriptor descriptor;
  if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
      descriptor.iSerialNumber == 0)
    return;
  // Reading the serial needs the device open, not claimed: a board that
  // another program holds still shows it.
  libusb_device_handle *handle = nullptr;
  if (libusb_open(device, &handle) != 0)
    return;
  unsigned char text[SERIAL_SIZE];
  // One byte less than SERIAL_SIZE is asked for, which leaves room for the terminator written at
  // serial[length].
  int length = libusb_get_string_descriptor_ascii(
      handle, descriptor.iSerialNumber, text, sizeof text - 1);
  if (length > 0) {
    memcpy(board->serial, text, static_cast<size_t>(length));
    board->serial[length] = '\0';
  }
  libusb_close(handle);
}

// Lists the attached boards into boards (up to max); the count, or -1.
int list_boards(OrvaneBoard *boards, int max) {
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(default_board().link.ctx, &devices);
  if (count < 0) {
    print_usb_error("orvane_usb_list", static_cast<int>(count));
    return -1;
  }
  int found = 0;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_orvane(devices[i]))
      continue;
    if (found < max)
      describe(devices[i], &boards[found]);
    // Boards past max are counted though not described: three attached with max 2 fill two entries
    // and return 3, which tells the caller that its array was too small.
    ++found;
  }
  libusb_free_device_list(devices, 1);
  return found;
}

// Opens the board at bus and address into the board's link.
int find_at(OrvaneHandle &board, int bus, int address) {
  usb_link::UsbLink &link = board.link;
  if (board.verbosity() > 0)
    say_line(board, "searching for Orvane on USB bus");
  libusb_device *device = board_at(link.ctx, bus, address);
  if (device == nullptr)
    return -1;
  if (libusb_open(device, &link.hdl) != 0)
    link.hdl = nullptr;
  // An open handle keeps its own reference to the device, so the one from board_at is dropped
  // whether or not the open succeeded.
  libusb_unref_device(device);
  if (link.hdl == nullptr)
    return -1;
  // check_opened sets link.dev, and closes and clears the handle when it fails, so a failure here
  // leaves no open handle behind.
  return check_opened(board);
}

// Claims the board's interface after find_at, as orvane_usb_open does;
// OPEN_BUSY when another opener holds it.
int claim_opened(OrvaneHandle &board) {
  // claim_interface also detaches a kernel driver and drains a reply left by an earlier program,
  // so the first request after this gets its own answer.
  int claimed = claim_interface(board);
  if (claimed >= 0)
    return 0;
  complain(board, "could not claim interface.\n");
  // Closed again, so that a caller that lives on (a script that waits
  // for the other program) can open the board later.
  libusb_close(board.link.hdl);
  // begin_open refuses a link whose hdl is not null, so a stale pointer here would block every
  // later open of the default board.
  board.link.hdl = nullptr;
  board.link.dev = nullptr;
  return claimed == LIBUSB_ERROR_BUSY ? OPEN_BUSY : -1;
}

// Bus and device number order, whatever order the platform lists them in.
bool comes_before(const OrvaneBoard &a, const OrvaneBoard &b) {
  // The address decides only within one bus: 1:9 comes before 2:3. Equal places give false both
  // ways, as std::sort requires.
  return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
}

// The limit on length is what keeps number() from overflowing: three digits give at most 999. An
// empty run is refused, so "1:" and ":5" are not places. The text need not end at length.
bool all_digits(const char *text, size_t length, size_t max_length) {
  if (length == 0 || length > max_length)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

// Checks nothing itself; the text must have passed all_digits. "127" builds up as 1, 12, 127.
int number(const char *text, size_t length) {
  int value = 0;
  for (size_t i = 0; i < length; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// BUS:DEVICE, as lsusb shows them.
bool bus_and_device(const char *text, OrvaneBoardMatch *match) {
  const char *colon = strchr(text, ':');
  if (colon == nullptr)
    return false;
  size_t bus_length = static_cast<size_t>(colon - text);
  size_t device_length = strlen(colon + 1);
  if (!all_digits(text, bus_length, 3) ||
      !all_digits(colon + 1, device_length, 3))
    return false;
  // Written before the ranges are judged: "300:5" returns false with match already changed.
  // orvane_parse_device therefore clears its copy before it tries port_path.
  match->bus = number(text, bus_length);
  match->address = number(colon + 1, device_length);
  // USB device addresses run from 1 to 127. A bus of 0 has to fail, as orvane_board_matches takes
  // it to mean that no bus was given.
  return match->bus >= 1 && match->bus <= 255 && match->address >= 1 &&
         match->address <= 127;
}

// BUS-PORT[.PORT]...
bool port_path(const char *text, OrvaneBoardMatch *match) {
  size_t length = strlen(text);
  if (length >= sizeof match->port_path)
    return false;
  const char *dash = strchr(text, '-');
  if (dash == nullptr || !all_digits(text, static_cast<size_t>(dash - text), 3))
    return false;
  const char *start = dash + 1;
  // Each turn checks one port number and steps past its dot: "1-4.2" checks "4", then "2". A
  // trailing or doubled dot leaves an empty number, which all_digits refuses.
  for (;;) {
    const char *dot = strchr(start, '.');
    size_t port =
        dot == nullptr ? strlen(start) : static_cast<size_t>(dot - start);
    if (!all_digits(start, port, 3))
      return false;
    if (dot == nullptr)
      break;
    start = dot + 1;
  }
  // Kept as text and later compared as text with what describe writes, so the spelling counts:
  // "1-04" is accepted here but does not match a board at "1-4".
  memcpy(match->port_path, text, length + 1);
  return true;
}

// Runs inside libusb's event handling, so it only sets the flag and leaves the look at the bus to
// orvane_usb_wait. Returning 0 keeps the callback registered; 1 would remove it after the first
// arrival.
int LIBUSB_CALL on_arrival(libusb_context *, libusb_device *,
                           libusb_hotplug_event, void *arrived) {
  *static_cast<int *>(arrived) = 1;
  return 0;
}

// The first attached board that match means, into *board: 1, or 0 when
// there is none, or -1.
int find_match(const OrvaneBoardMatch *match, OrvaneBoard *board) {
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(default_board().link.ctx, &devices);
  if (count < 0) {
    print_usb_error("orvane_usb_wait", static_cast<int>(count));
    return -1;
  }
  int found = 0;
  for (ssize_t i = 0; i < count && !found; ++i) {
    if (!is_orvane(devices[i]))
      continue;
    // Each candidate overwrites *board, so its contents mean something only when the result is 1.
    // The first match is in libusb's list order, not in order of bus and device number.
    describe(devices[i], board);
    found = orvane_board_matches(board, match);
  }
  libusb_free_device_list(devices, 1);
  return found;
}

// What a device text names: a place on the bus (match), or with serial
// not empty the board with that serial number.
struct Choice {
  OrvaneBoardMatch match;
  char serial[SERIAL_SIZE];
};

// A place is tried first, and what is no place is taken as a serial number. So "1-4" is always a
// port path, while "300:5", whose bus is out of range, becomes the serial number "300:5". Empty
// text parses as a place with nothing set, which means any board. False is left for text that is
// too long or not printable ASCII.
bool read_choice(const char *text, Choice *choice) {
  memset(choice, 0, sizeof *choice);
  if (orvane_parse_device(text, &choice->match) == 0)
    return true;
  const size_t length = strlen(text);
  if (length >= SERIAL_SIZE)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < 0x20 || text[i] > 0x7E)
      return false;
  memcpy(choice->serial, text, length + 1);
  return true;
}

// Uses the same tests as orvane_board_matches, where a bus of 0 or less and an empty port path
// leave nothing to compare.
bool means_any(const Choice &choice) {
  return choice.serial[0] == '\0' && choice.match.bus <= 0 &&
         choice.match.port_path[0] == '\0';
}

// A serial number, when given, decides alone and must match in full. A board whose serial could
// not be read has an empty one and is never chosen this way.
bool chosen_by(const OrvaneBoard &board, const Choice &choice) {
  if (choice.serial[0] != '\0')
    return strncmp(board.serial, choice.serial, SERIAL_SIZE) == 0;
  return orvane_board_matches(&board, &choice.match) != 0;
}

// The attached boards in ctx's list, in the order of bus and device
// number, into *all, and those that choice names into *named. False when
// the bus cannot be listed.
bool survey(libusb_context *ctx, const Choice &choice,
            std::vector<OrvaneBoard> *all, std::vector<OrvaneBoard> *named) {
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &devices);
  if (count < 0)
    return false;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_orvane(devices[i]))
      continue;
    OrvaneBoard board;
    // describe briefly opens each board to read its serial number, so a survey touches all
    // attached boards, not just the one wanted.
    describe(devices[i], &board);
    all->push_back(board);
  }
  libusb_free_device_list(devices, 1);
  // Sorted before the choice is applied, so that named comes out in the same order. Both vectors
  // are appended to and must be empty on entry.
  std::sort(all->begin(), all->end(), comes_before);
  for (const OrvaneBoard &board : *all)
    if (chosen_by(board, choice))
      named->push_back(board);
  return true;
}

// What orvane_handle_open gives for the boards choice names.
int choice_result(const Choice &choice, const std::vector<OrvaneBoard> &named) {
  // Nothing found means no board at all when any would do, but a wrong name when one was asked
  // for. Two attached boards and an empty device text give CHOOSE_SEVERAL, as no board is picked
  // by chance.
  if (named.empty())
    return means_any(choice) ? CHOOSE_NONE : CHOOSE_NO_MATCH;
  return named.size() > 1 ? CHOOSE_SEVERAL : 0;
}

// Opens the board choice names into board, a fresh handle's: its result.
int open_chosen(OrvaneHandle &board, const Choice &choice) {
  // The handle gets a context of its own, apart from the default board's. Failures below return
  // without ending it; the caller's ops::usb_close does that.
  if (libusb_init(&board.link.ctx) != 0) {
    board.link.ctx = nullptr;
    return ORVANE_OPEN_NO_BUS;
  }
  if (board.verbosity() > 0)
    libusb_set_option(board.link.ctx, LIBUSB_OPTION_LOG_LEVEL,
                      LIBUSB_LOG_LEVEL_INFO);
  std::vector<OrvaneBoard> all;
  std::vector<OrvaneBoard> named;
  if (!survey(board.link.ctx, choice, &all, &named))
    return ORVANE_OPEN_NO_BUS;
  const int chosen = choice_result(choice, named);
  if (chosen != 0)
    return chosen;
  if (board.verbosity() > 1)
    say_line(board, "orvane_handle_open");
  // The survey kept only copies, so the board is looked up again by its numbers. One unplugged in
  // between is not found and gives -1.
  if (find_at(board, named[0].bus, named[0].address) != 0) {
    complain(board, "No Orvane found on Bus\n");
    return -1;
  }
  return claim_opened(board);
}

// A text from the bus or the caller, as printable ASCII.
std::string printable(const char *text) {
  std::string shown;
  for (; *text != '\0'; ++text)
    shown += *text >= 0x20 && *text < 0x7F ? *text : '?';
  return shown;
}

std::string described(const OrvaneBoard &board) {
  char text[64];
  // Gives for example "bus 001 device 005 port 1-4.2", with numbers padded as lsusb pads them. A
  // text too long for the buffer is cut, not overrun.
  snprintf(text, sizeof text, "bus %03d device %03d port %s", board.bus,
           board.address, board.port_path[0] != '\0' ? board.port_path : "?");
  std::string line = text;
  if (board.serial[0] != '\0')
    line += " serial " + printable(board.serial);
  return line;
}

std::string listing(const std::vector<OrvaneBoard> &boards) {
  std::string text;
  for (const OrvaneBoard &board : boards)
    text += (text.empty() ? "" : "; ") + described(board);
  return text.empty() ? "none" : text;
}

// The message of orvane_open_message, looking at the bus again; empty for a
// result orvane_handle_open does not give.
std::string open_message(int result, const char *device) {
  const std::string asked = printable(device);
  Choice choice;
  if (result == ORVANE_OPEN_BAD_DEVICE || !read_choice(device, &choice))
    return "bad device '" + asked +
           "': expected BUS:DEVICE (the numbers lsusb shows, e.g. 1:5), a "
           "port path (e.g. 1-4.2) or a serial number (printable ASCII, at "
           "most " +
           std::to_string(SERIAL_SIZE - 1) + " characters)";
  std::vector<OrvaneBoard> all;
  std::vector<OrvaneBoard> named;
  libusb_context *ctx = nullptr;
  // When libusb_init fails the survey is skipped and both vectors stay empty. The message is then
  // built from the device text alone.
  const bool listed =
      libusb_init(&ctx) == 0 && survey(ctx, choice, &all, &named);
  if (ctx != nullptr)
    libusb_exit(ctx);
  // Reads well only when a board was named; the messages below use means_any to avoid it when the
  // device text was empty.
  const std::string place =
      choice.serial[0] != '\0' ? "with serial number " + asked : "at " + asked;
  // The board that was chosen, as the bus shows it now.
  const std::string board = named.size() == 1
                                ? "the board (" + described(named[0]) + ")"
                            : means_any(choice) ? std::string("the board")
                                                : "the board " + place;
  switch (result) {
  case ORVANE_OPEN_NO_BUS:
    return "cannot list the USB devices";
  case CHOOSE_NONE:
    return "no board is attached, or none can be seen: check the cable and "
           "that the board shows up on the USB bus";
  case CHOOSE_NO_MATCH:
    return "no board " + place + "; attached: " +
           (listed ? listing(all) : "unknown (cannot list the USB devices)");
  case CHOOSE_SEVERAL:
    if (means_any(choice))
      return std::to_string(all.size()) +
             " boards are attached; choose one by BUS:DEVICE, port path or "
             "serial number: " +
             listing(all);
    return std::to_string(named.size()) + " boards have the serial number " +
           asked + "; choose one by BUS:DEVICE or port path: " + listing(named);
  case OPEN_BUSY:
    return board +
           " is in use by another program, or already open in this one; "
           "nothing was sent to it. Try again when it is free.";
  case -1:
    return board + " could not be opened; " + open_advice();
  default:
    return "";
  }
}

} // namespace

extern "C" {

// Opens the default board at an exact place. begin_open must come first: it refuses a link already
// open and creates the context that find_at searches.
int orvane_usb_open(int verbosity, int bus, int address) {
  if (begin_open(verbosity, "orvane_usb_open") != 0)
    return -1;
  OrvaneHandle &board = default_board();
  if (find_at(board, bus, address) != 0) {
    complain(board, "No Orvane found on Bus\n");
    return -1;
  }
  return claim_opened(board);
}

// Judges the form of the text only and does not touch the bus. Null counts as empty text, which is
// valid and means any board.
int orvane_check_device(const char *device) {
  Choice choice;
  return read_choice(device != nullptr ? device : "", &choice)
             ? 0
             : ORVANE_OPEN_BAD_DEVICE;
}

// The result is not a plain yes or no: unreadable text gives ORVANE_OPEN_BAD_DEVICE, while 1 and 0
// tell whether the board is one the text names. A null board gives 0.
int orvane_device_names(const char *device, const OrvaneBoard *board) {
  Choice choice;
  if (!read_choice(device != nullptr ? device : "", &choice))
    return ORVANE_OPEN_BAD_DEVICE;
  return board != nullptr && chosen_by(*board, choice) ? 1 : 0;
}

int orvane_choose_device(const char *device, OrvaneBoard *board) {
  Choice choice;
  if (!read_choice(device != nullptr ? device : "", &choice))
    return ORVANE_OPEN_BAD_DEVICE;
  // A context of its own: the default board's may be in use on another
  // thread.
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0)
    return ORVANE_OPEN_NO_BUS;
  std::vector<OrvaneBoard> all;
  std::vector<OrvaneBoard> named;
  const bool listed = survey(ctx, choice, &all, &named);
  // The context can end before the choice is judged, because the vectors hold copies and no libusb
  // devices. *board is written only when the result is 0.
  libusb_exit(ctx);
  if (!listed)
    return ORVANE_OPEN_NO_BUS;
  const int chosen = choice_result(choice, named);
  if (chosen == 0 && board != nullptr)
    *board = named[0];
  return chosen;
}

// On success the caller owns the handle. On failure *handle is null, unless handle itself was
// null, and nothing is left open.
int orvane_handle_open_output(const char *device, int verbosity,
                              OrvaneOutput output, void *user,
                              OrvaneHandle **handle) {
  if (handle == nullptr)
    return -1;
  *handle = nullptr;
  Choice choice;
  if (!read_choice(device != nullptr ? device : "", &choice))
    return ORVANE_OPEN_BAD_DEVICE;
  OrvaneHandle *board = new (std::nothrow) OrvaneHandle();
  if (board == nullptr)
    return -1;
  board->set_verbosity(verbosity);
  // Set before the open starts, so that the messages of a failed open go to the caller's output
  // too.
  orvane_handle_set_output(board, output, user);
  const int result = open_chosen(*board, choice);
  if (result != 0) {
    // Copes with an open that stopped at any step, as it skips a null handle and a null context.
    // It must precede the delete, which is not shown to release either.
    ops::usb_close(*board);
    delete board;
    return result;
  }
  *handle = board;
  return 0;
}

int orvane_handle_open(const char *device, int verbosity,
                       OrvaneHandle **handle) {
  return orvane_handle_open_output(device, verbosity, nullptr, nullptr, handle);
}

// Returns the full length without the terminator, as snprintf does, so a null text can be used to
// learn the size. A message of 10 characters with size 5 writes 4 and a terminator and still
// returns 10.
int orvane_open_message(int result, const char *device, char *text, int size) {
  if (result == 0)
    return -1;
  const std::string message =
      open_message(result, device != nullptr ? device : "");
  if (message.empty())
    return -1;
  if (text != nullptr && size > 0)
    snprintf(text, static_cast<size_t>(size), "%s", message.c_str());
  return static_cast<int>(message.size());
}

int orvane_usb_list(OrvaneBoard *boards, int max) {
  if (!quiet_context())
    return -1;
  // A null array or a negative max becomes 0, which makes the call a plain count.
  return list_boards(boards, boards == nullptr || max < 0 ? 0 : max);
}

int orvane_usb_list_sorted(OrvaneBoard *boards, int max) {
  int count = orvane_usb_list(boards, max);
  // When more boards are attached than fit, the array holds only the first max in libusb's order
  // and is left unsorted; sorting count entries would run past its end.
  if (count > 0 && count <= max)
    std::sort(boards, boards + count, comes_before);
  return count;
}

// Works on a copy, so *match is untouched when the text is bad. Null or empty text gives an
// all-zero match, which fits any board.
int orvane_parse_device(const char *text, OrvaneBoardMatch *match) {
  OrvaneBoardMatch parsed;
  memset(&parsed, 0, sizeof parsed);
  if (text != nullptr && text[0] != '\0' && !bus_and_device(text, &parsed)) {
    memset(&parsed, 0, sizeof parsed);
    if (!port_path(text, &parsed))
      return -1;
  }
  *match = parsed;
  return 0;
}

int orvane_choose_board(const OrvaneBoardMatch *match, OrvaneBoard *board) {
  if (!quiet_context())
    return -1;
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(default_board().link.ctx, &devices);
  if (count < 0) {
    print_usb_error("orvane_choose_board", static_cast<int>(count));
    return -1;
  }
  bool any =
      match == nullptr || (match->bus <= 0 && match->port_path[0] == '\0');
  int matching = 0;
  OrvaneBoard chosen;
  for (ssize_t i = 0; i < count; ++i) {
    if (!is_orvane(devices[i]))
      continue;
    OrvaneBoard candidate;
    describe(devices[i], &candidate);
    if (!orvane_board_matches(&candidate, match))
      continue;
    // Keeps the lowest place seen so far, which spares a list and a sort. The test for the first
    // match must come first, as chosen holds nothing until then.
    if (matching == 0 || comes_before(candidate, chosen))
      chosen = candidate;
    ++matching;
  }
  libusb_free_device_list(devices, 1);
  if (matching == 0)
    return any ? CHOOSE_NONE : CHOOSE_NO_MATCH;
  // Several matches are refused only when no place was given; otherwise the lowest one is taken.
  if (matching > 1 && any)
    return CHOOSE_SEVERAL;
  if (board != nullptr)
    *board = chosen;
  return 0;
}

int orvane_board_matches(const OrvaneBoard *board,
                         const OrvaneBoardMatch *match) {
  if (match == nullptr)
    return 1;
  // A bus number takes precedence: once it is set, the port path is not looked at.
  if (match->bus > 0)
    return board->bus == match->bus && board->address == match->address;
  if (match->port_path[0] != '\0')
    return strncmp(board->port_path, match->port_path, PORT_PATH_SIZE) == 0;
  return 1;
}

// A negative timeout waits without end, and 0 looks just once. The look comes before the tests for
// stop and time-out, so a board already attached gives 0 even then. *board is written only on that
// result.
int orvane_usb_wait(const OrvaneBoardMatch *match, int timeout_ms,
                    const volatile sig_atomic_t *stop, OrvaneBoard *board) {
  if (!quiet_context())
    return -1;
  libusb_context *ctx = default_board().link.ctx;
  OrvaneBoard found;
  const uint64_t start = clock_ms();
  // Registered before the first look, so that a board arriving between
  // the look and the wait still ends the wait.
  int arrived = 0;
  libusb_hotplug_callback_handle callback = 0;
  bool hotplug = false;
  // Without hotplug support, or when the registration fails, the loop falls back to looking at the
  // bus after each slice.
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
    hotplug =
        libusb_hotplug_register_callback(
            ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
            static_cast<libusb_hotplug_flag>(0), ORVANE_VID, ORVANE_PID,
            LIBUSB_HOTPLUG_MATCH_ANY, on_arrival, &arrived, &callback) == 0;
  int result = 0;
  bool look = true;
  for (;;) {
    if (look) {
      arrived = 0;
      int matched = find_match(match, &found);
      if (matched != 0) {
        result = matched < 0 ? -1 : 0;
        break;
      }
      look = false;
    }
    if ((stop != nullptr && *stop != 0) || stop_requested()) {
      result = WAIT_STOPPED;
      break;
    }
    const uint64_t waited = clock_ms() - start;
    if (timeout_ms >= 0 && waited >= static_cast<uint64_t>(timeout_ms)) {
      result = WAIT_EXPIRED;
      break;
    }
    int slice = kWaitSliceMs;
    // The last slice is cut to the time left: 2500 ms are waited as about 1000, 1000 and 500.
    if (timeout_ms >= 0 && static_cast<uint64_t>(timeout_ms) - waited <
                               static_cast<uint64_t>(slice))
      slice = static_cast<int>(static_cast<uint64_t>(timeout_ms) - waited);
    if (!hotplug) {
      sleep_ms(static_cast<unsigned int>(slice));
      // Also set after the last slice, so that the bus is looked at once more before the wait
      // expires.
      look = true;
      continue;
    }
    // Returns early on an arrival and when a signal comes in.
    timeval limit = {slice / 1000, (slice % 1000) * 1000};
    // Passing arrived as the completion flag makes libusb return as soon as on_arrival has set it.
    // The result is not needed: after an error or a quiet slice the loop just tests stop and time
    // again.
    libusb_handle_events_timeout_completed(ctx, &limit, &arrived);
    // An arrival only prompts a new look. If the new board is not the one wanted, the wait goes on
    // with the time that is left.
    look = arrived != 0;
  }
  // The callback holds a pointer to arrived, a local variable, so it must be gone before this
  // returns.
  if (hotplug)
    libusb_hotplug_deregister_callback(ctx, callback);
  if (result == 0 && board != nullptr)
    *board = found;
  return result;
}

} // extern "C"

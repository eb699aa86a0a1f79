// The boards of the in-process stand-in: installed from ORVANE_EMU on first
// use (or by fake_reset), each with its link model on the virtual clock;
// plugged in when their time comes, pulled out by their model and plugged
// in again as new devices; their flash dumped when the process ends. The
// libusb calls that reach them are fake_libusb.cpp's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "capture_timing.h"
#include "inproc_bus.h"
#include "replay.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif

namespace emu {
namespace inproc {

namespace {

// A board's position here is the number its devices carry in their board field, so slot_of can
// index straight into it; entries must not be reordered.
std::vector<Slot> installed_slots;
// Every device a board was ever plugged in as, for the references a
// program may still hold.
std::vector<std::unique_ptr<libusb_device>> devices;
// Board -1 makes slot_of return null for the hub, and address 1 is where install restarts
// last_address.
libusb_device hub_device = {-1, 1, 0};
// Holds plain pointers into what devices owns, so install clears both together.
std::vector<libusb_device *> arrivals;
int last_address = 0;
FakeUsb counts;
bool exit_hook = false;
bool installed = false;
// Prints each board's link account when the process ends (--stats in
// ORVANE_EMU).
bool print_stats = false;

void dump_at_exit() {
  Hold hold(bus_lock());
  for (std::size_t i = 0; i < installed_slots.size(); ++i) {
    const Board &board = *installed_slots[i].board;
    std::string error;
    if (!board.dump(&error))
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
    if (board.config().replay != nullptr) {
      const std::string report = board.config().replay->report();
      if (!report.empty())
        std::fprintf(stderr, "emulator: %s\n", report.c_str());
    }
    if (print_stats)
      std::fprintf(
          stderr, "emulator: board %zu: %s\n", i + 1,
          link_account_text(installed_slots[i].link->account()).c_str());
  }
}

// With the variable unset there is one default board. A wrong option ends the process with status
// 2, before ensure_boards has registered dump_at_exit.
std::vector<Config> configs_from_environment() {
  const char *text = std::getenv("ORVANE_EMU");
  if (text == nullptr)
    return {Config()};
  // --stats is the stand-in's own, as it is orvane-emu's.
  std::string options;
  std::istringstream words(text);
  // Takes --stats out wherever it stands, since the rest goes to the board option parser: "a
  // --stats b" leaves "a b ".
  for (std::string word; words >> word;) {
    if (word == "--stats")
      print_stats = true;
    else
      options += word + " ";
  }
  std::vector<Config> configs;
  std::string error;
  if (!parse_board_text(options.c_str(), &configs, &error)) {
    std::fprintf(stderr, "ORVANE_EMU: %s\n%s", error.c_str(),
                 board_options_help());
    std::exit(2);
  }
#ifndef _WIN32
  // libusb on Linux opens whatever driver is bound.
  for (const Config &config : configs)
    if (!config.usable_driver) {
      std::fprintf(stderr, "ORVANE_EMU: --no-winusb is a Windows board's\n");
      std::exit(2);
    }
#endif
  return configs;
}

// Each device is allocated on its own, so its pointer stays valid while the vector grows and until
// the next install. Taking the maximum keeps last_address from falling when a lower number is
// given out.
libusb_device *new_device(int board, int address, uint32_t plug) {
  devices.push_back(
      std::make_unique<libusb_device>(libusb_device{board, address, plug}));
  last_address = std::max(last_address, address);
  return devices.back().get();
}

void install(std::vector<Config> configs) {
  installed_slots.clear();
  devices.clear();
  arrivals.clear();
  last_address = hub_device.address;
  for (Config &config : configs) {
    std::string error;
    // Both loads work on the config before it is moved into the board; after that move it must not
    // be read here.
    if (!load_replay(config, ORVANE_VID, ORVANE_PID, &error) ||
        !load_timing(config, ORVANE_VID, ORVANE_PID, &error)) {
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
      std::exit(2);
    }
    const int index = static_cast<int>(installed_slots.size());
    Slot slot;
    slot.board = std::make_unique<Board>(std::move(config));
    // The board lives on the heap, so the object handed to the link keeps its address when the
    // slot is moved into the vector.
    slot.link = std::make_unique<LinkModel>(*slot.board, false);
    slot.device = new_device(index, first_device_number(index + 1), 0);
    installed_slots.push_back(std::move(slot));
  }
  installed = true;
}

// Takes no lock itself; callers hold bus_lock. Boards already put in place by fake_reset make it
// return early, so the environment is then not read and the exit hook not registered here.
void ensure_boards() {
  if (installed)
    return;
  install(configs_from_environment());
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(dump_at_exit);
  }
}

uint64_t appear_us(const Slot &slot) {
  // Widened before multiplying, so the product is computed in 64 bits: 1500 ms gives 1500000 us.
  return uint64_t(slot.board->config().appear_ms) * 1000;
}

} // namespace

std::recursive_mutex &bus_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::vector<Slot> &slots() {
  ensure_boards();
  return installed_slots;
}

FakeUsb &usb() { return counts; }

Slot *slot_of(const libusb_device *device) {
  ensure_boards();
  if (device == nullptr || device->board < 0 ||
      device->board >= static_cast<int>(installed_slots.size()))
    return nullptr;
  return &installed_slots[static_cast<std::size_t>(device->board)];
}

Slot &slot_of(const libusb_device_handle *handle) {
  Slot *slot = handle != nullptr ? slot_of(handle->device) : nullptr;
  // A reference cannot say "none", so a null handle or one without a board falls back to the first
  // board.
  return slot != nullptr ? *slot : installed_slots.front();
}

// A device made with plug 0 turns stale once its link reports plug 1. The hub has no slot and so
// is never stale.
bool stale(const libusb_device *device) {
  const Slot *slot = slot_of(device);
  return slot != nullptr && device->plug != slot->link->plug();
}

bool attached(const Slot &slot) {
  return virtual_us() >= appear_us(slot) && !slot.board->unplugged();
}

void replug_due() {
  ensure_boards();
  const uint64_t now = virtual_us();
  for (std::size_t i = 0; i < installed_slots.size(); ++i) {
    Slot &slot = installed_slots[i];
    if (slot.link->replug_at_us() > now)
      continue;
    // Must come before new_device, which stamps the device with the link's plug number; with the
    // old number the new device would not match its link.
    slot.link->replug();
    // Addresses of the other boards' latest devices only; this board's old address is not counted
    // as taken.
    std::vector<int> in_use;
    for (const Slot &other : installed_slots)
      if (&other != &slot)
        in_use.push_back(other.device->address);
    slot.device =
        new_device(static_cast<int>(i),
                   next_device_number(last_address, in_use), slot.link->plug());
    arrivals.push_back(slot.device);
  }
}

std::vector<libusb_device *> take_arrivals() {
  std::vector<libusb_device *> taken;
  // Swapping empties the queue, so an arrival is handed out once, and one queued later does not
  // disturb the list the caller is walking.
  taken.swap(arrivals);
  return taken;
}

// Only times strictly later than now_us count: at 0, boards appearing at 200 ms and 500 ms give
// 200000.
uint64_t next_arrival(uint64_t now_us) {
  ensure_boards();
  uint64_t next = kNever;
  for (const Slot &slot : installed_slots) {
    if (appear_us(slot) > now_us)
      next = std::min(next, appear_us(slot));
    const uint64_t again = slot.link->replug_at_us();
    if (again != kNever && again > now_us)
      next = std::min(next, again);
  }
  return next;
}

// The range excludes from_us and includes to_us, so back-to-back calls queue a board once: one
// appearing at 1000 us belongs to (0, 1000], not (1000, 2000]. Returning boards are left to
// replug_due, which goes by the virtual clock and not by to_us.
void arrive(uint64_t from_us, uint64_t to_us) {
  for (const Slot &slot : installed_slots)
    if (appear_us(slot) > from_us && appear_us(slot) <= to_us &&
        slot.link->plug() == 0)
      arrivals.push_back(slot.device);
  replug_due();
}

libusb_device &hub() { return hub_device; }

} // namespace inproc

bool parse_board_text(const char *text, std::vector<Config> *configs,
                      std::string *error) {
  std::vector<std::string> args;
  std::istringstream words(text);
  for (std::string word; words >> word;)
    args.push_back(word);
  std::vector<std::map<std::string, int>> seen;
  return parse_boards(args, configs, &seen, error);
}

Board &fake_board() {
  inproc::Hold hold(inproc::bus_lock());
  return *inproc::slots().front().board;
}

// The pointers stay owned by the slots and die with them at the next fake_reset.
std::vector<Board *> fake_boards() {
  inproc::Hold hold(inproc::bus_lock());
  std::vector<Board *> all;
  for (const inproc::Slot &slot : inproc::slots())
    all.push_back(slot.board.get());
  return all;
}

const LinkAccount &fake_link_account(std::size_t index) {
  inproc::Hold hold(inproc::bus_lock());
  // An index past the last board throws std::out_of_range.
  return inproc::slots().at(index).link->account();
}

void fake_reset(Config config) {
  std::vector<Config> configs;
  configs.push_back(std::move(config));
  fake_reset(std::move(configs));
}

void fake_reset(std::vector<Config> configs) {
  inproc::Hold hold(inproc::bus_lock());
  // Transfers an earlier run left allocated stay counted; none stays in
  // flight on boards that are no more.
  const int allocated = inproc::forget_program_state();
  // Runs after the transfers are forgotten, while the old boards still exist. The counts are then
  // cleared, and only the allocated transfers are put back: with 3 still allocated, transfers is 3
  // and the other fields have their defaults.
  inproc::install(std::move(configs));
  inproc::counts = FakeUsb();
  inproc::counts.transfers = allocated;
}

// Refers to the live record, which fake_reset overwrites in place, so a reference kept across a
// reset shows the new counts.
FakeUsb &fake_usb() { return inproc::counts; }

} // namespace emu

// The in-process bus behind the libusb stand-in, shared by its two halves:
// inproc_boards.cpp installs the boards (each with its link model) and
// plugs them in and out on the virtual clock; fake_libusb.cpp translates
// the libusb calls into them. Not for the tests: they use fake_usb.h.
#ifndef ORVANE_EMU_INPROC_BUS_H
#define ORVANE_EMU_INPROC_BUS_H

#include <libusb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "fake_usb.h"
#include "link_model.h"

// A device on the bus, as libusb_device points to it: a board's plug-in,
// or the hub of another maker that shares the bus (board -1). A board that
// comes back is a new device; the old one stays, gone, for the references
// a program still holds.
struct libusb_device {
  int board;
  int address;
  uint32_t plug;
};
struct libusb_device_handle {
  libusb_device *device;
};

namespace emu {
namespace inproc {

constexpr int kBus = 1;

struct Slot {
  std::unique_ptr<Board> board;
  std::unique_ptr<LinkModel> link;
  libusb_device *device = nullptr; // its latest plug-in
};

// Every libusb entry point and every call of fake_usb.h holds it: the
// stand-in is one bus, and a program may call it from several threads.
// Recursive, as callbacks run inside the calls that deliver them.
std::recursive_mutex &bus_lock();
using Hold = std::lock_guard<std::recursive_mutex>;

// Installs the boards from ORVANE_EMU on first use.
std::vector<Slot> &slots();
FakeUsb &usb();

// The board and link behind a device or handle; null for the hub.
Slot *slot_of(const libusb_device *device);
// Handles exist only for boards.
Slot &slot_of(const libusb_device_handle *handle);
// The device or handle is a plug-in of its board that was pulled out.
bool stale(const libusb_device *device);
// Plugged in by now and not pulled out.
bool attached(const Slot &slot);

// Forgets every transfer in flight and every hot-plug callback (the boards
// are replaced); returns how many transfers the program has allocated.
int forget_program_state();

// Plugs in again, up to the virtual clock's now, the boards whose time to
// come back has come; each one's new device is queued for the hot-plug
// callbacks (take_arrivals).
void replug_due();
std::vector<libusb_device *> take_arrivals();
// The next moment after now_us at which a board is plugged in (for the
// first time or again), or kNever.
uint64_t next_arrival(uint64_t now_us);
// Plugs in the boards whose time falls after from_us and by to_us, queueing
// them as arrivals.
void arrive(uint64_t from_us, uint64_t to_us);
// The hub of another maker that shares the bus.
libusb_device &hub();

} // namespace inproc
} // namespace emu

#endif

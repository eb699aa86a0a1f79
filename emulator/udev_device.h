// The board as udev shows it under umockdev: its device record in the
// testbed (properties, sysfs attributes, descriptors) and the events that
// announce its arrival and removal to the program's udev monitors.
#ifndef ORVANE_EMU_UDEV_DEVICE_H
#define ORVANE_EMU_UDEV_DEVICE_H

#include <umockdev.h>

#include <cstdint>
#include <string>

#include "board.h"

namespace emu {

// The node of device number `devnum` (1-127) on bus 1 (e.g.
// /dev/bus/usb/001/002), and the sysfs path of the device in port `port`
// (1-127), which stays when the board comes back with another number.
std::string usb_device_node(int devnum);
std::string usb_device_syspath(int port);

// Adds the device record of the board in `port` with device number
// `devnum`; false with a message when umockdev refuses it.
bool add_device_record(UMockdevTestbed *testbed, const Config &config,
                       uint16_t vid, uint16_t pid, int port, int devnum,
                       std::string *error);

// Sends the event of `action` ("add", "remove") for the board in `port`
// with device number `devnum` to every udev monitor of the testbed, with
// the properties of its record.
void announce_device(UMockdevTestbed *testbed, const char *action,
                     const Config &config, uint16_t vid, uint16_t pid, int port,
                     int devnum);

} // namespace emu

#endif

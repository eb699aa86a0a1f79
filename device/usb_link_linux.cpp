#include <sys/utsname.h>

#include <libusb.h>

#include "host.h"

// A request that moved fewer bytes than the report holds did not reach the
// board whole.
int failed_transfer_result() { return LIBUSB_ERROR_IO; }

bool request_transfer_ok(int result, int transferred, int length) {
  return result == 0 && transferred == length;
}

const char *open_advice() {
  return "this user may lack the right to open it: the udev rule that comes "
         "with the orvane package gives it, once the board is plugged in "
         "again";
}

void host_system(std::string *system, std::string *machine) {
  utsname names;
  if (uname(&names) != 0) {
    *system = "Linux";
    machine->clear();
    return;
  }
  *system = std::string(names.sysname) + " " + names.release;
  *machine = names.machine;
}

// Prints what a host learns of the board's interface 0 through the system's
// libusb: its class, the kernel driver bound to it, and for an HID
// interface its HID descriptor and the report descriptor that the board
// sends on request. Run under orvane-emu by descriptors_e2e_test.
//   interface-class C
//   kernel-driver 0|1
//   hid-descriptor HEX
//   report-descriptor HEX
#include <libusb.h>

#include <cstdio>

namespace {

void print_hex(const char *label, const unsigned char *bytes, int length) {
  std::printf("%s ", label);
  for (int i = 0; i < length; ++i)
    std::printf("%02x", bytes[i]);
  std::printf("\n");
}

int probe(libusb_device_handle *handle) {
  libusb_config_descriptor *config = nullptr;
  if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) !=
      0)
    return 1;
  const libusb_interface_descriptor &interface =
      config->interface[0].altsetting[0];
  std::printf("interface-class %d\n", interface.bInterfaceClass);
  const bool hid = interface.bInterfaceClass == LIBUSB_CLASS_HID;
  if (hid)
    print_hex("hid-descriptor", interface.extra, interface.extra_length);
  libusb_free_config_descriptor(config);

  int bound = libusb_kernel_driver_active(handle, 0);
  std::printf("kernel-driver %d\n", bound);
  if (bound == 1 && libusb_detach_kernel_driver(handle, 0) != 0)
    return 1;
  if (libusb_claim_interface(handle, 0) != 0)
    return 1;
  if (hid) {
    unsigned char report[512];
    int length = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_RECIPIENT_INTERFACE,
        LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_REPORT << 8, 0, report,
        sizeof report, 1000);
    if (length < 0)
      return 1;
    print_hex("report-descriptor", report, length);
  }
  libusb_release_interface(handle, 0);
  return 0;
}

} // namespace

int main() {
  libusb_context *context = nullptr;
  if (libusb_init(&context) != 0)
    return 1;
  libusb_device_handle *handle =
      libusb_open_device_with_vid_pid(context, ORVANE_VID, ORVANE_PID);
  int status = handle != nullptr ? probe(handle) : 1;
  if (handle != nullptr)
    libusb_close(handle);
  libusb_exit(context);
  return status;
}

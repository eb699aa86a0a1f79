#include <libusb.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "fake_usb.h"

struct libusb_context {
  int unused;
};
struct libusb_device {
  int unused;
};
struct libusb_device_handle {
  libusb_device *device;
};

namespace emu {

namespace {

std::unique_ptr<Board> board;
FakeUsb usb;
libusb_device the_device;
bool exit_hook = false;

void dump_at_exit() {
  std::string error;
  if (board && !board->dump(&error))
    std::fprintf(stderr, "emulator: %s\n", error.c_str());
}

Config config_from_environment() {
  Config config;
  const char *text = std::getenv("ORVANE_EMU");
  if (text == nullptr)
    return config;
  std::vector<std::string> args;
  std::istringstream words(text);
  for (std::string word; words >> word;)
    args.push_back(word);
  for (std::size_t i = 0; i < args.size();) {
    std::size_t used = 0;
    std::string error;
    if (!parse_board_option(config, args, i, &used, &error)) {
      std::fprintf(stderr, "ORVANE_EMU: %s\n%s", error.c_str(),
                   board_options_help());
      std::exit(2);
    }
    i += used;
  }
  return config;
}

void note(const char *call) { usb.calls.push_back(call); }

} // namespace

Board &fake_board() {
  if (!board) {
    board = std::make_unique<Board>(config_from_environment());
    if (!exit_hook) {
      exit_hook = true;
      std::atexit(dump_at_exit);
    }
  }
  return *board;
}

void fake_reset(Config config) {
  board = std::make_unique<Board>(std::move(config));
  usb = FakeUsb();
}

FakeUsb &fake_usb() { return usb; }

} // namespace emu

using emu::fake_board;
using emu::LinkFault;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  emu::note("libusb_init");
  if (fake_board().link_step(LinkFault::Init) != emu::kOk)
    return LIBUSB_ERROR_OTHER;
  *ctx = new libusb_context();
  ++emu::usb.live_contexts;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  emu::note("libusb_exit");
  if (ctx != nullptr) {
    delete ctx;
    --emu::usb.live_contexts;
  }
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int level) {
  emu::note("libusb_set_debug");
  emu::usb.log_level = level;
}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option,
                                  ...) {
  emu::note("libusb_set_option");
  if (option == LIBUSB_OPTION_LOG_LEVEL) {
    va_list args;
// The signature is libusb's; its enum parameter is passed as an int.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(args, option);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
    emu::usb.log_level = va_arg(args, int);
    va_end(args);
  }
  return 0;
}

libusb_device_handle *LIBUSB_CALL
libusb_open_device_with_vid_pid(libusb_context *, uint16_t, uint16_t) {
  emu::note("libusb_open_device_with_vid_pid");
  if (fake_board().link_step(LinkFault::Open) != emu::kOk)
    return nullptr;
  ++emu::usb.open_handles;
  return new libusb_device_handle{&emu::the_device};
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  emu::note("libusb_get_device");
  if (fake_board().link_step(LinkFault::GetDevice) != emu::kOk)
    return nullptr;
  return handle->device;
}

int LIBUSB_CALL libusb_get_device_descriptor(
    libusb_device *, struct libusb_device_descriptor *descriptor) {
  emu::note("libusb_get_device_descriptor");
  int code = fake_board().link_step(LinkFault::Descriptor);
  if (code != emu::kOk)
    return code;
  *descriptor = libusb_device_descriptor();
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) {
  emu::note("libusb_kernel_driver_active");
  return fake_board().driver_bound() ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) {
  emu::note("libusb_detach_kernel_driver");
  if (!fake_board().driver_bound())
    return LIBUSB_ERROR_NOT_FOUND;
  fake_board().detach_driver();
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int interface) {
  emu::note("libusb_claim_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  return fake_board().claim();
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *,
                                         int interface) {
  emu::note("libusb_release_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  return fake_board().release();
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *, int *config) {
  emu::note("libusb_get_configuration");
  if (fake_board().gone())
    return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  emu::note("libusb_close");
  if (handle != nullptr) {
    delete handle;
    --emu::usb.open_handles;
  }
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle,
                                          unsigned char endpoint,
                                          unsigned char *data, int length,
                                          int *transferred,
                                          unsigned int timeout) {
  emu::note("libusb_interrupt_transfer");
  if (transferred != nullptr)
    *transferred = 0;
  if (handle == nullptr || data == nullptr || length < 0)
    return LIBUSB_ERROR_INVALID_PARAM;
  emu::Transfer result;
  if (endpoint == 0x02)
    result = fake_board().request(data, length);
  else if (endpoint == 0x81)
    result = fake_board().reply(data, length);
  else
    return LIBUSB_ERROR_NOT_FOUND;
  if (transferred != nullptr)
    *transferred = result.transferred;
  if (result.status == LIBUSB_ERROR_TIMEOUT)
    emu::advance_virtual_ms(timeout);
  return result.status;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) {
  emu::note("libusb_get_bus_number");
  return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *) {
  emu::note("libusb_get_device_address");
  return 2;
}

} // extern "C"

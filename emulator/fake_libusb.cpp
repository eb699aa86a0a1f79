#include <libusb.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "fake_usb.h"
#include "replay.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif

struct libusb_context {
  int unused;
};
// index -1 is the hub of another maker that shares the bus.
struct libusb_device {
  int index;
};
struct libusb_device_handle {
  libusb_device *device;
};

namespace emu {

namespace {

const int kBus = 1;

// The board's result codes are libusb's.
static_assert(int(kOk) == LIBUSB_SUCCESS && int(kErrorIo) == LIBUSB_ERROR_IO &&
                  int(kErrorAccess) == LIBUSB_ERROR_ACCESS &&
                  int(kErrorNoDevice) == LIBUSB_ERROR_NO_DEVICE &&
                  int(kErrorNotFound) == LIBUSB_ERROR_NOT_FOUND &&
                  int(kErrorBusy) == LIBUSB_ERROR_BUSY &&
                  int(kErrorTimeout) == LIBUSB_ERROR_TIMEOUT &&
                  int(kErrorOverflow) == LIBUSB_ERROR_OVERFLOW &&
                  int(kErrorPipe) == LIBUSB_ERROR_PIPE &&
                  int(kErrorNoMem) == LIBUSB_ERROR_NO_MEM &&
                  int(kErrorOther) == LIBUSB_ERROR_OTHER,
              "emu::UsbCode differs from libusb's codes");

std::vector<std::unique_ptr<Board>> boards;
std::vector<std::unique_ptr<libusb_device>> devices;
libusb_device hub_device = {-1};
FakeUsb usb;
bool exit_hook = false;
bool installed = false;

struct Callback {
  libusb_hotplug_callback_fn function;
  void *user_data;
  int handle;
};
std::vector<Callback> callbacks;
int next_callback = 1;

void dump_at_exit() {
  for (const auto &board : boards) {
    std::string error;
    if (!board->dump(&error))
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
    if (board->config().replay != nullptr) {
      const std::string report = board->config().replay->report();
      if (!report.empty())
        std::fprintf(stderr, "emulator: %s\n", report.c_str());
    }
  }
}

std::vector<Config> configs_from_environment() {
  const char *text = std::getenv("ORVANE_EMU");
  if (text == nullptr)
    return {Config()};
  std::vector<Config> configs;
  std::string error;
  if (!parse_board_text(text, &configs, &error)) {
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

void install(std::vector<Config> configs) {
  boards.clear();
  devices.clear();
  for (Config &config : configs) {
    std::string error;
    if (!load_replay(config, ORVANE_VID, ORVANE_PID, &error)) {
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
      std::exit(2);
    }
    devices.push_back(
        std::make_unique<libusb_device>(libusb_device{int(boards.size())}));
    boards.push_back(std::make_unique<Board>(std::move(config)));
  }
  callbacks.clear();
  installed = true;
}

void ensure_boards() {
  if (installed)
    return;
  install(configs_from_environment());
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(dump_at_exit);
  }
}

void note(const char *call) { usb.calls.push_back(call); }

Board *board_of(const libusb_device *device) {
  ensure_boards();
  if (device == nullptr || device->index < 0 ||
      device->index >= static_cast<int>(boards.size()))
    return nullptr;
  return boards[static_cast<std::size_t>(device->index)].get();
}

// Handles exist only for boards.
Board &board_of(const libusb_device_handle *handle) {
  ensure_boards();
  Board *board = handle != nullptr ? board_of(handle->device) : nullptr;
  return board != nullptr ? *board : *boards.front();
}

// Plugged in by now and not pulled out.
bool attached(std::size_t index) {
  const Board &board = *boards[index];
  return virtual_ms() >= board.config().appear_ms && !board.unplugged();
}

} // namespace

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
  ensure_boards();
  return *boards.front();
}

std::vector<Board *> fake_boards() {
  ensure_boards();
  std::vector<Board *> all;
  for (const auto &board : boards)
    all.push_back(board.get());
  return all;
}

void fake_reset(Config config) {
  std::vector<Config> configs;
  configs.push_back(std::move(config));
  fake_reset(std::move(configs));
}

void fake_reset(std::vector<Config> configs) {
  install(std::move(configs));
  usb = FakeUsb();
}

FakeUsb &fake_usb() { return usb; }

} // namespace emu

using emu::fake_board;
using emu::LinkFault;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  emu::note("libusb_init");
  emu::ensure_boards();
  if (!emu::boards.empty() &&
      emu::boards.front()->link_step(LinkFault::Init) != emu::kOk)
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

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_HOTPLUG ? (emu::usb.hotplug ? 1 : 0) : 0;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *,
                                           libusb_device ***list) {
  emu::note("libusb_get_device_list");
  emu::ensure_boards();
  std::vector<libusb_device *> present = {&emu::hub_device};
  for (std::size_t i = 0; i < emu::boards.size(); ++i)
    if (emu::attached(i))
      present.push_back(emu::devices[i].get());
  *list = new libusb_device *[present.size() + 1];
  std::copy(present.begin(), present.end(), *list);
  (*list)[present.size()] = nullptr;
  ++emu::usb.device_lists;
  return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int) {
  if (list == nullptr)
    return;
  delete[] list;
  --emu::usb.device_lists;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *device) {
  ++emu::usb.device_refs;
  return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *device) {
  if (device != nullptr)
    --emu::usb.device_refs;
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version version = {0, 0, 0, 0, " (in-process stand-in)",
                                         ""};
  return &version;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) { return emu::kBus; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *device) {
  return static_cast<uint8_t>(device->index + 2);
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device,
                                        uint8_t *port_numbers,
                                        int port_numbers_len) {
  if (device->index < 0)
    return 0; // the hub sits on the root
  if (port_numbers_len < 1)
    return LIBUSB_ERROR_OVERFLOW;
  port_numbers[0] = static_cast<uint8_t>(device->index + 1);
  return 1;
}

int LIBUSB_CALL libusb_open(libusb_device *device,
                            libusb_device_handle **handle) {
  emu::note("libusb_open");
  emu::Board *board = emu::board_of(device);
  if (board == nullptr)
    return LIBUSB_ERROR_ACCESS;
  if (board->unplugged())
    return LIBUSB_ERROR_NO_DEVICE;
  if (!board->config().usable_driver)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  int code = board->link_step(LinkFault::Open);
  if (code != emu::kOk)
    return code;
  ++emu::usb.open_handles;
  *handle = new libusb_device_handle{device};
  return 0;
}

libusb_device_handle *LIBUSB_CALL
libusb_open_device_with_vid_pid(libusb_context *, uint16_t, uint16_t) {
  emu::note("libusb_open_device_with_vid_pid");
  emu::ensure_boards();
  // The first board on the bus, opened or not; no further one is tried.
  for (std::size_t i = 0; i < emu::boards.size(); ++i) {
    if (!emu::attached(i))
      continue;
    if (emu::boards[i]->link_step(LinkFault::Open) != emu::kOk ||
        !emu::boards[i]->config().usable_driver)
      return nullptr;
    ++emu::usb.open_handles;
    return new libusb_device_handle{emu::devices[i].get()};
  }
  return nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  emu::note("libusb_get_device");
  if (emu::board_of(handle).link_step(LinkFault::GetDevice) != emu::kOk)
    return nullptr;
  return handle->device;
}

int LIBUSB_CALL libusb_get_device_descriptor(
    libusb_device *device, struct libusb_device_descriptor *descriptor) {
  emu::note("libusb_get_device_descriptor");
  *descriptor = libusb_device_descriptor();
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bNumConfigurations = 1;
  emu::Board *board = emu::board_of(device);
  if (board == nullptr) {
    descriptor->bDeviceClass = LIBUSB_CLASS_HUB;
    descriptor->idVendor = 0x1d6b;
    descriptor->idProduct = 0x0002;
    return 0;
  }
  int code = board->link_step(LinkFault::Descriptor);
  if (code != emu::kOk)
    return code;
  // libusb keeps the device descriptor it read at enumeration.
  const std::vector<uint8_t> bytes = emu::descriptor_request(
      board->config(), ORVANE_VID, ORVANE_PID, LIBUSB_ENDPOINT_IN,
      LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8);
  auto word = [&](std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  descriptor->bcdUSB = word(2);
  descriptor->bDeviceClass = bytes[4];
  descriptor->bDeviceSubClass = bytes[5];
  descriptor->bDeviceProtocol = bytes[6];
  descriptor->bMaxPacketSize0 = bytes[7];
  descriptor->idVendor = word(8);
  descriptor->idProduct = word(10);
  descriptor->bcdDevice = word(12);
  descriptor->iManufacturer = bytes[14];
  descriptor->iProduct = bytes[15];
  descriptor->iSerialNumber = bytes[16];
  descriptor->bNumConfigurations = bytes[17];
  return 0;
}

// As libusb does it: the string in the first language the board lists, each
// UTF-16 unit outside ASCII as '?'.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle,
                                                   uint8_t index,
                                                   unsigned char *data,
                                                   int length) {
  emu::note("libusb_get_string_descriptor_ascii");
  const emu::Board &board = emu::board_of(handle);
  if (board.unplugged())
    return LIBUSB_ERROR_NO_DEVICE;
  // The board stalls a request for a string it does not have; string 0 is
  // the list of languages, not a text.
  const std::vector<uint8_t> text = emu::descriptor_request(
      board.config(), ORVANE_VID, ORVANE_PID, LIBUSB_ENDPOINT_IN,
      LIBUSB_REQUEST_GET_DESCRIPTOR,
      static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index));
  if (index == 0 || text.size() < 2)
    return LIBUSB_ERROR_PIPE;
  int n = 0;
  for (std::size_t at = 2; at + 1 < text.size() && n < length; at += 2)
    data[n++] = text[at + 1] == 0 && text[at] < 0x80 ? text[at] : '?';
  return n;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *handle, int) {
  emu::note("libusb_kernel_driver_active");
  return emu::board_of(handle).driver_bound() ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *handle, int) {
  emu::note("libusb_detach_kernel_driver");
  emu::Board &board = emu::board_of(handle);
  if (!board.driver_bound())
    return LIBUSB_ERROR_NOT_FOUND;
  board.detach_driver();
  return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *handle, int) {
  emu::note("libusb_attach_kernel_driver");
  return emu::board_of(handle).attach_driver();
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle,
                                       int interface) {
  emu::note("libusb_claim_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  return emu::board_of(handle).claim(handle);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle,
                                         int interface) {
  emu::note("libusb_release_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  return emu::board_of(handle).release(handle);
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle,
                                         int *config) {
  emu::note("libusb_get_configuration");
  if (emu::board_of(handle).gone())
    return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  emu::note("libusb_close");
  if (handle != nullptr) {
    // Closing gives up a claim the handle still holds.
    emu::Board &board = emu::board_of(handle);
    if (board.claimed_by(handle))
      board.release(handle);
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
  emu::Board &board = emu::board_of(handle);
  emu::Transfer result;
  if (endpoint == emu::kRequestEndpoint)
    result = board.request(data, length);
  else if (endpoint == emu::kReplyEndpoint)
    result = board.reply(data, length);
  else
    return LIBUSB_ERROR_NOT_FOUND;
  if (transferred != nullptr)
    *transferred = result.transferred;
  if (result.status == LIBUSB_ERROR_TIMEOUT)
    emu::advance_virtual_ms(timeout);
  return result.status;
}

int LIBUSB_CALL libusb_hotplug_register_callback(
    libusb_context *, int events, int flags, int vendor_id, int product_id, int,
    libusb_hotplug_callback_fn function, void *user_data,
    libusb_hotplug_callback_handle *handle) {
  emu::note("libusb_hotplug_register_callback");
  // Only what the library asks for: arrivals of the board, no enumeration.
  if (!emu::usb.hotplug || events != LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ||
      flags != 0 || vendor_id != ORVANE_VID || product_id != ORVANE_PID)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  int id = emu::next_callback++;
  emu::callbacks.push_back({function, user_data, id});
  ++emu::usb.hotplug_callbacks;
  if (handle != nullptr)
    *handle = id;
  return 0;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(
    libusb_context *, libusb_hotplug_callback_handle handle) {
  emu::note("libusb_hotplug_deregister_callback");
  for (auto it = emu::callbacks.begin(); it != emu::callbacks.end(); ++it)
    if (it->handle == handle) {
      emu::callbacks.erase(it);
      --emu::usb.hotplug_callbacks;
      return;
    }
}

// Waits on the virtual clock: up to the next board's arrival within the
// time-out, whose callbacks then run, else the whole time-out.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *,
                                                       struct timeval *tv,
                                                       int *completed) {
  emu::note("libusb_handle_events_timeout_completed");
  ++emu::usb.event_waits;
  emu::ensure_boards();
  const uint64_t now = emu::virtual_ms();
  const uint64_t limit = now + static_cast<uint64_t>(tv->tv_sec) * 1000 +
                         static_cast<uint64_t>(tv->tv_usec) / 1000;
  uint64_t next = limit;
  std::vector<std::size_t> arriving;
  for (std::size_t i = 0; i < emu::boards.size(); ++i) {
    uint64_t at = emu::boards[i]->config().appear_ms;
    if (at <= now || at > next)
      continue;
    if (at < next)
      arriving.clear();
    next = at;
    arriving.push_back(i);
  }
  emu::advance_virtual_ms(next - now);
  for (std::size_t i : arriving) {
    if (completed != nullptr && *completed != 0)
      break;
    for (const emu::Callback &callback : std::vector<emu::Callback>(
             emu::callbacks.begin(), emu::callbacks.end()))
      callback.function(nullptr, emu::devices[i].get(),
                        LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                        callback.user_data);
  }
  return 0;
}

} // extern "C"

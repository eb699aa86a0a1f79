// The libusb functions the device library calls, standing in for libusb in
// the in-process attachment: each turns its call into the boards of the
// in-process bus (inproc_boards.cpp) and their link models, and the
// models' outcomes back into libusb's results, transfer statuses and
// callbacks. Time is the virtual clock's: a wait runs it on to the next
// thing that happens, and a time-out costs its length without being
// waited for. Every entry point holds the bus's lock (inproc_bus.h).
#include <libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "inproc_bus.h"

#ifndef ORVANE_VID
#error "ORVANE_VID must be set by the build"
#endif
#ifndef ORVANE_PID
#error "ORVANE_PID must be set by the build"
#endif

struct libusb_context {
  int unused;
};

namespace emu {
namespace inproc {

namespace {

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

struct Callback {
  libusb_hotplug_callback_fn function;
  void *user_data;
  int handle;
};
std::vector<Callback> callbacks;
int next_callback = 1;

// The contexts not yet ended and the handles not yet closed, held as
// libusb holds them on its lists: one a program leaves open on purpose
// (over a transfer that never ended) stays reachable, as it does there.
// Never destroyed, so that they are still there when the process's leaks
// are looked for, after the destructors have run.
std::set<libusb_context *> &contexts = *new std::set<libusb_context *>;
std::set<libusb_device_handle *> &handles =
    *new std::set<libusb_device_handle *>;

// Asynchronous transfers. libusb's own bookkeeping lives in front of the
// public struct, which ends in a flexible array; the stand-in keeps its own
// beside it, by address: whether it is in flight, and as which of the
// link model's transfers (one for each submission, in submission order).
struct Async {
  bool in_flight = false;
  LinkModel::Id id = 0;
};
std::map<libusb_transfer *, Async> asyncs;
std::unordered_map<LinkModel::Id, libusb_transfer *> submitted;
LinkModel::Id submissions = 0;

void note(const char *call) { usb().calls.push_back(call); }

bool reply_transfer(const libusb_transfer *transfer) {
  return transfer->endpoint == kReplyEndpoint;
}

// The status a transfer completes with for the board's result: the ones a
// completed URB can carry. A code no status carries (access, busy and the
// like come from submitting, never from the bus) completes as an error,
// which libusb's blocking call gives as an I/O error.
libusb_transfer_status transfer_status(int code) {
  switch (code) {
  case kOk:
    return LIBUSB_TRANSFER_COMPLETED;
  case kErrorTimeout:
    return LIBUSB_TRANSFER_TIMED_OUT;
  case kErrorPipe:
    return LIBUSB_TRANSFER_STALL;
  case kErrorOverflow:
    return LIBUSB_TRANSFER_OVERFLOW;
  case kErrorNoDevice:
    return LIBUSB_TRANSFER_NO_DEVICE;
  default:
    return LIBUSB_TRANSFER_ERROR;
  }
}

// libusb's blocking call gives a transfer's status as these codes.
int status_code(libusb_transfer_status status) {
  switch (status) {
  case LIBUSB_TRANSFER_COMPLETED:
    return LIBUSB_SUCCESS;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return LIBUSB_ERROR_TIMEOUT;
  case LIBUSB_TRANSFER_STALL:
    return LIBUSB_ERROR_PIPE;
  case LIBUSB_TRANSFER_OVERFLOW:
    return LIBUSB_ERROR_OVERFLOW;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return LIBUSB_ERROR_NO_DEVICE;
  default:
    return LIBUSB_ERROR_IO;
  }
}

LinkModel &link_of(const libusb_device_handle *handle) {
  return *slot_of(handle).link;
}

void catch_up(uint64_t now) {
  for (Slot &slot : slots())
    slot.link->catch_up(now);
}

// The next moment after `now` at which a bus does something or a
// completion is learnt of.
uint64_t next_bus_event(uint64_t now) {
  uint64_t next = kNever;
  for (const Slot &slot : slots())
    next = std::min(next, slot.link->next_event(now));
  return next;
}

// Runs the callbacks of the transfers ended by `now`, in the order they
// ended; those ended meanwhile wait for the next call, as with libusb,
// which handles what one poll found.
int deliver(uint64_t now) {
  struct Ended {
    uint64_t at;
    LinkModel::Id id;
    LinkModel *link;
  };
  std::vector<Ended> ready;
  std::vector<LinkModel::Id> ids;
  for (Slot &slot : slots()) {
    slot.link->ended(now, nullptr, &ids);
    for (LinkModel::Id id : ids)
      if (submitted.count(id) != 0)
        ready.push_back({slot.link->ends_at(id), id, slot.link.get()});
  }
  std::sort(ready.begin(), ready.end(), [](const Ended &a, const Ended &b) {
    return a.at != b.at ? a.at < b.at : a.id < b.id;
  });
  int delivered = 0;
  for (const Ended &item : ready) {
    auto found = submitted.find(item.id);
    if (found == submitted.end())
      continue; // freed, or its handle closed, by an earlier callback
    libusb_transfer *transfer = found->second;
    submitted.erase(found);
    const LinkOutcome outcome = item.link->take(item.id, transfer->buffer);
    libusb_transfer_status status = outcome.cancelled
                                        ? LIBUSB_TRANSFER_CANCELLED
                                        : transfer_status(outcome.code);
    if (status == LIBUSB_TRANSFER_COMPLETED &&
        (transfer->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
        outcome.actual < transfer->length)
      status = LIBUSB_TRANSFER_ERROR;
    transfer->status = status;
    transfer->actual_length = outcome.actual;
    asyncs[transfer].in_flight = false;
    --usb().transfers_in_flight;
    ++usb().callbacks;
    ++delivered;
    const uint8_t flags = transfer->flags;
    if (transfer->callback != nullptr)
      transfer->callback(transfer);
    if ((flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0)
      libusb_free_transfer(transfer);
  }
  return delivered;
}

// Transfers a handle still had in flight when it was closed: libusb warns
// of them, and their handle is gone; they are dropped and counted.
void drop_transfers_of(const libusb_device_handle *handle) {
  for (auto &entry : asyncs)
    if (entry.second.in_flight && entry.first->dev_handle == handle) {
      entry.second.in_flight = false;
      submitted.erase(entry.second.id);
      --usb().transfers_in_flight;
      ++usb().closed_in_flight;
    }
  link_of(handle).drop(handle);
}

LinkModel::Submission submission_of(libusb_device_handle *handle,
                                    unsigned char endpoint,
                                    const unsigned char *data, int length,
                                    unsigned int timeout_ms) {
  LinkModel::Submission submission;
  submission.id = ++submissions;
  submission.owner = handle;
  submission.in = endpoint == kReplyEndpoint;
  submission.data = data;
  submission.length = length;
  submission.timeout_us = uint64_t(timeout_ms) * 1000;
  submission.plug = handle->device->plug;
  return submission;
}

int submit(libusb_transfer *transfer) {
  auto found = transfer != nullptr ? asyncs.find(transfer) : asyncs.end();
  if (found == asyncs.end() || transfer->dev_handle == nullptr ||
      transfer->length < 0 ||
      (transfer->length > 0 && transfer->buffer == nullptr))
    return LIBUSB_ERROR_INVALID_PARAM;
  Async &async = found->second;
  if (async.in_flight)
    return LIBUSB_ERROR_BUSY;
  if (transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  if (!reply_transfer(transfer) && transfer->endpoint != kRequestEndpoint)
    return LIBUSB_ERROR_NOT_FOUND;
  const uint64_t now = virtual_us();
  catch_up(now);
  const LinkModel::Submission submission =
      submission_of(transfer->dev_handle, transfer->endpoint, transfer->buffer,
                    transfer->length, transfer->timeout);
  const int code = link_of(transfer->dev_handle).submit(submission, now);
  if (code != kOk)
    return code;
  transfer->status = LIBUSB_TRANSFER_COMPLETED;
  transfer->actual_length = 0;
  async.in_flight = true;
  async.id = submission.id;
  submitted[submission.id] = transfer;
  ++usb().transfers_in_flight;
  return LIBUSB_SUCCESS;
}

// libusb's blocking call: a transfer submitted and waited for as libusb
// does it, but without running other transfers' callbacks, which wait for
// the program's next event call. Without the frame model the board's code
// comes back as it is; under it, as the transfer's status carries it, as
// from the real stack.
int blocking_transfer(libusb_device_handle *handle, unsigned char endpoint,
                      unsigned char *data, int length, int *transferred,
                      unsigned int timeout) {
  LinkModel &link = link_of(handle);
  const LinkModel::Submission submission =
      submission_of(handle, endpoint, data, length, timeout);
  uint64_t now = virtual_us();
  catch_up(now);
  const int code = link.submit(submission, now);
  if (code != kOk)
    return code;
  for (;;) {
    now = virtual_us();
    catch_up(now);
    if (link.ends_at(submission.id) <= now)
      break;
    const uint64_t next = next_bus_event(now);
    // No time-out and nothing coming: libusb would wait for ever.
    if (next == kNever) {
      link.time_out(submission.id, now);
      break;
    }
    advance_virtual_us(next - now);
  }
  const LinkOutcome outcome = link.take(submission.id, data);
  if (transferred != nullptr)
    *transferred = outcome.actual;
  return link.board().config().link.frames
             ? status_code(transfer_status(outcome.code))
             : outcome.code;
}

// Waits on the virtual clock up to `limit_us`, or less: until transfers
// end, whose callbacks then run, or a board is plugged in, whose hot-plug
// callbacks then run.
int handle_events_until(uint64_t limit_us, int *completed) {
  ++usb().event_waits;
  if (usb().events_error != 0)
    return usb().events_error;
  if (completed != nullptr && *completed != 0)
    return 0;
  uint64_t now = virtual_us();
  catch_up(now);
  replug_due();
  if (deliver(now) > 0)
    return 0;
  for (;;) {
    now = virtual_us();
    const uint64_t next = std::min(
        {std::max(limit_us, now), next_arrival(now), next_bus_event(now)});
    advance_virtual_us(next - now);
    catch_up(next);
    const int delivered = deliver(next);
    arrive(now, next);
    const std::vector<libusb_device *> arrived = take_arrivals();
    for (libusb_device *device : arrived) {
      if (completed != nullptr && *completed != 0)
        break;
      for (const Callback &callback : std::vector<Callback>(callbacks))
        callback.function(nullptr, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                          callback.user_data);
    }
    if (delivered > 0 || !arrived.empty() || next >= limit_us)
      return 0;
  }
}

uint64_t limit_after(const struct timeval *tv) {
  if (tv == nullptr)
    return virtual_us();
  return virtual_us() + static_cast<uint64_t>(tv->tv_sec) * 1000000 +
         static_cast<uint64_t>(tv->tv_usec);
}

} // namespace

int forget_program_state() {
  for (auto &entry : asyncs)
    entry.second = Async();
  submitted.clear();
  callbacks.clear();
  return static_cast<int>(asyncs.size());
}

} // namespace inproc
} // namespace emu

using emu::LinkFault;
using emu::inproc::bus_lock;
using emu::inproc::Hold;
using emu::inproc::note;
using emu::inproc::slot_of;
using emu::inproc::stale;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  Hold hold(bus_lock());
  note("libusb_init");
  std::vector<emu::inproc::Slot> &slots = emu::inproc::slots();
  if (!slots.empty() &&
      slots.front().board->link_step(LinkFault::Init) != emu::kOk)
    return LIBUSB_ERROR_OTHER;
  *ctx = new libusb_context();
  emu::inproc::contexts.insert(*ctx);
  ++emu::inproc::usb().live_contexts;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  Hold hold(bus_lock());
  note("libusb_exit");
  if (ctx != nullptr) {
    emu::inproc::contexts.erase(ctx);
    delete ctx;
    --emu::inproc::usb().live_contexts;
  }
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int level) {
  Hold hold(bus_lock());
  note("libusb_set_debug");
  emu::inproc::usb().log_level = level;
}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option,
                                  ...) {
  Hold hold(bus_lock());
  note("libusb_set_option");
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
    emu::inproc::usb().log_level = va_arg(args, int);
    va_end(args);
  }
  return 0;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  Hold hold(bus_lock());
  return capability == LIBUSB_CAP_HAS_HOTPLUG
             ? (emu::inproc::usb().hotplug ? 1 : 0)
             : 0;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *,
                                           libusb_device ***list) {
  Hold hold(bus_lock());
  note("libusb_get_device_list");
  emu::inproc::replug_due();
  std::vector<libusb_device *> present = {&emu::inproc::hub()};
  for (const emu::inproc::Slot &slot : emu::inproc::slots())
    if (emu::inproc::attached(slot))
      present.push_back(slot.device);
  *list = new libusb_device *[present.size() + 1];
  std::copy(present.begin(), present.end(), *list);
  (*list)[present.size()] = nullptr;
  ++emu::inproc::usb().device_lists;
  return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int) {
  Hold hold(bus_lock());
  if (list == nullptr)
    return;
  delete[] list;
  --emu::inproc::usb().device_lists;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *device) {
  Hold hold(bus_lock());
  ++emu::inproc::usb().device_refs;
  return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *device) {
  Hold hold(bus_lock());
  if (device != nullptr)
    --emu::inproc::usb().device_refs;
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
  Hold hold(bus_lock());
  static const libusb_version version = {0, 0, 0, 0, " (in-process stand-in)",
                                         ""};
  return &version;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) {
  Hold hold(bus_lock());
  return emu::inproc::kBus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *device) {
  Hold hold(bus_lock());
  return static_cast<uint8_t>(device->address);
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device,
                                        uint8_t *port_numbers,
                                        int port_numbers_len) {
  Hold hold(bus_lock());
  if (device->board < 0)
    return 0; // the hub sits on the root
  if (port_numbers_len < 1)
    return LIBUSB_ERROR_OVERFLOW;
  port_numbers[0] = static_cast<uint8_t>(device->board + 1);
  return 1;
}

int LIBUSB_CALL libusb_open(libusb_device *device,
                            libusb_device_handle **handle) {
  Hold hold(bus_lock());
  note("libusb_open");
  emu::inproc::Slot *slot = slot_of(device);
  if (slot == nullptr)
    return LIBUSB_ERROR_ACCESS;
  if (slot->board->unplugged() || stale(device))
    return LIBUSB_ERROR_NO_DEVICE;
  if (!slot->board->config().usable_driver)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  int code = slot->board->link_step(LinkFault::Open);
  if (code != emu::kOk)
    return code;
  ++emu::inproc::usb().open_handles;
  *handle = new libusb_device_handle{device};
  emu::inproc::handles.insert(*handle);
  return 0;
}

libusb_device_handle *LIBUSB_CALL
libusb_open_device_with_vid_pid(libusb_context *, uint16_t, uint16_t) {
  Hold hold(bus_lock());
  note("libusb_open_device_with_vid_pid");
  emu::inproc::replug_due();
  // The first board on the bus, opened or not; no further one is tried.
  for (emu::inproc::Slot &slot : emu::inproc::slots()) {
    if (!emu::inproc::attached(slot))
      continue;
    if (slot.board->link_step(LinkFault::Open) != emu::kOk ||
        !slot.board->config().usable_driver)
      return nullptr;
    ++emu::inproc::usb().open_handles;
    auto *handle = new libusb_device_handle{slot.device};
    emu::inproc::handles.insert(handle);
    return handle;
  }
  return nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  Hold hold(bus_lock());
  note("libusb_get_device");
  if (slot_of(handle).board->link_step(LinkFault::GetDevice) != emu::kOk)
    return nullptr;
  return handle->device;
}

int LIBUSB_CALL libusb_get_device_descriptor(
    libusb_device *device, struct libusb_device_descriptor *descriptor) {
  Hold hold(bus_lock());
  note("libusb_get_device_descriptor");
  *descriptor = libusb_device_descriptor();
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bNumConfigurations = 1;
  emu::inproc::Slot *slot = slot_of(device);
  if (slot == nullptr) {
    descriptor->bDeviceClass = LIBUSB_CLASS_HUB;
    descriptor->idVendor = 0x1d6b;
    descriptor->idProduct = 0x0002;
    return 0;
  }
  const emu::Board &board = *slot->board;
  int code = board.link_step(LinkFault::Descriptor);
  if (code != emu::kOk)
    return code;
  // libusb keeps the device descriptor it read at enumeration.
  const std::vector<uint8_t> bytes = emu::descriptor_request(
      board.config(), ORVANE_VID, ORVANE_PID, LIBUSB_ENDPOINT_IN,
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
  Hold hold(bus_lock());
  note("libusb_get_string_descriptor_ascii");
  const emu::Board &board = *slot_of(handle).board;
  if (board.unplugged() || stale(handle->device))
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
  Hold hold(bus_lock());
  note("libusb_kernel_driver_active");
  if (stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  return slot_of(handle).board->driver_bound() ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *handle, int) {
  Hold hold(bus_lock());
  note("libusb_detach_kernel_driver");
  if (stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  emu::Board &board = *slot_of(handle).board;
  if (!board.driver_bound())
    return LIBUSB_ERROR_NOT_FOUND;
  board.detach_driver();
  return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *handle, int) {
  Hold hold(bus_lock());
  note("libusb_attach_kernel_driver");
  if (stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  return slot_of(handle).board->attach_driver();
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle,
                                       int interface) {
  Hold hold(bus_lock());
  note("libusb_claim_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  if (stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  return slot_of(handle).board->claim(handle);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle,
                                         int interface) {
  Hold hold(bus_lock());
  note("libusb_release_interface");
  if (interface != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  if (stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  const int code = slot_of(handle).board->release(handle);
  if (code == LIBUSB_SUCCESS)
    emu::inproc::link_of(handle).end_claim(handle, emu::virtual_us());
  return code;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle,
                                         int *config) {
  Hold hold(bus_lock());
  note("libusb_get_configuration");
  if (slot_of(handle).board->gone() || stale(handle->device))
    return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  Hold hold(bus_lock());
  note("libusb_close");
  if (handle != nullptr) {
    // Closing gives up a claim the handle still holds.
    emu::Board &board = *slot_of(handle).board;
    if (board.claimed_by(handle))
      board.release(handle);
    emu::inproc::drop_transfers_of(handle);
    emu::inproc::handles.erase(handle);
    delete handle;
    --emu::inproc::usb().open_handles;
  }
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle,
                                          unsigned char endpoint,
                                          unsigned char *data, int length,
                                          int *transferred,
                                          unsigned int timeout) {
  Hold hold(bus_lock());
  note("libusb_interrupt_transfer");
  if (transferred != nullptr)
    *transferred = 0;
  if (handle == nullptr || data == nullptr || length < 0)
    return LIBUSB_ERROR_INVALID_PARAM;
  if (endpoint != emu::kRequestEndpoint && endpoint != emu::kReplyEndpoint)
    return LIBUSB_ERROR_NOT_FOUND;
  return emu::inproc::blocking_transfer(handle, endpoint, data, length,
                                        transferred, timeout);
}

int LIBUSB_CALL libusb_hotplug_register_callback(
    libusb_context *, int events, int flags, int vendor_id, int product_id, int,
    libusb_hotplug_callback_fn function, void *user_data,
    libusb_hotplug_callback_handle *handle) {
  Hold hold(bus_lock());
  note("libusb_hotplug_register_callback");
  // Only what the library asks for: arrivals of the board, no enumeration.
  if (!emu::inproc::usb().hotplug ||
      events != LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED || flags != 0 ||
      vendor_id != ORVANE_VID || product_id != ORVANE_PID)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  int id = emu::inproc::next_callback++;
  emu::inproc::callbacks.push_back({function, user_data, id});
  ++emu::inproc::usb().hotplug_callbacks;
  if (handle != nullptr)
    *handle = id;
  return 0;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(
    libusb_context *, libusb_hotplug_callback_handle handle) {
  Hold hold(bus_lock());
  note("libusb_hotplug_deregister_callback");
  auto &callbacks = emu::inproc::callbacks;
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
    if (it->handle == handle) {
      callbacks.erase(it);
      --emu::inproc::usb().hotplug_callbacks;
      return;
    }
}

// libusb handles events for up to 60 s when given no time-out.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *,
                                                       struct timeval *tv,
                                                       int *completed) {
  Hold hold(bus_lock());
  note("libusb_handle_events_timeout_completed");
  return emu::inproc::handle_events_until(emu::inproc::limit_after(tv),
                                          completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *,
                                             struct timeval *tv) {
  Hold hold(bus_lock());
  note("libusb_handle_events_timeout");
  return emu::inproc::handle_events_until(emu::inproc::limit_after(tv),
                                          nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *,
                                               int *completed) {
  Hold hold(bus_lock());
  note("libusb_handle_events_completed");
  return emu::inproc::handle_events_until(emu::virtual_us() + 60000000,
                                          completed);
}

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  Hold hold(bus_lock());
  note("libusb_alloc_transfer");
  if (iso_packets < 0)
    return nullptr;
  // Zeroed, as libusb's is.
  auto *transfer = static_cast<libusb_transfer *>(std::calloc(
      1, sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) *
                                       static_cast<std::size_t>(iso_packets)));
  if (transfer == nullptr)
    return nullptr;
  transfer->num_iso_packets = iso_packets;
  emu::inproc::asyncs[transfer] = emu::inproc::Async();
  ++emu::inproc::usb().transfers;
  return transfer;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
  Hold hold(bus_lock());
  note("libusb_free_transfer");
  if (transfer == nullptr)
    return;
  auto found = emu::inproc::asyncs.find(transfer);
  if (found != emu::inproc::asyncs.end()) {
    // libusb forbids it: the transfer would complete into freed memory.
    if (found->second.in_flight) {
      ++emu::inproc::usb().freed_in_flight;
      --emu::inproc::usb().transfers_in_flight;
      emu::inproc::submitted.erase(found->second.id);
      if (transfer->dev_handle != nullptr)
        emu::inproc::link_of(transfer->dev_handle).forget(found->second.id);
    }
    emu::inproc::asyncs.erase(found);
    --emu::inproc::usb().transfers;
  }
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
    std::free(transfer->buffer);
  std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
  Hold hold(bus_lock());
  note("libusb_submit_transfer");
  if (emu::inproc::usb().submit_error != 0)
    return emu::inproc::usb().submit_error;
  return emu::inproc::submit(transfer);
}

// Cancelling is asynchronous: the callback reports it. A transfer the bus
// has already served completes as served (libusb's backend finds its URB
// done), and so does one that timed out meanwhile.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
  Hold hold(bus_lock());
  note("libusb_cancel_transfer");
  auto found = transfer != nullptr ? emu::inproc::asyncs.find(transfer)
                                   : emu::inproc::asyncs.end();
  if (found == emu::inproc::asyncs.end() || !found->second.in_flight)
    return LIBUSB_ERROR_NOT_FOUND;
  // Accepted, and never carried out: the transfer runs on.
  if (emu::inproc::usb().cancel_never_ends)
    return LIBUSB_SUCCESS;
  return emu::inproc::link_of(transfer->dev_handle)
                     .cancel(found->second.id, emu::virtual_us()) == emu::kOk
             ? LIBUSB_SUCCESS
             : LIBUSB_ERROR_NOT_FOUND;
}

} // extern "C"

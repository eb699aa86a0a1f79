#include <libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "capture_timing.h"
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

// Each board's bus: its endpoints' places in the schedule, when its last
// request was served, and when a completion was last reported.
struct Bus {
  EndpointSchedule out;
  EndpointSchedule in;
  uint64_t request_us = 0;
  uint64_t reported_us = kNoReport;
};
std::map<const Board *, Bus> buses;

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
    if (!load_replay(config, ORVANE_VID, ORVANE_PID, &error) ||
        !load_timing(config, ORVANE_VID, ORVANE_PID, &error)) {
      std::fprintf(stderr, "emulator: %s\n", error.c_str());
      std::exit(2);
    }
    devices.push_back(
        std::make_unique<libusb_device>(libusb_device{int(boards.size())}));
    boards.push_back(std::make_unique<Board>(std::move(config)));
  }
  callbacks.clear();
  buses.clear();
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

// Asynchronous transfers. libusb's own bookkeeping lives in front of the
// public struct, which ends in a flexible array; the stand-in keeps its own
// beside it, by address.
constexpr uint64_t kNever = UINT64_MAX;

enum class Phase {
  Idle,     // allocated, not submitted, or handed back
  Waiting,  // submitted, not yet served by the bus
  Held,     // served, but nothing came back: it ends at its time-out
  Finished, // its outcome is known and reported from done_us on
};

struct Async {
  Phase phase = Phase::Idle;
  uint64_t order = 0; // submission order
  uint64_t submitted_us = 0;
  uint64_t deadline_us = kNever;
  uint64_t done_us = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual = 0;
};

std::map<libusb_transfer *, Async> asyncs;
uint64_t submissions = 0;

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

void finish(Async &async, libusb_transfer_status status, int actual,
            uint64_t at) {
  async.phase = Phase::Finished;
  async.status = status;
  async.actual = actual;
  async.done_us = at;
}

// A time-out from the board means nothing came back on the bus: the host
// learns of it only when the transfer's own time-out expires.
void settle(libusb_transfer *transfer, Async &async, const Transfer &result,
            uint64_t at) {
  if (result.status == kErrorTimeout) {
    async.phase = Phase::Held;
    async.actual = result.transferred;
    return;
  }
  libusb_transfer_status status = transfer_status(result.status);
  if (status == LIBUSB_TRANSFER_COMPLETED &&
      (transfer->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) != 0 &&
      result.transferred < transfer->length)
    status = LIBUSB_TRANSFER_ERROR;
  finish(async, status, result.transferred, at);
}

bool in_flight(const Async &async) { return async.phase != Phase::Idle; }
bool unserved(const Async &async) {
  return async.phase == Phase::Waiting || async.phase == Phase::Held;
}

const LinkTiming &timing_of(const Board &board) { return board.config().link; }

libusb_transfer *oldest_waiting(const Board &board, bool in) {
  libusb_transfer *oldest = nullptr;
  uint64_t order = kNever;
  for (auto &entry : asyncs)
    if (entry.second.phase == Phase::Waiting &&
        reply_transfer(entry.first) == in &&
        &board_of(entry.first->dev_handle) == &board &&
        entry.second.order < order) {
      oldest = entry.first;
      order = entry.second.order;
    }
  return oldest;
}

// When the bus serves the transfer that waits longest on an endpoint of
// `board`, or kNever: an IN transfer is served only once the board has a
// reply for it, at the first turn at which the reply is ready. Without the
// frame model the in-process board answers at once.
uint64_t next_service(const Board &board, bool in, libusb_transfer **which) {
  *which = oldest_waiting(board, in);
  if (*which == nullptr || (in && !board.reply_to_take()))
    return kNever;
  const LinkTiming &timing = timing_of(board);
  Bus &bus = buses[&board];
  const uint64_t submitted = asyncs[*which].submitted_us;
  // A request is ready when submitted, a reply its time after the request.
  const uint64_t ready =
      !in ? 0
          : bus.request_us + (timing.frames ? board.next_reply_delay_us() : 0);
  return serve_time(timing, in, in ? bus.in : bus.out, submitted,
                    bus.reported_us, ready);
}

// The bus serves a transfer: the board takes the request or gives a reply,
// counting it as the blocking call counts it, faults and all.
void serve(libusb_transfer *transfer, Async &async, uint64_t at) {
  Board &board = board_of(transfer->dev_handle);
  const bool in = reply_transfer(transfer);
  const Transfer result =
      in ? board.reply(transfer->buffer, transfer->length)
         : board.request(transfer->buffer, transfer->length);
  Bus &bus = buses[&board];
  mark_served(in ? bus.in : bus.out, at);
  if (!in)
    bus.request_us = at;
  settle(transfer, async, result, report_time(timing_of(board), at));
}

// A board that left the bus or stopped answering ends whatever else it had
// in flight, as the kernel ends the URBs of a device that went away; each
// one is counted by the board, as the blocking call's transfer to a
// vanished board is.
void end_if_removed(Board &board, uint64_t at) {
  if (!board.gone() && !board.unplugged())
    return;
  for (auto &entry : asyncs) {
    libusb_transfer *transfer = entry.first;
    if (!unserved(entry.second) || &board_of(transfer->dev_handle) != &board)
      continue;
    if (entry.second.phase == Phase::Waiting)
      serve(transfer, entry.second, at);
    finish(entry.second, LIBUSB_TRANSFER_NO_DEVICE, 0, at);
  }
}

// An IN transfer that ends unserved (its time-out, a cancel) was a transfer
// the board saw, as the blocking call's IN transfer that finds no reply is:
// the board counts it, a fault on it strikes, and a replay whose capture
// has no such transfer there tells so. Not so when the board has a reply
// that is not ready yet, which stays for the next IN transfer.
bool hand_unserved_reply(libusb_transfer *transfer, Transfer *result) {
  Board &board = board_of(transfer->dev_handle);
  if (!reply_transfer(transfer) || board.reply_to_take() || board.gone() ||
      board.unplugged())
    return false;
  *result = board.reply(transfer->buffer, transfer->length);
  return true;
}

void expire(libusb_transfer *transfer, Async &async) {
  const uint64_t at = async.deadline_us;
  if (async.phase == Phase::Waiting) {
    Transfer result;
    if (hand_unserved_reply(transfer, &result)) {
      if (result.status != kErrorTimeout)
        settle(transfer, async, result, at);
      end_if_removed(board_of(transfer->dev_handle), at);
      if (async.phase == Phase::Finished)
        return;
    }
  }
  finish(async, LIBUSB_TRANSFER_TIMED_OUT,
         async.phase == Phase::Held ? async.actual : 0, at);
}

// The bus's next step: the earliest service or time-out, a service first
// at the same moment. False when there is none.
bool next_step(uint64_t *at, libusb_transfer **which, bool *service) {
  *at = kNever;
  *which = nullptr;
  for (const auto &board : boards)
    for (bool in : {false, true}) {
      libusb_transfer *transfer = nullptr;
      const uint64_t when = next_service(*board, in, &transfer);
      if (when < *at) {
        *at = when;
        *which = transfer;
        *service = true;
      }
    }
  for (auto &entry : asyncs)
    if (unserved(entry.second) && entry.second.deadline_us < *at) {
      *at = entry.second.deadline_us;
      *which = entry.first;
      *service = false;
    }
  return *which != nullptr;
}

// Brings the bus up to `now`: every service and time-out due by then, in
// the order they fall.
void catch_up(uint64_t now) {
  uint64_t at = 0;
  libusb_transfer *which = nullptr;
  bool service = false;
  while (next_step(&at, &which, &service) && at <= now) {
    if (!service) {
      expire(which, asyncs[which]);
      continue;
    }
    serve(which, asyncs[which], at);
    end_if_removed(board_of(which->dev_handle), at);
  }
}

// The next moment after `now` at which the bus does something or a
// completion is reported.
uint64_t next_bus_event(uint64_t now) {
  uint64_t at = kNever;
  libusb_transfer *which = nullptr;
  bool service = false;
  next_step(&at, &which, &service);
  uint64_t next = at > now ? at : kNever;
  for (const auto &entry : asyncs)
    if (entry.second.phase == Phase::Finished && entry.second.done_us > now)
      next = std::min(next, entry.second.done_us);
  return next;
}

// Runs the callbacks of the transfers finished by `now`, in the order they
// finished; those finished meanwhile wait for the next call, as with
// libusb, which handles what one poll found.
int deliver(uint64_t now) {
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, libusb_transfer *>>
      ready;
  for (const auto &entry : asyncs)
    if (entry.second.phase == Phase::Finished && entry.second.done_us <= now)
      ready.push_back(
          {{entry.second.done_us, entry.second.order}, entry.first});
  std::sort(ready.begin(), ready.end());
  int delivered = 0;
  for (const auto &item : ready) {
    libusb_transfer *transfer = item.second;
    auto found = asyncs.find(transfer);
    if (found == asyncs.end() || found->second.phase != Phase::Finished)
      continue;
    Async &async = found->second;
    transfer->status = async.status;
    transfer->actual_length = async.actual;
    async.phase = Phase::Idle;
    buses[&board_of(transfer->dev_handle)].reported_us = async.done_us;
    --usb.transfers_in_flight;
    ++usb.callbacks;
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
    if (in_flight(entry.second) && entry.first->dev_handle == handle) {
      entry.second.phase = Phase::Idle;
      --usb.transfers_in_flight;
      ++usb.closed_in_flight;
    }
}

int submit(libusb_transfer *transfer) {
  auto found = transfer != nullptr ? asyncs.find(transfer) : asyncs.end();
  if (found == asyncs.end() || transfer->dev_handle == nullptr ||
      transfer->length < 0 ||
      (transfer->length > 0 && transfer->buffer == nullptr))
    return LIBUSB_ERROR_INVALID_PARAM;
  Async &async = found->second;
  if (in_flight(async))
    return LIBUSB_ERROR_BUSY;
  if (transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  const bool in = reply_transfer(transfer);
  if (!in && transfer->endpoint != kRequestEndpoint)
    return LIBUSB_ERROR_NOT_FOUND;
  Board &board = board_of(transfer->dev_handle);
  const uint64_t now = virtual_us();
  catch_up(now);
  if (board.gone() || board.unplugged()) {
    // Counted by the board as the blocking call's transfer is.
    if (in)
      board.reply(transfer->buffer, transfer->length);
    else
      board.request(transfer->buffer, transfer->length);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  transfer->status = LIBUSB_TRANSFER_COMPLETED;
  transfer->actual_length = 0;
  async = Async();
  async.phase = Phase::Waiting;
  async.order = ++submissions;
  async.submitted_us = now;
  if (transfer->timeout != 0)
    async.deadline_us = now + uint64_t(transfer->timeout) * 1000;
  ++usb.transfers_in_flight;
  catch_up(now);
  return LIBUSB_SUCCESS;
}

// libusb's blocking call under the frame model: a transfer submitted and
// waited for as libusb does it, but without running other transfers'
// callbacks, which wait for the program's next event call.
int blocking_transfer(libusb_device_handle *handle, unsigned char endpoint,
                      unsigned char *data, int length, int *transferred,
                      unsigned int timeout) {
  auto *transfer =
      static_cast<libusb_transfer *>(std::calloc(1, sizeof(libusb_transfer)));
  if (transfer == nullptr)
    return LIBUSB_ERROR_NO_MEM;
  asyncs[transfer] = Async();
  libusb_fill_interrupt_transfer(transfer, handle, endpoint, data, length,
                                 nullptr, nullptr, timeout);
  int code = submit(transfer);
  if (code == LIBUSB_SUCCESS) {
    Async &async = asyncs[transfer];
    for (;;) {
      const uint64_t now = virtual_us();
      catch_up(now);
      if (async.phase == Phase::Finished && async.done_us <= now)
        break;
      const uint64_t next = next_bus_event(now);
      // No time-out and nothing coming: libusb would wait for ever.
      if (next == kNever) {
        finish(async, LIBUSB_TRANSFER_TIMED_OUT, 0, now);
        break;
      }
      advance_virtual_us(next - now);
    }
    switch (async.status) {
    case LIBUSB_TRANSFER_COMPLETED:
      code = LIBUSB_SUCCESS;
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      code = LIBUSB_ERROR_TIMEOUT;
      break;
    case LIBUSB_TRANSFER_STALL:
      code = LIBUSB_ERROR_PIPE;
      break;
    case LIBUSB_TRANSFER_OVERFLOW:
      code = LIBUSB_ERROR_OVERFLOW;
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      code = LIBUSB_ERROR_NO_DEVICE;
      break;
    default:
      code = LIBUSB_ERROR_IO;
      break;
    }
    if (transferred != nullptr)
      *transferred = async.actual;
    buses[&board_of(handle)].reported_us = async.done_us;
    --usb.transfers_in_flight;
  }
  asyncs.erase(transfer);
  std::free(transfer);
  return code;
}

// Waits on the virtual clock up to `limit_us`, or less: until transfers
// finish, whose callbacks then run, or the next board arrives, whose
// hot-plug callbacks then run.
int handle_events_until(uint64_t limit_us, int *completed) {
  ++usb.event_waits;
  ensure_boards();
  if (completed != nullptr && *completed != 0)
    return 0;
  uint64_t now = virtual_us();
  catch_up(now);
  if (deliver(now) > 0)
    return 0;
  for (;;) {
    now = virtual_us();
    uint64_t arrival = kNever;
    for (const auto &board : boards) {
      const uint64_t at = uint64_t(board->config().appear_ms) * 1000;
      if (at > now)
        arrival = std::min(arrival, at);
    }
    const uint64_t next =
        std::min({std::max(limit_us, now), arrival, next_bus_event(now)});
    advance_virtual_us(next - now);
    catch_up(next);
    const int delivered = deliver(next);
    bool arrived = false;
    if (arrival == next) {
      for (std::size_t i = 0; i < boards.size(); ++i) {
        if (uint64_t(boards[i]->config().appear_ms) * 1000 != next)
          continue;
        arrived = true;
        if (completed != nullptr && *completed != 0)
          break;
        for (const Callback &callback :
             std::vector<Callback>(callbacks.begin(), callbacks.end()))
          callback.function(nullptr, devices[i].get(),
                            LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                            callback.user_data);
      }
    }
    if (delivered > 0 || arrived || next >= limit_us)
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
  // Transfers an earlier run left allocated stay counted; none stays in
  // flight on boards that are no more.
  for (auto &entry : asyncs)
    entry.second = Async();
  install(std::move(configs));
  usb = FakeUsb();
  usb.transfers = static_cast<int>(asyncs.size());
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
    emu::drop_transfers_of(handle);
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
  if (board.config().link.frames)
    return emu::blocking_transfer(handle, endpoint, data, length, transferred,
                                  timeout);
  emu::Transfer result;
  const uint64_t now = emu::virtual_us();
  emu::catch_up(now);
  if (endpoint == emu::kRequestEndpoint) {
    result = board.request(data, length);
    // A reply transfer submitted ahead takes what the request brought.
    emu::buses[&board].request_us = now;
    emu::end_if_removed(board, now);
    emu::catch_up(now);
  } else if (endpoint == emu::kReplyEndpoint) {
    result = board.reply(data, length);
  } else {
    return LIBUSB_ERROR_NOT_FOUND;
  }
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

// libusb handles events for up to 60 s when given no time-out.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *,
                                                       struct timeval *tv,
                                                       int *completed) {
  emu::note("libusb_handle_events_timeout_completed");
  return emu::handle_events_until(emu::limit_after(tv), completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *,
                                             struct timeval *tv) {
  emu::note("libusb_handle_events_timeout");
  return emu::handle_events_until(emu::limit_after(tv), nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *,
                                               int *completed) {
  emu::note("libusb_handle_events_completed");
  return emu::handle_events_until(emu::virtual_us() + 60000000, completed);
}

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  emu::note("libusb_alloc_transfer");
  if (iso_packets < 0)
    return nullptr;
  // Zeroed, as libusb's is.
  auto *transfer = static_cast<libusb_transfer *>(std::calloc(
      1, sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) *
                                       static_cast<std::size_t>(iso_packets)));
  if (transfer == nullptr)
    return nullptr;
  transfer->num_iso_packets = iso_packets;
  emu::asyncs[transfer] = emu::Async();
  ++emu::usb.transfers;
  return transfer;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
  emu::note("libusb_free_transfer");
  if (transfer == nullptr)
    return;
  auto found = emu::asyncs.find(transfer);
  if (found != emu::asyncs.end()) {
    // libusb forbids it: the transfer would complete into freed memory.
    if (emu::in_flight(found->second)) {
      ++emu::usb.freed_in_flight;
      --emu::usb.transfers_in_flight;
    }
    emu::asyncs.erase(found);
    --emu::usb.transfers;
  }
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
    std::free(transfer->buffer);
  std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
  emu::note("libusb_submit_transfer");
  return emu::submit(transfer);
}

// Cancelling is asynchronous: the callback reports it. A transfer the bus
// has already served completes as served (libusb's backend finds its URB
// done), and so does one that timed out meanwhile.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
  emu::note("libusb_cancel_transfer");
  auto found =
      transfer != nullptr ? emu::asyncs.find(transfer) : emu::asyncs.end();
  if (found == emu::asyncs.end())
    return LIBUSB_ERROR_NOT_FOUND;
  const uint64_t now = emu::virtual_us();
  emu::catch_up(now);
  emu::Async &async = found->second;
  if (!emu::unserved(async))
    return LIBUSB_ERROR_NOT_FOUND;
  if (async.phase == emu::Phase::Waiting) {
    emu::Transfer ignored;
    if (emu::hand_unserved_reply(transfer, &ignored))
      emu::end_if_removed(emu::board_of(transfer->dev_handle), now);
  }
  emu::finish(async, LIBUSB_TRANSFER_CANCELLED, 0, now);
  return LIBUSB_SUCCESS;
}

} // extern "C"

#include "usbdevfs_board.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "capture_format.h"
#include "udev_device.h"

namespace emu {

namespace {

const char kDriverName[] = "usbhid";
const int kSetupSize = 8;
// How long an empty reap waits while a transfer is outstanding. The node is
// a plain file, so poll() never blocks and libusb would otherwise spin.
const gint64 kReapHoldUs = 5000;

// The status a URB completes with for a libusb code, as the recorder writes
// it: libusb's Linux backend turns it back into the same code where it can
// (usbdevfs_code_supported), and into an I/O error otherwise.
int urb_status(int code) {
  return capture_format::result_status(
      capture_format::urb_gives_result(code) ? code : kErrorIo);
}

// errno of a failing CLAIMINTERFACE or RELEASEINTERFACE for a libusb code.
int interface_errno(int code) {
  switch (code) {
  case kErrorBusy:
    return EBUSY;
  case kErrorNotFound:
    return ENOENT;
  case kErrorNoDevice:
    return ENODEV;
  default:
    return EINVAL;
  }
}

} // namespace

bool usbdevfs_code_supported(int code) {
  return capture_format::urb_gives_result(code) || code == kErrorTimeout ||
         code == kErrorNoMem;
}

struct UsbdevfsBoard::Urb {
  UMockdevIoctlData *data = nullptr; // the client's usbdevfs_urb, resolved
  gulong address = 0;                // where it lives in the client
  bool in = false;
  bool settled = false; // outcome known; reapable from ready_us on
  gint64 ready_us = 0;
  int status = 0;
  int actual = 0;
  uint8_t bytes[kReportSize] = {};
  bool has_reply = false; // IN: a board reply that is not yet ready
  // IN: submitted before the board had a reply for it; the board takes it
  // once a request brings one (a reply transfer submitted ahead).
  bool waiting = false;
  int length = 0;
  gint64 submitted_us = 0;
  uint64_t order = 0;
  Transfer transfer;
  bool is_control = false;
  std::vector<uint8_t> control; // a control transfer's data stage, IN
};

struct UsbdevfsBoard::Client {
  std::deque<Urb> urbs; // in submission order
};

namespace {

void release_urb(UsbdevfsBoard::Urb &urb) {
  if (urb.data != nullptr)
    g_object_unref(urb.data);
  urb.data = nullptr;
}

} // namespace

UsbdevfsBoard::UsbdevfsBoard(Board &board, uint16_t vid, uint16_t pid, int port)
    : board_(board), vid_(vid), pid_(pid), port_(port),
      node_(usb_device_node(port)), syspath_(usb_device_syspath(port)) {}

UsbdevfsBoard::~UsbdevfsBoard() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(queue_mutex_);
      stopping_ = true;
    }
    queue_changed_.notify_one();
    thread_.join();
  }
  for (UMockdevIoctlClient *client : incoming_)
    g_object_unref(client);
  for (const Held &held : held_)
    g_object_unref(held.client);
  for (auto &entry : clients_) {
    g_object_weak_unref(G_OBJECT(entry.first), on_client_gone, this);
    for (Urb &urb : entry.second->urbs)
      release_urb(urb);
    delete entry.second;
  }
  if (handler_ != nullptr)
    g_object_unref(handler_);
}

bool UsbdevfsBoard::attach(UMockdevTestbed *testbed, std::string *error,
                           bool later) {
  testbed_ = testbed;
  if (!thread_.joinable())
    thread_ = std::thread([this] { serve(); });
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
  GError *failure = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, node_.c_str(), handler_,
                                     &failure)) {
    *error = std::string("cannot serve the device node: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  return later || plug(error);
}

bool UsbdevfsBoard::unplug_due() {
  std::lock_guard<std::mutex> hold(mutex_);
  return plugged_ && board_.unplugged();
}

void UsbdevfsBoard::unplug() {
  if (!plugged_)
    return;
  announce_device(testbed_, "remove", board_.config(), vid_, pid_, port_);
  umockdev_testbed_remove_device(testbed_, syspath_.c_str());
  plugged_ = false;
}

bool UsbdevfsBoard::plug(std::string *error) {
  if (!add_device_record(testbed_, board_.config(), vid_, pid_, port_, error))
    return false;
  plugged_ = true;
  announce_device(testbed_, "add", board_.config(), vid_, pid_, port_);
  return true;
}

// Called on umockdev's worker thread, which serves every board: the request
// goes to this board's thread, which completes it.
gboolean UsbdevfsBoard::on_ioctl(UMockdevIoctlBase *,
                                 UMockdevIoctlClient *client, gpointer self) {
  auto *me = static_cast<UsbdevfsBoard *>(self);
  g_object_ref(client);
  {
    std::lock_guard<std::mutex> hold(me->queue_mutex_);
    me->incoming_.push_back(client);
  }
  me->queue_changed_.notify_one();
  return TRUE;
}

void UsbdevfsBoard::hold_reap(UMockdevIoctlClient *client, gint64 wake_us) {
  g_object_ref(client);
  std::lock_guard<std::mutex> hold(queue_mutex_);
  held_.push_back({client, wake_us});
}

void UsbdevfsBoard::serve() {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  for (;;) {
    if (stopping_)
      return;
    const gint64 now = g_get_monotonic_time();
    gint64 next = G_MAXINT64;
    std::vector<UMockdevIoctlClient *> due;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->wake_us <= now) {
        due.push_back(it->client);
        it = held_.erase(it);
      } else {
        next = std::min(next, it->wake_us);
        ++it;
      }
    }
    if (due.empty() && incoming_.empty()) {
      // To the microsecond: a reply is ready when the model says, not at
      // the next millisecond a main loop's timer would round it to.
      if (next == G_MAXINT64)
        queue_changed_.wait(queue);
      else
        queue_changed_.wait_for(queue, std::chrono::microseconds(next - now));
      continue;
    }
    std::deque<UMockdevIoctlClient *> requests;
    requests.swap(incoming_);
    queue.unlock();
    for (UMockdevIoctlClient *client : due) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        reap(client, client_state(client),
             umockdev_ioctl_client_get_arg(client), true);
      }
      g_object_unref(client);
    }
    for (UMockdevIoctlClient *client : requests) {
      ioctl(client);
      g_object_unref(client);
    }
    queue.lock();
  }
}

void UsbdevfsBoard::on_client_gone(gpointer self, GObject *client) {
  auto *me = static_cast<UsbdevfsBoard *>(self);
  std::lock_guard<std::mutex> hold(me->mutex_);
  auto found =
      me->clients_.find(reinterpret_cast<UMockdevIoctlClient *>(client));
  if (found == me->clients_.end())
    return;
  for (Urb &urb : found->second->urbs)
    release_urb(urb);
  delete found->second;
  me->clients_.erase(found);
  // Closing the node gives up its interface, as usbfs does.
  if (me->board_.claimed_by(client))
    me->board_.release(client);
}

UsbdevfsBoard::Client &
UsbdevfsBoard::client_state(UMockdevIoctlClient *client) {
  auto found = clients_.find(client);
  if (found != clients_.end())
    return *found->second;
  g_object_weak_ref(G_OBJECT(client), on_client_gone, this);
  Client *state = new Client();
  clients_[client] = state;
  return *state;
}

void UsbdevfsBoard::ioctl(UMockdevIoctlClient *client) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++stats_.ioctls;
  Client &state = client_state(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  const gulong request = umockdev_ioctl_client_get_request(client);
  auto done = [client](long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  };
  auto resolve = [arg](gsize size) {
    return umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
  };
  // A board that left the bus answers nothing but the collection of what
  // was already under way.
  if (board_.unplugged() && request != USBDEVFS_REAPURBNDELAY &&
      request != USBDEVFS_DISCARDURB)
    return done(-1, ENODEV);

  switch (request) {
  case USBDEVFS_GET_CAPABILITIES: {
    UMockdevIoctlData *caps = resolve(sizeof(uint32_t));
    if (caps == nullptr)
      return done(-1, EFAULT);
    uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                     USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps->data, &value, sizeof value);
    g_object_unref(caps);
    return done(0, 0);
  }
  case USBDEVFS_GETDRIVER: {
    UMockdevIoctlData *data = resolve(sizeof(usbdevfs_getdriver));
    if (data == nullptr)
      return done(-1, EFAULT);
    auto *query = reinterpret_cast<usbdevfs_getdriver *>(data->data);
    const char *name = nullptr;
    if (query->interface == kInterface)
      name = board_.claimed()        ? "usbfs"
             : board_.driver_bound() ? kDriverName
                                     : nullptr;
    if (name != nullptr)
      std::snprintf(query->driver, sizeof query->driver, "%s", name);
    g_object_unref(data);
    return name != nullptr ? done(0, 0) : done(-1, ENODATA);
  }
  case USBDEVFS_IOCTL: {
    UMockdevIoctlData *data = resolve(sizeof(usbdevfs_ioctl));
    if (data == nullptr)
      return done(-1, EFAULT);
    auto *command = reinterpret_cast<usbdevfs_ioctl *>(data->data);
    int ifno = command->ifno;
    unsigned long code = static_cast<unsigned int>(command->ioctl_code);
    g_object_unref(data);
    if (code != USBDEVFS_DISCONNECT && code != USBDEVFS_CONNECT)
      return done(-1, ENOTTY);
    if (ifno != kInterface)
      return done(-1, EINVAL);
    if (code == USBDEVFS_CONNECT) {
      // The kernel's result: 1 when a driver bound, 0 when none matched.
      int bound = board_.attach_driver();
      if (bound == kErrorNotFound)
        return done(0, 0);
      return bound == kOk ? done(1, 0) : done(-1, EBUSY);
    }
    if (!board_.driver_bound())
      return done(-1, ENODATA);
    board_.detach_driver();
    return done(0, 0);
  }
  case USBDEVFS_CLAIMINTERFACE:
  case USBDEVFS_RELEASEINTERFACE: {
    UMockdevIoctlData *data = resolve(sizeof(unsigned int));
    if (data == nullptr)
      return done(-1, EFAULT);
    unsigned int interface = 0;
    std::memcpy(&interface, data->data, sizeof interface);
    g_object_unref(data);
    if (interface != kInterface)
      return done(-1, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
    int code = request == USBDEVFS_CLAIMINTERFACE ? board_.claim(client)
                                                  : board_.release(client);
    return code == kOk ? done(0, 0) : done(-1, interface_errno(code));
  }
  case USBDEVFS_SUBMITURB:
    return submit(client, state, arg);
  case USBDEVFS_REAPURBNDELAY:
    return reap(client, state, arg, false);
  case USBDEVFS_DISCARDURB:
    return discard(client, state, arg);
  default:
    std::fprintf(stderr, "orvane-emu: unhandled ioctl 0x%lx\n", request);
    return done(-1, ENOTTY);
  }
}

void UsbdevfsBoard::submit(UMockdevIoctlClient *client, Client &state,
                           UMockdevIoctlData *arg) {
  UMockdevIoctlData *data =
      umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (data == nullptr)
    return umockdev_ioctl_client_complete(client, -1, EFAULT);
  auto *request = reinterpret_cast<usbdevfs_urb *>(data->data);
  if (request->type == USBDEVFS_URB_TYPE_CONTROL &&
      (request->endpoint & 0x7F) == 0 && request->buffer_length >= kSetupSize) {
    UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
        data, offsetof(usbdevfs_urb, buffer),
        static_cast<gsize>(request->buffer_length), nullptr);
    if (buffer == nullptr) {
      g_object_unref(data);
      return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return control(client, state, data, buffer);
  }
  const bool in = request->endpoint == kReplyEndpoint;
  if (request->type != USBDEVFS_URB_TYPE_INTERRUPT ||
      (!in && request->endpoint != kRequestEndpoint) ||
      request->buffer_length < 0) {
    g_object_unref(data);
    return umockdev_ioctl_client_complete(client, -1, EINVAL);
  }
  // The kernel claims the interface for a file that has not, unless
  // another file holds it.
  if (!board_.claimed_by(client)) {
    int claimed = board_.claim(client);
    if (claimed != kOk) {
      g_object_unref(data);
      return umockdev_ioctl_client_complete(client, -1,
                                            interface_errno(claimed));
    }
  }
  const int length = request->buffer_length;
  UMockdevIoctlData *buffer = nullptr;
  if (length > 0) {
    buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                         static_cast<gsize>(length), nullptr);
    if (buffer == nullptr) {
      g_object_unref(data);
      return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
  }
  ++stats_.urbs;
  const gint64 now = g_get_monotonic_time();

  const LinkTiming &timing = board_.config().link;
  Urb urb;
  urb.data = data;
  urb.address = data->client_addr;
  urb.in = in;
  urb.length = length;
  urb.submitted_us = now;
  urb.order = ++submissions_;
  gint64 served = now;
  if (!in) {
    if (timing.frames) {
      served = static_cast<gint64>(serve_time(timing, false, out_schedule_,
                                              static_cast<uint64_t>(now),
                                              reported_us_, 0));
      mark_served(out_schedule_, static_cast<uint64_t>(served));
    }
    last_request_us_ = served;
    urb.transfer = board_.request(buffer ? buffer->data : nullptr, length);
    urb.actual = urb.transfer.transferred;
  } else if (carried_) {
    // The reply the host stopped waiting for was never taken off the
    // board's IN endpoint: this transfer completes with it once it is
    // ready, as the next IN transfer does on a real board.
    carried_ = false;
    urb.transfer = carried_transfer_;
    std::memcpy(urb.bytes, carried_bytes_, sizeof urb.bytes);
    urb.has_reply = true;
    urb.ready_us = carried_ready_us_;
    if (timing.frames) {
      const uint64_t turn =
          serve_time(timing, true, in_schedule_, static_cast<uint64_t>(now),
                     reported_us_, static_cast<uint64_t>(carried_ready_us_));
      mark_served(in_schedule_, turn);
      urb.ready_us = static_cast<gint64>(report_time(timing, turn));
    }
    urb.settled = true;
    urb.status = urb_status(urb.transfer.status);
    urb.actual = urb.transfer.transferred;
  } else if (!board_.reply_to_take() && !board_.gone()) {
    urb.waiting = true;
  } else {
    serve_reply(urb, now);
  }
  if (buffer != nullptr)
    g_object_unref(buffer);

  const int code = urb.transfer.status;
  if (code == kErrorNoMem) {
    release_urb(urb);
    return umockdev_ioctl_client_complete(client, -1, ENOMEM);
  }
  // A transfer that times out stays outstanding until libusb discards it.
  if (!in && code != kErrorTimeout) {
    urb.settled = true;
    urb.status = urb_status(code);
    urb.ready_us = static_cast<gint64>(report_time(timing, uint64_t(served)));
  }
  state.urbs.push_back(urb);
  if (!in) {
    end_waiting_if_removed(now);
    // A reply transfer submitted ahead takes what the request brought.
    Urb *waiting = board_.reply_to_take() ? oldest_waiting_reply() : nullptr;
    if (waiting != nullptr)
      serve_reply(*waiting, now);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// The board gives a reply to an IN URB: under the frame model at the first
// IN turn at which it is ready, reported at that frame's end; otherwise as
// soon as it is ready after its request.
void UsbdevfsBoard::serve_reply(Urb &urb, gint64 now) {
  const LinkTiming &timing = board_.config().link;
  uint64_t turn = 0;
  if (timing.frames)
    turn = serve_time(timing, true, in_schedule_,
                      static_cast<uint64_t>(urb.submitted_us), reported_us_,
                      static_cast<uint64_t>(last_request_us_) +
                          board_.next_reply_delay_us());
  urb.waiting = false;
  urb.transfer = board_.reply(urb.bytes, std::min(urb.length, kReportSize));
  urb.has_reply = urb.transfer.status == kOk && !urb.transfer.no_reply;
  if (timing.frames) {
    mark_served(in_schedule_, turn);
    urb.ready_us = static_cast<gint64>(report_time(timing, turn));
    if (urb.has_reply) {
      ++stats_.timed_replies;
      stats_.reply_frames += static_cast<uint64_t>(urb.ready_us) / kFrameUs -
                             static_cast<uint64_t>(last_request_us_) / kFrameUs;
    }
  } else {
    urb.ready_us = std::max(
        now, last_request_us_ + static_cast<gint64>(urb.transfer.delay_us));
  }
  const int code = urb.transfer.status;
  if (code != kErrorTimeout && code != kErrorNoMem) {
    urb.settled = true;
    urb.status = urb_status(code);
    urb.actual = code == kOk ? urb.transfer.transferred : 0;
  }
}

UsbdevfsBoard::Urb *UsbdevfsBoard::oldest_waiting_reply() {
  Urb *oldest = nullptr;
  for (auto &entry : clients_)
    for (Urb &urb : entry.second->urbs)
      if (urb.waiting && (oldest == nullptr || urb.order < oldest->order))
        oldest = &urb;
  return oldest;
}

// A board that stopped answering ends the reply transfers waiting for it,
// each counted by the board as any transfer to it is.
void UsbdevfsBoard::end_waiting_if_removed(gint64 now) {
  if (!board_.gone() && !board_.unplugged())
    return;
  for (auto &entry : clients_)
    for (Urb &urb : entry.second->urbs)
      if (urb.waiting) {
        serve_reply(urb, now);
        urb.ready_us = now;
      }
}

void UsbdevfsBoard::reap(UMockdevIoctlClient *client, Client &state,
                         UMockdevIoctlData *arg, bool after_hold) {
  ++stats_.reaps;
  const gint64 now = g_get_monotonic_time();
  auto ready = state.urbs.end();
  gint64 wake = now + kReapHoldUs;
  for (auto it = state.urbs.begin(); it != state.urbs.end(); ++it) {
    if (it->settled && it->ready_us <= now) {
      ready = it;
      break;
    }
    if (it->settled)
      wake = std::min(wake, it->ready_us);
  }
  if (ready == state.urbs.end()) {
    if (board_.unplugged())
      return umockdev_ioctl_client_complete(client, -1, ENODEV);
    if (state.urbs.empty() || after_hold)
      return umockdev_ioctl_client_complete(client, -1, EAGAIN);
    ++stats_.held_reaps;
    return hold_reap(client, wake);
  }
  Urb urb = *ready;
  state.urbs.erase(ready);
  reported_us_ = static_cast<uint64_t>(urb.ready_us);
  auto *reaped = reinterpret_cast<usbdevfs_urb *>(urb.data->data);
  reaped->status = urb.status;
  reaped->actual_length = urb.actual;
  if (urb.is_control)
    std::memcpy(static_cast<uint8_t *>(reaped->buffer) + kSetupSize,
                urb.control.data(), static_cast<size_t>(urb.actual));
  else if (urb.in && urb.actual > 0)
    std::memcpy(reaped->buffer, urb.bytes, static_cast<size_t>(urb.actual));
  UMockdevIoctlData *pointer =
      umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
  if (pointer == nullptr) {
    release_urb(urb);
    return umockdev_ioctl_client_complete(client, -1, EFAULT);
  }
  umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(pointer);
  release_urb(urb);
}

// Control transfers on endpoint 0: the standard descriptors (device,
// configuration, the language list and the serial number) and an HID
// board's class descriptors; the board stalls every other request.
void UsbdevfsBoard::control(UMockdevIoctlClient *client, Client &state,
                            UMockdevIoctlData *data,
                            UMockdevIoctlData *buffer) {
  const uint8_t *setup = buffer->data;
  const int type = setup[0];
  const int request = setup[1];
  const int value = setup[2] | setup[3] << 8;
  const int index = setup[4] | setup[5] << 8;
  const int wanted = setup[6] | setup[7] << 8;
  g_object_unref(buffer);
  // usbfs sends a request to an interface only for the file that holds the
  // interface, claiming it first where it can: not while a kernel driver
  // has it.
  if ((type & 0x1F) == 0x01) {
    int claimed = index != kInterface         ? kErrorNotFound
                  : board_.claimed_by(client) ? kOk
                                              : board_.claim(client);
    if (claimed != kOk) {
      g_object_unref(data);
      return umockdev_ioctl_client_complete(client, -1,
                                            interface_errno(claimed));
    }
  }
  std::vector<uint8_t> answer = descriptor_request(
      board_.config(), vid_, pid_, static_cast<uint8_t>(type),
      static_cast<uint8_t>(request), static_cast<uint16_t>(value));
  ++stats_.urbs;
  Urb urb;
  urb.data = data;
  urb.address = data->client_addr;
  urb.in = true;
  urb.is_control = true;
  urb.settled = true;
  urb.ready_us = g_get_monotonic_time();
  if (answer.empty()) {
    urb.status = urb_status(kErrorPipe);
  } else {
    answer.resize(
        std::min<std::size_t>(answer.size(), static_cast<std::size_t>(wanted)));
    urb.actual = static_cast<int>(answer.size());
    urb.control = answer;
  }
  state.urbs.push_back(urb);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbdevfsBoard::discard(UMockdevIoctlClient *client, Client &state,
                            UMockdevIoctlData *arg) {
  ++stats_.discards;
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  const gint64 now = g_get_monotonic_time();
  for (Urb &urb : state.urbs) {
    if (urb.address != address)
      continue;
    // Already complete: the kernel no longer holds it, libusb reaps it.
    if (urb.settled && urb.ready_us <= now)
      break;
    // A reply transfer that never found a reply was still one the board
    // saw, as it was before it waited: it counts it, a fault on it strikes
    // and a replay tells whether the capture has it. Not when a reply is
    // on its way, which stays for the next one.
    if (urb.waiting && !board_.reply_to_take() && !board_.unplugged()) {
      uint8_t ignored[kReportSize];
      board_.reply(ignored, std::min(urb.length, kReportSize));
    }
    urb.waiting = false;
    if (urb.has_reply) {
      carried_ = true;
      carried_transfer_ = urb.transfer;
      std::memcpy(carried_bytes_, urb.bytes, sizeof carried_bytes_);
      carried_ready_us_ = urb.ready_us;
    }
    urb.has_reply = false;
    urb.settled = true;
    urb.status = -ENOENT;
    urb.actual = 0;
    urb.ready_us = now;
    return umockdev_ioctl_client_complete(client, 0, 0);
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

} // namespace emu

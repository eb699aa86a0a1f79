/*
 * Carries a program's ioctls from umockdev to the board's URB server and brings the answers back.
 * on_ioctl() only queues a request on umockdev's thread; serve(), on the thread that attach()
 * starts, has answer() put it to the server and complete it. A reap the server holds waits in
 * held_ until its wake time and is then asked again. mutex_ guards the server and the watched
 * clients, queue_mutex_ the two queues and the stop flag. attach() comes first, since plug(),
 * unplug() and replug() use the testbed it stores.
 */
#include "usbdevfs_board.h"

#include <algorithm>
#include <chrono>

#include "udev_device.h"

namespace emu {

namespace {

uint64_t now_us() { return static_cast<uint64_t>(g_get_monotonic_time()); }

// The program's memory as umockdev fetches it: a block holds a reference
// of its own to umockdev's data, which umockdev writes back to the
// program when the ioctl that reached it completes.
class UmockdevBlock : public ClientBlock {
public:
  // Takes over a reference (`owned`) or borrows one.
  UmockdevBlock(UMockdevIoctlData *data, bool owned) : data_(data) {
    // The destructor drops one reference in either case, so a borrowed block has to add its own
    // first.
    if (!owned)
      g_object_ref(data_);
  }
  ~UmockdevBlock() override { g_object_unref(data_); }
  uint8_t *bytes() override { return data_->data; }
  std::size_t size() const override {
    return static_cast<std::size_t>(std::max(data_->data_len, 0));
  }
  uint64_t address() const override { return data_->client_addr; }
  std::unique_ptr<ClientBlock> follow(std::size_t offset,
                                      std::size_t size) override {
    // The pointer has to lie wholly inside the block: with 8-byte pointers and a block of 16
    // bytes, offset 8 passes (16 > 16 is false) and offset 9 gives null.
    if (offset + sizeof(void *) > this->size())
      return nullptr;
    UMockdevIoctlData *child =
        umockdev_ioctl_data_resolve(data_, offset, size, nullptr);
    if (child == nullptr)
      return nullptr;
    return std::make_unique<UmockdevBlock>(child, true);
  }
  bool point_to(std::size_t offset, ClientBlock &target) override {
    return umockdev_ioctl_data_set_ptr(
        data_, offset, static_cast<UmockdevBlock &>(target).data_);
  }

private:
  UMockdevIoctlData *data_;
};

} // namespace

UsbdevfsBoard::UsbdevfsBoard(Board &board, uint16_t vid, uint16_t pid, int port)
    : server_(board, vid, pid), vid_(vid), pid_(pid), port_(port),
      devnum_(first_device_number(port)), node_(usb_device_node(devnum_)),
      syspath_(usb_device_syspath(port)) {}

UsbdevfsBoard::~UsbdevfsBoard() {
  if (thread_.joinable()) {
    {
      // Set under the queue's lock, so that serve() cannot test the flag, miss the notification
      // and sleep while the join waits for it.
      std::lock_guard<std::mutex> hold(queue_mutex_);
      stopping_ = true;
    }
    queue_changed_.notify_one();
    thread_.join();
  }
  // Dropping a last reference here runs on_client_gone(), which erases from watched_, so both
  // queues are emptied before the loop over watched_.
  for (const Request &request : incoming_)
    g_object_unref(request.client);
  for (const Request &request : held_)
    g_object_unref(request.client);
  for (UMockdevIoctlClient *client : watched_)
    g_object_weak_unref(G_OBJECT(client), on_client_gone, this);
  for (const auto &node : nodes_)
    g_object_unref(node->handler);
}

bool UsbdevfsBoard::serve_node(std::string *error) {
  auto node = std::make_unique<Node>();
  node->board = this;
  node->plug = server_.link().plug();
  node->handler = umockdev_ioctl_base_new();
  g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(on_ioctl),
                   node.get());
  GError *failure = nullptr;
  const bool attached = umockdev_testbed_attach_ioctl(testbed_, node_.c_str(),
                                                      node->handler, &failure);
  nodes_.push_back(std::move(node));
  if (!attached) {
    *error = std::string("cannot serve the device node: ") + failure->message;
    g_error_free(failure);
  }
  return attached;
}

bool UsbdevfsBoard::attach(UMockdevTestbed *testbed, std::string *error,
                           bool later) {
  testbed_ = testbed;
  if (!thread_.joinable())
    thread_ = std::thread([this] { serve(); });
  return serve_node(error) && (later || plug(error));
}

bool UsbdevfsBoard::unplug_due() {
  std::lock_guard<std::mutex> hold(mutex_);
  return plugged_ && server_.board().unplugged();
}

bool UsbdevfsBoard::replug_due() {
  std::lock_guard<std::mutex> hold(mutex_);
  return !plugged_ && server_.link().replug_at_us() <= now_us();
}

void UsbdevfsBoard::unplug() {
  if (!plugged_)
    return;
  const Config &config = server_.board().config();
  announce_device(testbed_, "remove", config, vid_, pid_, port_, devnum_);
  umockdev_testbed_remove_device(testbed_, syspath_.c_str());
  plugged_ = false;
}

bool UsbdevfsBoard::plug(std::string *error) {
  const Config &config = server_.board().config();
  if (!add_device_record(testbed_, config, vid_, pid_, port_, devnum_, error))
    return false;
  plugged_ = ever_plugged_ = true;
  announce_device(testbed_, "add", config, vid_, pid_, port_, devnum_);
  return true;
}

bool UsbdevfsBoard::replug(int devnum, std::string *error) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Comes before serve_node(), which copies the link's plug number into the new Node; requests
    // through an older node keep the number stored there.
    server_.link().replug();
    devnum_ = devnum;
    node_ = usb_device_node(devnum_);
  }
  return serve_node(error) && plug(error);
}

// Called on umockdev's worker thread, which serves every board: the request
// goes to this board's thread, which completes it.
gboolean UsbdevfsBoard::on_ioctl(UMockdevIoctlBase *,
                                 UMockdevIoctlClient *client, gpointer node) {
  const Node &served = *static_cast<Node *>(node);
  UsbdevfsBoard *me = served.board;
  g_object_ref(client);
  {
    std::lock_guard<std::mutex> hold(me->queue_mutex_);
    me->incoming_.push_back({client, served.plug, 0});
  }
  me->queue_changed_.notify_one();
  return TRUE;
}

// The client is already being torn down, so its pointer serves only as a key. A client's last
// reference must not be dropped with mutex_ held, as this function locks it.
void UsbdevfsBoard::on_client_gone(gpointer self, GObject *client) {
  auto *me = static_cast<UsbdevfsBoard *>(self);
  std::lock_guard<std::mutex> hold(me->mutex_);
  auto *gone = reinterpret_cast<UMockdevIoctlClient *>(client);
  me->watched_.erase(gone);
  me->server_.client_gone(gone);
}

void UsbdevfsBoard::answer(const Request &request, bool after_hold) {
  UMockdevIoctlClient *client = request.client;
  // Declared outside the locked scope, so that blocks handed over in its release list outlive the
  // completion that writes them back.
  IoctlAnswer result;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // insert() reports true only when the client was not yet in the set, which gives it one weak
    // reference however many ioctls follow.
    if (watched_.insert(client).second)
      g_object_weak_ref(G_OBJECT(client), on_client_gone, this);
    UmockdevBlock arg(umockdev_ioctl_client_get_arg(client), false);
    result = server_.ioctl(client, request.plug,
                           umockdev_ioctl_client_get_request(client), arg,
                           now_us(), after_hold);
    if (!result.held)
      umockdev_ioctl_client_complete(client, result.result, result.error);
  }
  if (result.held) {
    // The caller drops its reference on return, so the held entry needs one more. No notification
    // is needed: this runs on the serving thread, which looks through held_ before it next waits.
    g_object_ref(client);
    std::lock_guard<std::mutex> hold(queue_mutex_);
    held_.push_back({client, request.plug, result.wake_us});
  }
}

void UsbdevfsBoard::serve() {
  std::unique_lock<std::mutex> queue(queue_mutex_);
  for (;;) {
    if (stopping_)
      return;
    const uint64_t now = now_us();
    uint64_t next = kNever;
    std::vector<Request> due;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->wake_us <= now) {
        due.push_back(*it);
        it = held_.erase(it);
      } else {
        // The earliest wake time left bounds the sleep: with now at 8000 and reaps due at 10500
        // and 13000, the wait is 2500 microseconds.
        next = std::min(next, it->wake_us);
        ++it;
      }
    }
    if (due.empty() && incoming_.empty()) {
      // To the microsecond: a reply is ready when the model says, not at
      // the next millisecond a main loop's timer would round it to.
      if (next == kNever)
        queue_changed_.wait(queue);
      else
        queue_changed_.wait_for(queue, std::chrono::microseconds(next - now));
      continue;
    }
    std::deque<Request> requests;
    requests.swap(incoming_);
    // answer() locks mutex_ and then, for a held reap, queue_mutex_, so keeping this lock would
    // deadlock. Letting go also lets on_ioctl() queue more requests meanwhile.
    queue.unlock();
    for (const Request &request : due) {
      answer(request, true);
      g_object_unref(request.client);
    }
    for (const Request &request : requests) {
      answer(request, false);
      g_object_unref(request.client);
    }
    queue.lock();
  }
}

} // namespace emu

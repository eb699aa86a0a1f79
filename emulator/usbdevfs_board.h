// The emulated board behind a umockdev device node: the ioctls umockdev
// passes on from the program are answered by the board's URB server
// (urb_server.h), so that an unmodified program linked to the system's
// libusb talks to the model. The device record and its events are
// udev_device.h's.
//
// Each board serves its node on a thread of its own, as each real board
// answers on its own port: umockdev fetches and stores the program's
// memory with blocking round trips to the program, so on umockdev's one
// worker thread a program stopped in the middle of a request (or merely
// slow to be scheduled) would hold up every other board, and the boards'
// work could not run on more than one core.
#ifndef ORVANE_EMU_USBDEVFS_BOARD_H
#define ORVANE_EMU_USBDEVFS_BOARD_H

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "urb_server.h"

namespace emu {

class UsbdevfsBoard {
public:
  // The board in port `port` (1-127) of bus 1, first with device number
  // first_device_number(port).
  UsbdevfsBoard(Board &board, uint16_t vid, uint16_t pid, int port = 1);
  ~UsbdevfsBoard();
  UsbdevfsBoard(const UsbdevfsBoard &) = delete;
  UsbdevfsBoard &operator=(const UsbdevfsBoard &) = delete;

  // Serves the device node from now on, then plugs the board in unless
  // `later` (in this order, so the node answers as soon as it exists).
  bool attach(UMockdevTestbed *testbed, std::string *error, bool later = false);
  // Adds the device record; umockdev announces it with an "add" event.
  bool plug(std::string *error);
  // Announces the removal and takes the device record away.
  void unplug();
  bool plugged() const { return plugged_; }
  bool ever_plugged() const { return ever_plugged_; }
  // The board was pulled out by its model and is still on the bus.
  bool unplug_due();
  // The board pulled out is due back by now, on the monotonic clock.
  bool replug_due();
  // Plugs it in again as a new device, with device number `devnum`: a new
  // node, served from now on.
  bool replug(int devnum, std::string *error);
  int devnum() const { return devnum_; }
  // The device node as the program sees it, e.g. /dev/bus/usb/001/002.
  const std::string &node() const { return node_; }

  // Runs f with the board while no ioctl is being served.
  template <typename F> auto with_board(F f) {
    std::lock_guard<std::mutex> hold(mutex_);
    return f(server_.board());
  }
  UsbdevfsStats stats() {
    std::lock_guard<std::mutex> hold(mutex_);
    return server_.stats();
  }
  LinkAccount account() {
    std::lock_guard<std::mutex> hold(mutex_);
    return server_.link().account();
  }

private:
  // A node the board was served under: one for each time it was plugged
  // in, each with the plug-in its program's files belong to.
  struct Node {
    UsbdevfsBoard *board;
    uint32_t plug;
    UMockdevIoctlBase *handler;
  };
  struct Request {
    UMockdevIoctlClient *client; // a reference of its own
    uint32_t plug;
    uint64_t wake_us; // a held reap's
  };

  static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client,
                           gpointer node);
  static void on_client_gone(gpointer self, GObject *client);
  bool serve_node(std::string *error);
  // The board's own thread: the requests in the order they came, and each
  // held reap at its time.
  void serve();
  void answer(const Request &request, bool after_hold);

  UrbServer server_;
  uint16_t vid_;
  uint16_t pid_;
  int port_;
  int devnum_;
  std::string node_;
  std::string syspath_;
  UMockdevTestbed *testbed_ = nullptr;
  bool plugged_ = false;
  bool ever_plugged_ = false;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::mutex mutex_; // the server and the clients watched
  std::set<UMockdevIoctlClient *> watched_;

  std::thread thread_;
  std::mutex queue_mutex_; // taken after mutex_, never before
  std::condition_variable queue_changed_;
  std::deque<Request> incoming_;
  std::vector<Request> held_;
  bool stopping_ = false;
};

} // namespace emu

#endif

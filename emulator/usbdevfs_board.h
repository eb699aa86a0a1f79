// The emulated board behind a umockdev device node: a URB server that
// answers the usbdevfs ioctls libusb's Linux backend issues, from one Board,
// so that an unmodified program linked to the system's libusb talks to the
// model. The device record and its events are udev_device.h's; the
// descriptors, descriptors.cpp's.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace emu {

// Counts of what the program under test asked for, for benchmarks.
struct UsbdevfsStats {
  uint64_t ioctls = 0;
  uint64_t urbs = 0;
  uint64_t reaps = 0;
  uint64_t held_reaps = 0;
  uint64_t discards = 0;
  // Under the frame model: the replies given, and the frames they took in
  // all, from the frame their request was served in to the end of the
  // frame the reply was (a plain round trip's two, one posted in time).
  uint64_t timed_replies = 0;
  uint64_t reply_frames = 0;
};

// The libusb result codes a transfer fault may carry here: those that
// libusb's Linux backend can produce from a URB's outcome.
bool usbdevfs_code_supported(int code);

class UsbdevfsBoard {
public:
  // The board in port `port` (1-127) of bus 1, with device number port + 1.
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
  // The board was pulled out by its model and is still on the bus.
  bool unplug_due();
  // The device node as the program sees it, e.g. /dev/bus/usb/001/002.
  const std::string &node() const { return node_; }

  // Runs f with the board while no ioctl is being served.
  template <typename F> auto with_board(F f) {
    std::lock_guard<std::mutex> hold(mutex_);
    return f(board_);
  }
  UsbdevfsStats stats() {
    std::lock_guard<std::mutex> hold(mutex_);
    return stats_;
  }

  struct Client;
  struct Urb;

private:
  static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client,
                           gpointer self);
  static void on_client_gone(gpointer self, GObject *client);
  // The board's own thread: the requests in the order they came, and each
  // held reap at its time.
  void serve();
  void hold_reap(UMockdevIoctlClient *client, gint64 wake_us);
  void ioctl(UMockdevIoctlClient *client);
  void submit(UMockdevIoctlClient *client, Client &state,
              UMockdevIoctlData *arg);
  void reap(UMockdevIoctlClient *client, Client &state, UMockdevIoctlData *arg,
            bool after_hold);
  void discard(UMockdevIoctlClient *client, Client &state,
               UMockdevIoctlData *arg);
  Client &client_state(UMockdevIoctlClient *client);

  void control(UMockdevIoctlClient *client, Client &state,
               UMockdevIoctlData *data, UMockdevIoctlData *buffer);
  void serve_reply(Urb &urb, gint64 now);
  Urb *oldest_waiting_reply();
  void end_waiting_if_removed(gint64 now);

  Board &board_;
  uint16_t vid_;
  uint16_t pid_;
  int port_;
  std::string node_;
  std::string syspath_;
  UMockdevTestbed *testbed_ = nullptr;
  bool plugged_ = false;
  UMockdevIoctlBase *handler_ = nullptr;
  std::mutex mutex_;
  std::map<UMockdevIoctlClient *, Client *> clients_;
  UsbdevfsStats stats_;
  gint64 last_request_us_ = 0;
  // The frame model's schedule (link_timing.h), on the monotonic clock.
  EndpointSchedule out_schedule_;
  EndpointSchedule in_schedule_;
  uint64_t reported_us_ = kNoReport;
  uint64_t submissions_ = 0;
  // A reply that was on its way when the host gave up waiting: it stays in
  // the board's endpoint for the next IN transfer.
  bool carried_ = false;
  Transfer carried_transfer_;
  uint8_t carried_bytes_[kReportSize] = {};
  gint64 carried_ready_us_ = 0;

  struct Held {
    UMockdevIoctlClient *client; // a reference of its own
    gint64 wake_us;
  };
  std::thread thread_;
  std::mutex queue_mutex_; // taken after mutex_, never before
  std::condition_variable queue_changed_;
  std::deque<UMockdevIoctlClient *> incoming_; // each a reference of its own
  std::vector<Held> held_;
  bool stopping_ = false;
};

} // namespace emu

#endif

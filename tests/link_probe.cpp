// Transfers to the board through the system's libusb, for the tests under
// orvane-emu. For the frame model: N version queries in one form, plain
// (blocking calls, the reply asked for once the request is out) or posted
// (the reply transfer submitted ahead of the request); prints the mean
// time of one round trip, in microseconds on the monotonic clock. For the
// table of link cases: a script of transfers (link_script.h), printing
// what came of each step.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link_script.h"

namespace {

const unsigned char kOut = 0x02;
const unsigned char kIn = 0x81;
const int kReport = 34;
const unsigned int kTimeoutMs = 1000;

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch())
      .count();
}

void LIBUSB_CALL done(libusb_transfer *transfer) {
  ++*static_cast<int *>(transfer->user_data);
}

bool plain(libusb_device_handle *handle) {
  unsigned char request[kReport] = {0xF0};
  unsigned char reply[kReport] = {};
  int moved = 0;
  return libusb_interrupt_transfer(handle, kOut, request, kReport, &moved,
                                   kTimeoutMs) == 0 &&
         libusb_interrupt_transfer(handle, kIn, reply, kReport, &moved,
                                   kTimeoutMs) == 0 &&
         reply[0] == 0xF0;
}

bool posted(libusb_context *ctx, libusb_device_handle *handle,
            libusb_transfer *from, libusb_transfer *to) {
  unsigned char request[kReport] = {0xF0};
  unsigned char reply[kReport] = {};
  int finished = 0;
  libusb_fill_interrupt_transfer(from, handle, kIn, reply, kReport, done,
                                 &finished, kTimeoutMs);
  libusb_fill_interrupt_transfer(to, handle, kOut, request, kReport, done,
                                 &finished, kTimeoutMs);
  if (libusb_submit_transfer(from) != 0)
    return false;
  if (libusb_submit_transfer(to) != 0) {
    libusb_cancel_transfer(from);
    while (finished < 1)
      libusb_handle_events_completed(ctx, &finished);
    return false;
  }
  while (finished < 2) {
    timeval tv = {1, 0};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
  return from->status == LIBUSB_TRANSFER_COMPLETED &&
         to->status == LIBUSB_TRANSFER_COMPLETED && reply[0] == 0xF0;
}

} // namespace

int main(int argc, char **argv) {
  const bool script = argc == 3 && std::strcmp(argv[1], "script") == 0;
  if (argc != 3 || (std::strcmp(argv[1], "plain") != 0 &&
                    std::strcmp(argv[1], "posted") != 0 && !script)) {
    std::fprintf(stderr, "usage: link_probe plain|posted TRIPS\n"
                         "       link_probe script STEPS\n");
    return 2;
  }
  const bool ahead = std::strcmp(argv[1], "posted") == 0;
  const int trips = std::atoi(argv[2]);
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0)
    return 1;
  libusb_device_handle *handle =
      libusb_open_device_with_vid_pid(ctx, ORVANE_VID, ORVANE_PID);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
    std::fprintf(stderr, "link_probe: no board\n");
    return 1;
  }
  if (script) {
    std::fputs(link_script::run(ctx, handle, argv[2]).c_str(), stdout);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(ctx);
    return 0;
  }
  int status = 0;
  libusb_transfer *from = libusb_alloc_transfer(0);
  libusb_transfer *to = libusb_alloc_transfer(0);
  const int64_t start = now_us();
  for (int i = 0; i < trips && status == 0; ++i)
    if (!(ahead ? posted(ctx, handle, from, to) : plain(handle)))
      status = 3;
  const int64_t took = now_us() - start;
  libusb_free_transfer(from);
  libusb_free_transfer(to);
  std::printf("round_trip_us %lld\n",
              static_cast<long long>(took / (trips > 0 ? trips : 1)));
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(ctx);
  return status;
}

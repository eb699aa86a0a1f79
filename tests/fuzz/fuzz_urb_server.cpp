// Arbitrary sequences of usbdevfs ioctls from several open files against
// orvane-emu's URB server, with URBs of any type, endpoint and lengths,
// buffers shorter or longer than they claim, setup packets of any kind,
// discards of anything, files closed with URBs outstanding, on a board with
// or without the frame model: the server never reads or writes past the
// memory it was given (each block is a heap copy of exactly its size), a
// reaped URB never claims more than its buffer, and the board never gives
// more replies than it took requests.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "program_memory.h"

namespace {

class Input {
public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  int16_t word() {
    const uint8_t low = byte();
    return static_cast<int16_t>(low | byte() << 8);
  }
  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> out(count, 0);
    for (uint8_t &b : out)
      b = byte();
    return out;
  }

private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

struct Placed {
  uint64_t urb;
  int client;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  // One board for every input (its 16 MiB of flash would cost more than
  // the input), plugged in afresh for each.
  static emu::Board board([] {
    emu::Config config;
    config.record = false;
    return config;
  }());
  emu::Config &config = board.config();
  const uint8_t flags = in.byte();
  config.link.frames = (flags & 1) != 0;
  config.interface_class =
      (flags & 2) != 0 ? emu::InterfaceClass::Hid : emu::InterfaceClass::Vendor;
  config.kernel_driver = (flags & 4) != 0;
  config.reply_delay_us = in.byte() * 10u;
  config.serial = (flags & 16) != 0 ? "FUZZ" : "";
  board.replug(); // after the options it reads
  config.unplug_after =
      (flags & 8) != 0 ? board.counters().transfers + 1 + in.byte() % 16 : 0;
  emu::UrbServer server(board, 0x1209, 0x4f56);
  ProgramMemory memory;
  const int clients[4] = {};
  std::vector<Placed> placed;
  uint64_t now = 1000;

  auto ioctl = [&](int client, unsigned long request, uint64_t value,
                   bool after_hold = false) {
    auto arg = memory.argument(value);
    return server.ioctl(&clients[client], 0, request, *arg, now, after_hold);
  };
  auto place_urb = [&](int client, unsigned char type, unsigned char endpoint,
                       int length, std::vector<uint8_t> buffer) {
    usbdevfs_urb urb{};
    urb.type = type;
    urb.endpoint = endpoint;
    urb.buffer = reinterpret_cast<void *>(memory.place(std::move(buffer)));
    urb.buffer_length = length;
    const auto *raw = reinterpret_cast<const uint8_t *>(&urb);
    const uint64_t address =
        memory.place(std::vector<uint8_t>(raw, raw + sizeof urb));
    placed.push_back({address, client});
    return address;
  };

  while (!in.empty()) {
    const uint8_t op = in.byte();
    const int client = op >> 6;
    now += in.byte() * 50u;
    switch (op & 0x0F) {
    case 0: { // an interrupt transfer
      const uint8_t choice = in.byte();
      const unsigned char endpoint = choice < 100   ? emu::kRequestEndpoint
                                     : choice < 200 ? emu::kReplyEndpoint
                                                    : choice;
      const int length = in.word();
      std::vector<uint8_t> buffer = in.bytes(in.byte() % 80);
      ioctl(client, USBDEVFS_SUBMITURB,
            place_urb(client, USBDEVFS_URB_TYPE_INTERRUPT, endpoint, length,
                      std::move(buffer)));
      break;
    }
    case 1: { // a request on endpoint 0
      std::vector<uint8_t> buffer = in.bytes(8);
      const std::vector<uint8_t> room = in.bytes(in.byte() % 40);
      buffer.insert(buffer.end(), room.begin(), room.end());
      const int length =
          (in.byte() & 1) != 0 ? in.word() : static_cast<int>(buffer.size());
      ioctl(client, USBDEVFS_SUBMITURB,
            place_urb(client, USBDEVFS_URB_TYPE_CONTROL, in.byte() & 0x80,
                      length, std::move(buffer)));
      break;
    }
    case 2: { // a URB of any type
      const unsigned char type = in.byte();
      const unsigned char endpoint = in.byte();
      const int length = in.word();
      std::vector<uint8_t> buffer = in.bytes(in.byte() % 80);
      ioctl(client, USBDEVFS_SUBMITURB,
            place_urb(client, type, endpoint, length, std::move(buffer)));
      break;
    }
    case 3:
    case 4: { // reaps, held ones looked at again when they wake
      const uint64_t slot = memory.place(std::vector<uint8_t>(8, 0));
      emu::IoctlAnswer answer = ioctl(client, USBDEVFS_REAPURBNDELAY, slot);
      if (answer.held) {
        now = answer.wake_us;
        answer = ioctl(client, USBDEVFS_REAPURBNDELAY, slot, true);
      }
      const bool reaped = answer.result == 0;
      answer.release.clear();
      if (!reaped)
        break;
      uint64_t pointer = 0;
      std::memcpy(&pointer, memory.region(slot).data(), sizeof pointer);
      usbdevfs_urb urb;
      uint8_t *bytes = memory.find(pointer, sizeof urb);
      if (bytes == nullptr)
        std::abort();
      std::memcpy(&urb, bytes, sizeof urb);
      if (urb.actual_length < 0 || urb.actual_length > urb.buffer_length)
        std::abort();
      break;
    }
    case 5: { // a discard of one of the URBs, or of anything
      const uint8_t which = in.byte();
      const uint64_t address =
          which < placed.size() ? placed[which].urb : uint64_t(which) << 4;
      ioctl(client, USBDEVFS_DISCARDURB, address);
      break;
    }
    case 6:
    case 7: {
      const std::vector<uint8_t> number = in.bytes(sizeof(unsigned int));
      ioctl(client,
            (op & 0x0F) == 6 ? USBDEVFS_CLAIMINTERFACE
                             : USBDEVFS_RELEASEINTERFACE,
            memory.place(number));
      break;
    }
    case 8: {
      std::vector<uint8_t> query(sizeof(usbdevfs_getdriver), 0);
      query[0] = in.byte();
      ioctl(client, USBDEVFS_GETDRIVER, memory.place(query));
      break;
    }
    case 9: {
      usbdevfs_ioctl command{};
      command.ifno = in.byte() % 2;
      command.ioctl_code = static_cast<int>(
          (in.byte() & 1) != 0 ? USBDEVFS_CONNECT : USBDEVFS_DISCONNECT);
      const auto *raw = reinterpret_cast<const uint8_t *>(&command);
      ioctl(client, USBDEVFS_IOCTL,
            memory.place(std::vector<uint8_t>(raw, raw + sizeof command)));
      break;
    }
    case 10:
      ioctl(client, USBDEVFS_GET_CAPABILITIES,
            memory.place(std::vector<uint8_t>(4, 0)));
      break;
    case 11: // a pointer to nothing
      ioctl(client, USBDEVFS_SUBMITURB, in.byte());
      break;
    case 12: // the file closed
      server.client_gone(&clients[client]);
      break;
    default:
      break;
    }
    if (board.counters().replies > board.counters().requests)
      std::abort();
  }
  for (const int &client : clients)
    server.client_gone(&client);
  return 0;
}

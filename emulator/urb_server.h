// The usbdevfs ioctls that libusb's Linux backend issues on the board's
// node, answered from the board and its link model: submitting, reaping
// and discarding URBs (interrupt transfers go to the model, requests on
// endpoint 0 are answered with the board's descriptors), claiming and
// releasing interface 0, and the kernel driver's binding. It reaches the
// program's memory only through ClientBlock, so that it runs without
// umockdev (usbdevfs_board.cpp is its attachment to umockdev) and can be
// fuzzed. Every length the program gives is held to the memory it gave.
#ifndef ORVANE_EMU_URB_SERVER_H
#define ORVANE_EMU_URB_SERVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "board.h"
#include "link_model.h"

namespace emu {

// A block of the program's memory fetched for an ioctl: its bytes, written
// back to the program when the ioctl completes.
class ClientBlock {
public:
  virtual ~ClientBlock() = default;
  virtual uint8_t *bytes() = 0;
  virtual std::size_t size() const = 0;
  // Where the block lies in the program.
  virtual uint64_t address() const = 0;
  // The block of `size` bytes that the pointer at `offset` in this one
  // points to; null where the program's memory cannot be read (EFAULT).
  virtual std::unique_ptr<ClientBlock> follow(std::size_t offset,
                                              std::size_t size) = 0;
  // Makes the pointer at `offset` in this block point to `target`.
  virtual bool point_to(std::size_t offset, ClientBlock &target) = 0;
};

// What an ioctl comes to: its result and errno, or a reap held until
// wake_us, then asked again (after_hold).
struct IoctlAnswer {
  long result = 0;
  int error = 0;
  bool held = false;
  uint64_t wake_us = 0;
  // Blocks to let go of once the ioctl has completed.
  std::vector<std::unique_ptr<ClientBlock>> release;
};

// Counts of what the program under test asked for, for benchmarks.
struct UsbdevfsStats {
  uint64_t ioctls = 0;
  uint64_t urbs = 0;
  uint64_t reaps = 0;
  uint64_t held_reaps = 0;
  uint64_t discards = 0;
};

// The libusb result codes a transfer fault may carry here: those that
// libusb's Linux backend can produce from a URB's outcome.
bool usbdevfs_code_supported(int code);

class UrbServer {
public:
  // How long an empty reap waits while a transfer is outstanding: the node
  // is a plain file, so poll() never blocks and libusb would otherwise spin.
  static constexpr uint64_t kReapHoldUs = 5000;

  UrbServer(Board &board, uint16_t vid, uint16_t pid);
  ~UrbServer();
  UrbServer(const UrbServer &) = delete;
  UrbServer &operator=(const UrbServer &) = delete;

  // One ioctl of `client` (an open file of the node of the board's plug-in
  // `plug`) at now_us on the monotonic clock, its argument in `arg`.
  IoctlAnswer ioctl(const void *client, uint32_t plug, unsigned long request,
                    ClientBlock &arg, uint64_t now_us, bool after_hold = false);
  // The file was closed: its URBs go, and its claim.
  void client_gone(const void *client);

  Board &board() { return link_.board(); }
  LinkModel &link() { return link_; }
  const UsbdevfsStats &stats() const { return stats_; }

private:
  struct Urb {
    std::unique_ptr<ClientBlock> block;  // the program's usbdevfs_urb
    std::unique_ptr<ClientBlock> buffer; // and its buffer
    uint64_t address = 0;
    LinkModel::Id id = 0; // an interrupt transfer's, in the model
    // A request on endpoint 0, answered at once.
    bool control = false;
    int status = 0;
    int actual = 0;
    std::vector<uint8_t> data; // its data stage
  };
  using Urbs = std::vector<Urb>; // in submission order

  IoctlAnswer submit(const void *client, uint32_t plug, ClientBlock &arg,
                     uint64_t now_us);
  IoctlAnswer control(const void *client, std::unique_ptr<ClientBlock> block,
                      std::unique_ptr<ClientBlock> buffer);
  IoctlAnswer reap(const void *client, uint32_t plug, ClientBlock &arg,
                   uint64_t now_us, bool after_hold);
  IoctlAnswer discard(const void *client, ClientBlock &arg, uint64_t now_us);
  bool ended(const Urb &urb, uint64_t now_us) const;

  LinkModel link_;
  uint16_t vid_;
  uint16_t pid_;
  std::map<const void *, Urbs> clients_;
  LinkModel::Id next_id_ = 0;
  UsbdevfsStats stats_;
};

} // namespace emu

#endif

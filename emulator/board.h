// The emulated Orvane: the device side of the protocol, exact to the
// command set, with 16 MiB of NOR flash, device memory and fault injection.
// Both attachments (the in-process libusb stand-in and the umockdev
// launcher) drive one Board; it knows nothing of either.
#ifndef ORVANE_EMU_BOARD_H
#define ORVANE_EMU_BOARD_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board_facts.h"
#include "link_timing.h"

namespace emu {

constexpr int kReportSize = 34;
constexpr uint32_t kFlashSize = 0x1000000;
constexpr uint32_t kSectorSize = 0x10000;
constexpr uint32_t kSlotSize = 0x100000;

enum class FaultKind {
  Error,   // the transfer fails with `code`; an IN transfer loses its reply
  Timeout, // nothing moves; an IN transfer's reply is lost
  Late,    // IN only: times out, and the reply comes with the next IN
  Short,   // moves only `length` bytes and reports success
  Gone,    // the board disappears: this and every later transfer fail
};

// Where a fault strikes: the n-th transfer of the whole run (both
// directions, counted from 1), or the n-th request with an opcode (its OUT
// transfer, or with `on_reply` the IN transfer that reads its reply).
struct Fault {
  uint64_t transfer = 0;
  int opcode = -1;
  uint64_t nth = 0;
  bool on_reply = false;
  FaultKind kind = FaultKind::Timeout;
  int code = kErrorIo;
  int length = 16;
};

// Failures of the steps that open and close the link.
enum class LinkFault { Init, Open, GetDevice, Descriptor, Claim, Release };

// The class interface 0 declares. The protocol fixes the endpoints and the
// reports, not the class: a board may present itself as an HID device,
// whose reports are the same 34 bytes, described by a report descriptor.
enum class InterfaceClass { Vendor, Hid };

class StandIn;

struct Config {
  // Card state answered by each version query in turn (0: a card is
  // inserted); the last one repeats.
  std::vector<uint8_t> sd_states = {1};
  uint8_t firmware = 0x25;
  // Reply bytes 2 to 33 of the status query.
  std::array<uint8_t, 32> status{};
  std::vector<Fault> faults;
  std::set<int> failing_erase_sectors;
  // Flash addresses whose byte is programmed wrong (bit 0 flipped), as a
  // worn cell would be; the write is still acknowledged.
  std::set<uint32_t> corrupt_addresses;
  std::set<LinkFault> link_faults;
  InterfaceClass interface_class = InterfaceClass::Vendor;
  // A kernel driver matches the board and is bound to interface 0 at the
  // start (always so for an HID board, whose class driver takes it on
  // Linux); it binds again when asked to after a detach.
  bool kernel_driver = false;
  // Windows: a driver that libusb can use (WinUSB) is bound to interface 0.
  // Without one, libusb can list the board but not open it.
  bool usable_driver = true;
  // How long the board takes to answer, for the attachments that keep
  // time: in-process only under the frame model, orvane-emu always.
  uint32_t reply_delay_us = 0;
  uint32_t erase_ms = 0;
  // Reply times per opcode taken from a capture (--timing-from): the n-th
  // request of an opcode is answered after the n-th time listed, round
  // and round; an opcode listed here takes no other delay.
  std::map<int, std::vector<uint32_t>> reply_times_us;
  std::string timing_path;
  // The bus's schedule (link_timing.h).
  LinkTiming link;
  // Initial flash content, placed at address 0; the rest stays erased.
  std::vector<uint8_t> flash_image;
  // Initial device memory, placed at address 0; the rest reads as zeros.
  std::vector<uint8_t> memory_image;
  std::string dump_path; // flash written here when the run ends
  std::string serial;    // the serial number string; empty: none
  // When the board is plugged in, after the attachment starts (virtual
  // time in-process, real time under the launcher).
  uint32_t appear_ms = 0;
  // The board is pulled out after this many transfers (0: never): every
  // later transfer fails as on a vanished device, and it leaves the bus.
  uint64_t unplug_after = 0;
  // Plugged in again this long after it was pulled out (the link model's
  // clock), on the same port, as a new device.
  bool replug = false;
  uint32_t replug_ms = 0;
  std::string log_path; // one line per transfer, both directions
  bool record = true;   // keep received reports in memory
  // A recorded session answers the transfers in the model's place (see
  // replay.h): read from replay_path (of the Orvane at replay_bus:
  // replay_device when replay_bus is above 0) by load_replay.
  std::string replay_path;
  int replay_bus = 0;
  int replay_device = 0;
  bool replay_timing = false;
  std::shared_ptr<StandIn> replay;
};

struct Reply {
  std::array<uint8_t, kReportSize> data{};
  int opcode = 0;
  uint64_t nth = 0;      // which request of that opcode it answers
  uint32_t delay_us = 0; // how long the board takes to produce it
};

struct Transfer {
  int status = kOk;      // libusb result code
  int transferred = 0;   // bytes moved
  bool no_reply = false; // IN: nothing to deliver (yet)
  uint32_t delay_us = 0; // IN: when the reply is ready, after the request
};

// What answers the transfers in the model's place (a recorded session: see
// replay.h). The model hands each transfer to it and counts it, and acts as
// unplugged once the program has gone another way.
class StandIn {
public:
  virtual ~StandIn() = default;
  virtual Transfer request(const uint8_t *data, int length) = 0;
  virtual Transfer reply(uint8_t *buffer, int length) = 0;
  virtual bool diverged() const = 0;
  // The transfer it expects next is an IN transfer: a reply, or a recorded
  // failure to read one.
  virtual bool reply_next() const = 0;
  // Empty when all went as the stand-in expected; otherwise what differed.
  virtual std::string report() const = 0;
  // How long after its request the reply that comes next is there.
  virtual uint32_t next_reply_delay_us() const { return 0; }
};

struct Counters {
  uint64_t transfers = 0;
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t erases = 0;
  uint64_t blocks_written = 0;
  uint64_t blocks_read = 0;
  uint64_t address_commands = 0;
  uint64_t resets = 0;
  std::map<int, uint64_t> by_opcode;
};

class Board {
public:
  explicit Board(Config config = Config());
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // An OUT transfer of `length` bytes on endpoint 0x02.
  Transfer request(const uint8_t *data, int length);
  // An IN transfer on endpoint 0x81 into `buffer` of `length` bytes.
  Transfer reply(uint8_t *buffer, int length);
  bool reply_pending() const { return !replies_.empty(); }
  // How many replies it holds, oldest first in the queue.
  std::size_t replies_held() const { return replies_.size(); }
  // An IN transfer served now would take a reply (or, from a stand-in, the
  // recorded outcome of one): what decides whether an IN transfer that
  // waits on the bus is handed to the board.
  bool reply_to_take() const {
    return config_.replay != nullptr ? config_.replay->reply_next()
                                     : !replies_.empty();
  }
  // How long after its request the reply that comes next is ready.
  uint32_t next_reply_delay_us() const {
    if (config_.replay != nullptr)
      return config_.replay->next_reply_delay_us();
    return replies_.empty() ? 0 : replies_.front().delay_us;
  }

  // Link steps; each returns a libusb code.
  int link_step(LinkFault step) const;
  bool driver_bound() const { return driver_bound_; }
  void detach_driver() { driver_bound_ = false; }
  // Asks the kernel to bind a driver to interface 0 again: a libusb code,
  // kErrorNotFound when no driver matches the board.
  int attach_driver();
  bool claimed() const { return owner_ != nullptr; }
  // Interface 0 belongs to one opener at a time (a handle, an open file):
  // another one's claim is refused as busy, as the kernel refuses it.
  int claim(const void *owner);
  int release(const void *owner);
  bool claimed_by(const void *owner) const { return owner_ == owner; }

  std::vector<uint8_t> &flash() { return flash_; }
  const std::vector<uint8_t> &flash() const { return flash_; }
  std::vector<uint8_t> memory(uint32_t address, uint32_t size) const;
  void set_memory(uint32_t address, const std::vector<uint8_t> &bytes);

  const std::vector<std::array<uint8_t, kReportSize>> &received() const {
    return received_;
  }
  const Counters &counters() const { return counters_; }
  const Config &config() const { return config_; }
  Config &config() { return config_; }
  bool gone() const { return gone_; }
  // Pulled out after config().unplug_after transfers.
  bool unplugged() const { return unplugged_; }
  // Plugged in again after it was pulled out: the flash and the device
  // memory keep what they hold, the rest starts afresh as after a power
  // cycle (no reply waiting, no claim, the kernel driver bound again where
  // one matches); it is not pulled out again.
  void replug();
  bool in_bootloader() const { return bootloader_; }
  int jtag_slot() const { return jtag_slot_; }
  uint32_t read_address() const { return read_address_; }
  uint32_t write_address() const { return write_address_; }

  // Writes the flash to config().dump_path, if set.
  bool dump(std::string *error = nullptr) const;

private:
  const Fault *fault_for(uint64_t transfer, int opcode, uint64_t nth,
                         bool on_reply);
  void execute(const std::array<uint8_t, kReportSize> &report, uint64_t nth);
  void queue_reply(const std::array<uint8_t, kReportSize> &data, int opcode,
                   uint64_t nth, uint32_t delay_us);
  Transfer take_request(const uint8_t *data, int length);
  Transfer give_reply(uint8_t *buffer, int length);
  void log(char direction, int opcode, uint64_t nth, const Transfer &result,
           const uint8_t *data);

  Config config_;
  std::vector<uint8_t> flash_;
  std::map<uint32_t, std::array<uint8_t, 4096>> memory_;
  std::vector<bool> fired_;
  std::deque<Reply> replies_;
  std::vector<std::array<uint8_t, kReportSize>> received_;
  Counters counters_;
  std::size_t version_queries_ = 0;
  uint32_t read_address_ = 0;
  uint32_t write_address_ = 0;
  uint32_t memory_address_ = 0;
  int jtag_slot_ = 0;
  bool driver_bound_ = false;
  const void *owner_ = nullptr;
  bool gone_ = false;
  bool unplugged_ = false;
  bool bootloader_ = false;
  FILE *log_ = nullptr;
};

// The descriptors the board sends. The device descriptor and the
// configuration descriptor with everything it holds (interface, for an HID
// board its HID descriptor, the endpoints 0x81 IN and 0x02 OUT), one after
// the other; iSerialNumber is kSerialIndex when the board has a serial.
std::vector<uint8_t> usb_descriptors(const Config &config, uint16_t vid,
                                     uint16_t pid);
// The configuration descriptor alone (the part after the device
// descriptor), as GET_DESCRIPTOR returns it.
std::vector<uint8_t> configuration_descriptor(const Config &config);
// An HID board's report descriptor: one vendor-defined collection with a
// 34-byte input report and a 34-byte output report, no report IDs.
const std::vector<uint8_t> &hid_report_descriptor();
// Its HID descriptor (class descriptor 0x21), which gives the report
// descriptor's length.
std::vector<uint8_t> hid_descriptor();
// The board's answer to a request on endpoint 0, from its setup packet's
// type, request and value: the whole descriptor asked for (the device, the
// configuration, the language list, the serial number, an HID board's
// class descriptors), or nothing for a request it stalls. The host's
// wLength cuts it.
std::vector<uint8_t> descriptor_request(const Config &config, uint16_t vid,
                                        uint16_t pid, uint8_t request_type,
                                        uint8_t request, uint16_t value);

// Parses the board options shared by both attachments. Returns false with
// a message in `error` for a wrong option; `used` tells how many arguments
// were taken (1 or 2).
bool parse_board_option(Config &config, const std::vector<std::string> &args,
                        std::size_t index, std::size_t *used,
                        std::string *error);
// Text that describes the board options, for a usage message.
const char *board_options_help();

constexpr int kMaxBoards = 8;

// Parses the options of several boards (--boards N, --board K and the board
// options) into one Config per board; `seen` counts each option name per
// board. Returns false with a message in `error` for a wrong option.
bool parse_boards(const std::vector<std::string> &args,
                  std::vector<Config> *configs,
                  std::vector<std::map<std::string, int>> *seen,
                  std::string *error);

} // namespace emu

#endif

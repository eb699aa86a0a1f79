/*
 * Plays the device side of the protocol one transfer at a time: an OUT transfer carries a command
 * that may change flash, memory or an address and queue a reply, and an IN transfer takes the
 * oldest queued reply. Both directions number the transfer first, then check whether the board is
 * gone, hand over to a recorded session if one is set, and look for a configured fault before the
 * normal work. The count of an opcode's requests is kept on the OUT side and travels in the reply,
 * so both halves of an exchange carry the same number. On interface 0 a claim and a kernel driver
 * exclude each other.
 */
#include "board.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

uint32_t le32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) |
         static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
}

// Works as a wrap-around mask because the flash size is a power of two: 0xFFFFF0 + 32 is
// 0x1000010, which masks to 0x10.
constexpr uint32_t kFlashMask = kFlashSize - 1;
constexpr uint32_t kPage = 4096;

// On Linux the HID class driver binds to an HID interface as soon as the
// board is plugged in.
bool driver_at_plug(const Config &config) {
  return config.kernel_driver || config.interface_class == InterfaceClass::Hid;
}

} // namespace

// Flash starts erased (0xFF) and the image is laid over its start; an image beyond 16 MiB is cut.
// The body must read config_, since the parameter has been moved from.
Board::Board(Config config)
    : config_(std::move(config)), flash_(kFlashSize, 0xFF) {
  std::size_t n = std::min<std::size_t>(config_.flash_image.size(), kFlashSize);
  std::copy_n(config_.flash_image.begin(), n, flash_.begin());
  // The images now live in flash_ and memory_. Clearing alone would keep the capacity, so the
  // shrink asks for the memory back.
  config_.flash_image.clear();
  config_.flash_image.shrink_to_fit();
  set_memory(0, config_.memory_image);
  config_.memory_image.clear();
  config_.memory_image.shrink_to_fit();
  driver_bound_ = driver_at_plug(config_);
  fired_.assign(config_.faults.size(), false);
  // The version query indexes this list up to size() - 1, which would wrap around for an empty
  // list.
  if (config_.sd_states.empty())
    config_.sd_states.push_back(1);
  if (!config_.log_path.empty())
    log_ = std::fopen(config_.log_path.c_str(), "w");
}

Board::~Board() {
  if (log_ != nullptr)
    std::fclose(log_);
}

// Returns the first fault in list order that matches and has not struck yet, and marks it as used.
// A fault with a transfer number ignores its opcode fields. Two Error faults on request 2 of an
// opcode hit the first try and then the retry, because a request that failed this way is not
// counted and the retry is number 2 again. The pointer refers into config_.faults, so it holds
// only while that list is unchanged.
const Fault *Board::fault_for(uint64_t transfer, int opcode, uint64_t nth,
                              bool on_reply) {
  // config() is writable: faults may have been added since construction.
  if (fired_.size() < config_.faults.size())
    fired_.resize(config_.faults.size(), false);
  for (std::size_t i = 0; i < config_.faults.size(); ++i) {
    const Fault &fault = config_.faults[i];
    bool hit = fault.transfer != 0
                   ? fault.transfer == transfer
                   : fault.opcode >= 0 && fault.opcode == opcode &&
                         fault.nth == nth && fault.on_reply == on_reply;
    // Each fault strikes once: a late reply that is still queued must not
    // be held back again.
    if (hit && !fired_[i]) {
      fired_[i] = true;
      return &fault;
    }
  }
  return nullptr;
}

// Runs after the transfer, so counters_.transfers is already this transfer's own number. Only the
// bytes that moved are printed; a failed IN transfer with none moved leaves the buffer unread.
void Board::log(char direction, int opcode, uint64_t nth,
                const Transfer &result, const uint8_t *data) {
  if (log_ == nullptr)
    return;
  std::fprintf(log_, "%llu %c status=%d",
               static_cast<unsigned long long>(counters_.transfers), direction,
               result.status);
  if (opcode >= 0)
    std::fprintf(log_, " op=%02x#%llu", opcode,
                 static_cast<unsigned long long>(nth));
  else
    std::fputs(" op=-", log_);
  std::fputc(':', log_);
  for (int i = 0; i < result.transferred; ++i)
    std::fprintf(log_, " %02x", data[i]);
  std::fputc('\n', log_);
  // Flushed per line, so the log is current even if the process ends without the destructor.
  std::fflush(log_);
}

Transfer Board::request(const uint8_t *data, int length) {
  int opcode = length > 0 ? data[0] : -1;
  // Taken before take_request, which advances the count; read afterwards, a successful request
  // would be logged one too high.
  uint64_t nth = opcode >= 0 ? counters_.by_opcode[opcode] + 1 : 0;
  Transfer result = take_request(data, length);
  log('>', opcode, nth, result, data);
  return result;
}

Transfer Board::reply(uint8_t *buffer, int length) {
  // Taken before give_reply, which may remove this reply from the queue.
  int opcode = replies_.empty() ? -1 : replies_.front().opcode;
  uint64_t nth = replies_.empty() ? 0 : replies_.front().nth;
  Transfer result = give_reply(buffer, length);
  log('<', opcode, nth, result, buffer);
  return result;
}

Transfer Board::take_request(const uint8_t *data, int length) {
  uint64_t number = ++counters_.transfers;
  Transfer result;
  // With unplug_after 3, transfers 1 to 3 are served and the fourth finds the board gone. Failed
  // transfers count too.
  if (config_.unplug_after != 0 && number > config_.unplug_after)
    gone_ = unplugged_ = true;
  if (gone_) {
    result.status = kErrorNoDevice;
    return result;
  }
  // The recorded session replaces the model: no fault is looked up, no command is executed and no
  // reply is queued here.
  if (config_.replay != nullptr) {
    result = config_.replay->request(data, length);
    if (config_.replay->diverged())
      gone_ = unplugged_ = true;
    else
      ++counters_.requests;
    return result;
  }
  int opcode = length > 0 ? data[0] : -1;
  // Only a proposed number: it is stored further down, once the request has got past the faults
  // that stop it.
  uint64_t nth = opcode >= 0 ? counters_.by_opcode[opcode] + 1 : 0;
  const Fault *fault = fault_for(number, opcode, nth, false);
  bool execute_it = true;
  int moved = length;
  if (fault != nullptr) {
    switch (fault->kind) {
    case FaultKind::Gone:
      gone_ = true;
      result.status = kErrorNoDevice;
      return result;
    case FaultKind::Error:
      result.status = fault->code;
      return result;
    case FaultKind::Timeout:
      result.status = kErrorTimeout;
      return result;
    case FaultKind::Late:
      // The board got it, but the host never learnt so.
      result.status = kErrorTimeout;
      moved = 0;
      break;
    // The host sees success with fewer bytes, but the command is not executed and so no reply is
    // queued. The request still counts.
    case FaultKind::Short:
      moved = std::min(fault->length, length);
      result.transferred = moved;
      execute_it = false;
      break;
    }
  } else {
    result.transferred = length;
  }
  ++counters_.requests;
  if (opcode >= 0)
    counters_.by_opcode[opcode] = nth;
  // A short packet is not a report: the firmware drops it.
  if (!execute_it || length < kReportSize)
    return result;
  // A longer transfer is cut to its first 34 bytes.
  std::array<uint8_t, kReportSize> report;
  std::copy_n(data, kReportSize, report.begin());
  if (config_.record)
    received_.push_back(report);
  execute(report, nth);
  return result;
}

Transfer Board::give_reply(uint8_t *buffer, int length) {
  uint64_t number = ++counters_.transfers;
  Transfer result;
  if (config_.unplug_after != 0 && number > config_.unplug_after)
    gone_ = unplugged_ = true;
  if (gone_) {
    result.status = kErrorNoDevice;
    return result;
  }
  if (config_.replay != nullptr) {
    result = config_.replay->reply(buffer, length);
    if (config_.replay->diverged())
      gone_ = unplugged_ = true;
    else if (result.status == kOk)
      ++counters_.replies;
    return result;
  }
  // Without a queued reply the opcode is -1, which no opcode fault matches, so only a fault set by
  // transfer number can strike.
  const Reply *head = replies_.empty() ? nullptr : &replies_.front();
  const Fault *fault =
      fault_for(number, head ? head->opcode : -1, head ? head->nth : 0, true);
  if (fault != nullptr) {
    switch (fault->kind) {
    case FaultKind::Gone:
      gone_ = true;
      result.status = kErrorNoDevice;
      return result;
    case FaultKind::Error:
      if (head)
        replies_.pop_front();
      result.status = fault->code;
      return result;
    // The reply is dropped along with the timeout, so the next IN transfer gets the following
    // reply, not this one.
    case FaultKind::Timeout:
      if (head)
        replies_.pop_front();
      result.status = kErrorTimeout;
      result.no_reply = true;
      return result;
    case FaultKind::Late:
      // Stays queued: the next IN transfer receives it.
      result.status = kErrorTimeout;
      result.no_reply = true;
      return result;
    case FaultKind::Short:
      break;
    }
  }
  if (head == nullptr) {
    result.status = kErrorTimeout;
    result.no_reply = true;
    return result;
  }
  // Whatever does not fit is lost, since the whole reply leaves the queue: a Short fault of 16
  // delivers 16 bytes and discards the other 18.
  int moved = std::min(length, kReportSize);
  if (fault != nullptr && fault->kind == FaultKind::Short)
    moved = std::min(moved, fault->length);
  // Head points into the queue, so data and delay must be read before the pop.
  std::copy_n(head->data.begin(), moved, buffer);
  result.transferred = moved;
  result.delay_us = head->delay_us;
  ++counters_.replies;
  replies_.pop_front();
  return result;
}

void Board::queue_reply(const std::array<uint8_t, kReportSize> &data,
                        int opcode, uint64_t nth, uint32_t delay_us) {
  Reply reply;
  reply.data = data;
  reply.opcode = opcode;
  reply.nth = nth;
  reply.delay_us = delay_us;
  replies_.push_back(reply);
}

// Expects a full report. Each answer starts with the request's first two bytes and zeros
// elsewhere; the cases fill in the rest, and whether it is sent is decided at the end.
void Board::execute(const std::array<uint8_t, kReportSize> &report,
                    uint64_t nth) {
  const int opcode = report[0];
  std::array<uint8_t, kReportSize> answer{};
  answer[0] = report[0];
  answer[1] = report[1];
  uint32_t delay = config_.reply_delay_us;
  switch (opcode) {
  case 0x01: // read block
    for (int i = 0; i < 32; ++i)
      answer[2 + i] = flash_[(read_address_ + i) & kFlashMask];
    read_address_ = (read_address_ + 32) & kFlashMask;
    ++counters_.blocks_read;
    break;
  case 0x02: // write block: NOR programming only clears bits
    for (int i = 0; i < 32; ++i) {
      uint32_t at = (write_address_ + i) & kFlashMask;
      // Programming 0x3C over 0xF0 leaves 0x30; a cleared bit returns to 1 only through an erase,
      // apart from the flip below.
      flash_[at] &= report[2 + i];
      if (config_.corrupt_addresses.count(at) != 0)
        flash_[at] ^= 0x01;
    }
    write_address_ = (write_address_ + 32) & kFlashMask;
    ++counters_.blocks_written;
    break;
  case 0x03: { // erase sector
    // One byte gives 0 to 255, and 256 sectors of 64 KiB are exactly the flash, so the fill cannot
    // run past its end.
    int sector = report[2];
    ++counters_.erases;
    if (config_.failing_erase_sectors.count(sector) != 0) {
      answer[2] = 0xFF;
    } else {
      std::fill_n(flash_.begin() +
                      static_cast<std::ptrdiff_t>(sector) * kSectorSize,
                  kSectorSize, 0xFF);
      answer[2] = 0x00;
    }
    delay = config_.erase_ms * 1000;
    break;
  }
  case 0x04: // status query: one reply, after which the 0x00 report follows
    std::copy(config_.status.begin(), config_.status.end(), answer.begin() + 2);
    break;
  case 0x06: { // start core: answers the size its slot's prefix gives
    // Slot numbers wrap at 16: slot 17 gives 0x1100000, masked to 0x100000, the base of slot 1.
    uint32_t base = (static_cast<uint32_t>(report[1]) * kSlotSize) & kFlashMask;
    answer[2] = flash_[base];
    answer[3] = flash_[base + 1];
    answer[4] = flash_[base + 2];
    break;
  }
  case 0x07: // FPGA reset
    ++counters_.resets;
    break;
  case 0x08: // JTAG slot
    jtag_slot_ = report[2];
    answer[3] = report[2];
    break;
  case 0x90: { // memory read
    std::vector<uint8_t> bytes = memory(le32(&report[2]), 32);
    std::copy(bytes.begin(), bytes.end(), answer.begin() + 2);
    break;
  }
  case 0x92: // memory write address
    memory_address_ = le32(&report[2]);
    break;
  case 0x93: { // memory write data
    // The count comes from the host; the limit of 32 keeps the copy inside the report. The address
    // advances by the bytes stored, so a short chunk leaves no gap before the next.
    int count = std::min<int>(report[1], 32);
    set_memory(
        memory_address_,
        std::vector<uint8_t>(report.begin() + 2, report.begin() + 2 + count));
    memory_address_ += static_cast<uint32_t>(count);
    break;
  }
  case 0x9F: // memory write end
    break;
  case 0xB0:
    read_address_ = le32(&report[2]) & kFlashMask;
    ++counters_.address_commands;
    break;
  case 0xB1:
    write_address_ = le32(&report[2]) & kFlashMask;
    ++counters_.address_commands;
    break;
  case 0xF0: { // version: card state and firmware
    // States {1, 0} answer 1, 0, 0 and so on.
    std::size_t i = std::min(version_queries_, config_.sd_states.size() - 1);
    ++version_queries_;
    answer[2] = config_.sd_states[i];
    answer[3] = config_.firmware;
    break;
  }
  case 0xF1:
    bootloader_ = true;
    break;
  default:
    break;
  }
  // A listed time replaces the general and the erase delay. Requests count from 1, so with three
  // times listed the fourth request takes index 0 again.
  auto timed = config_.reply_times_us.find(opcode);
  if (timed != config_.reply_times_us.end() && !timed->second.empty() &&
      nth > 0)
    delay = timed->second[(nth - 1) % timed->second.size()];
  if (opcode_replies(opcode))
    queue_reply(answer, opcode, nth, delay);
}

// Memory is sparse, in 4096-byte pages. The lookup is per byte because a range may cross pages: 32
// bytes from 0x1FF8 take 8 from page 1 and 24 from page 2. A page never written reads as zeros and
// is not created.
std::vector<uint8_t> Board::memory(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> bytes(size, 0);
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t at = address + i;
    auto page = memory_.find(at / kPage);
    if (page != memory_.end())
      bytes[i] = page->second[at % kPage];
  }
  return bytes;
}

void Board::set_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    uint32_t at = address + static_cast<uint32_t>(i);
    // Creates a missing page filled with zeros, so the bytes around the written ones read as
    // before.
    auto &page = memory_[at / kPage];
    page[at % kPage] = bytes[i];
  }
}

void Board::replug() {
  gone_ = unplugged_ = false;
  // The transfer count carries on across the replug, so a limit left in place would pull the board
  // out again at the next transfer.
  config_.unplug_after = 0;
  replies_.clear();
  read_address_ = write_address_ = memory_address_ = 0;
  jtag_slot_ = 0;
  bootloader_ = false;
  owner_ = nullptr;
  driver_bound_ = driver_at_plug(config_);
}

// Gives kOk unless this step is configured to fail; Init, GetDevice and Descriptor share the
// general error.
int Board::link_step(LinkFault step) const {
  if (config_.link_faults.count(step) == 0)
    return kOk;
  switch (step) {
  case LinkFault::Open:
    return kErrorAccess;
  case LinkFault::Claim:
    return kErrorBusy;
  case LinkFault::Release:
    return kErrorNotFound;
  default:
    return kErrorOther;
  }
}

int Board::attach_driver() {
  // The kernel binds nothing to an interface that has a driver, usbfs too.
  if (owner_ != nullptr || driver_bound_)
    return kErrorBusy;
  if (!config_.kernel_driver && config_.interface_class != InterfaceClass::Hid)
    return kErrorNotFound;
  driver_bound_ = true;
  return kOk;
}

// The owner is only compared, never dereferenced. The same owner may claim again, but a bound
// driver refuses everyone until detach_driver is called.
int Board::claim(const void *owner) {
  int code = link_step(LinkFault::Claim);
  if (code == kOk && owner_ != nullptr && owner_ != owner)
    code = kErrorBusy;
  if (code == kOk && driver_bound_)
    code = kErrorBusy;
  if (code == kOk)
    owner_ = owner;
  return code;
}

// A configured failure or a wrong owner leaves the existing claim in place.
int Board::release(const void *owner) {
  int code = link_step(LinkFault::Release);
  if (code == kOk && (owner_ == nullptr || owner_ != owner))
    code = kErrorNotFound;
  if (code == kOk)
    owner_ = nullptr;
  return code;
}

bool Board::dump(std::string *error) const {
  if (config_.dump_path.empty())
    return true;
  FILE *file = std::fopen(config_.dump_path.c_str(), "wb");
  bool ok = file != nullptr &&
            std::fwrite(flash_.data(), 1, flash_.size(), file) == flash_.size();
  // Buffered bytes may reach the disk only at the close, so a failed close means a failed dump
  // even if every write succeeded.
  if (file != nullptr && std::fclose(file) != 0)
    ok = false;
  if (!ok && error != nullptr)
    *error = "cannot write the flash dump: " + config_.dump_path;
  return ok;
}

} // namespace emu

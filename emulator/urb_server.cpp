/*
 * Answers a client's usbfs ioctls on the board's node as the Linux kernel would, with a link model
 * deciding how and when interrupt transfers end. A submitted URB is filed under its client
 * together with the blocks of client memory it uses, stays there until a reap hands it back, and
 * its blocks are let go with that reap's answer. Control requests on endpoint 0 bypass the link
 * and are complete as soon as they are filed. Discarding a URB only cancels it in the link, so the
 * client still has to reap it. The caller passes the time in, and a reap that finds nothing ready
 * may be answered as held, to be asked again later.
 */
#include "urb_server.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "capture_format.h"

namespace emu {

namespace {

const char kDriverName[] = "usbhid";
const int kSetupSize = 8;

// The status a URB completes with for a libusb code, as the recorder writes
// it: libusb's Linux backend turns it back into the same code where it can
// (usbdevfs_code_supported), and into an I/O error otherwise.
int urb_status(int code) {
  // A code that a URB status cannot express is replaced by kErrorIo before the conversion.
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

IoctlAnswer answer(long result, int error) {
  IoctlAnswer done;
  done.result = result;
  done.error = error;
  return done;
}

IoctlAnswer failed(int error) { return answer(-1, error); }

// The block must cover a whole usbdevfs_urb, as submit makes sure when it fetches one; the
// reference is good only while the block lives.
usbdevfs_urb &urb_of(ClientBlock &block) {
  return *reinterpret_cast<usbdevfs_urb *>(block.bytes());
}

} // namespace

bool usbdevfs_code_supported(int code) {
  // Out of memory counts as supported although no URB status carries it: submit reports it as a
  // failing ioctl with ENOMEM.
  return capture_format::urb_gives_result(code) || code == kErrorTimeout ||
         code == kErrorNoMem;
}

UrbServer::UrbServer(Board &board, uint16_t vid, uint16_t pid)
    : link_(board, true), vid_(vid), pid_(pid) {}

UrbServer::~UrbServer() = default;

IoctlAnswer UrbServer::ioctl(const void *client, uint32_t plug,
                             unsigned long request, ClientBlock &arg,
                             uint64_t now_us, bool after_hold) {
  // A held reap comes through here a second time with after_hold set, and must not count as
  // another ioctl of the client.
  if (!after_hold)
    ++stats_.ioctls;
  Board &board = link_.board();
  // A board that left the bus answers nothing but the collection of what
  // was already under way, and, from the plug-in it left, a URB, which
  // the board counts as any transfer sent to it.
  const bool current = plug == link_.plug();
  if (request == USBDEVFS_REAPURBNDELAY)
    return reap(client, plug, arg, now_us, after_hold);
  if (request == USBDEVFS_DISCARDURB)
    return discard(client, arg, now_us);
  // A URB for an earlier plug-in does not get here and falls to the ENODEV below, without reaching
  // the link.
  if (request == USBDEVFS_SUBMITURB && current)
    return submit(client, plug, arg, now_us);
  if (board.unplugged() || !current)
    return failed(ENODEV);

  switch (request) {
  case USBDEVFS_GET_CAPABILITIES: {
    auto caps = arg.follow(0, sizeof(uint32_t));
    if (caps == nullptr)
      return failed(EFAULT);
    uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                     USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps->bytes(), &value, sizeof value);
    return answer(0, 0);
  }
  case USBDEVFS_GETDRIVER: {
    auto data = arg.follow(0, sizeof(usbdevfs_getdriver));
    if (data == nullptr)
      return failed(EFAULT);
    auto *query = reinterpret_cast<usbdevfs_getdriver *>(data->bytes());
    // The name stays null for another interface and for one that nobody holds, and both give
    // ENODATA. A claim is looked at before the kernel driver.
    const char *name = nullptr;
    if (query->interface == kInterface)
      name = board.claimed()        ? "usbfs"
             : board.driver_bound() ? kDriverName
                                    : nullptr;
    if (name == nullptr)
      return failed(ENODATA);
    std::snprintf(query->driver, sizeof query->driver, "%s", name);
    return answer(0, 0);
  }
  case USBDEVFS_IOCTL: {
    auto data = arg.follow(0, sizeof(usbdevfs_ioctl));
    if (data == nullptr)
      return failed(EFAULT);
    const auto *command = reinterpret_cast<usbdevfs_ioctl *>(data->bytes());
    const int ifno = command->ifno;
    // The code is a signed int in the struct. Widened directly, one with its top bit set would be
    // sign-extended where long has 64 bits: 0x80045510 would become 0xffffffff80045510 and equal
    // no request constant.
    const unsigned long code = static_cast<unsigned int>(command->ioctl_code);
    if (code != USBDEVFS_DISCONNECT && code != USBDEVFS_CONNECT)
      return failed(ENOTTY);
    if (ifno != kInterface)
      return failed(EINVAL);
    if (code == USBDEVFS_CONNECT) {
      // The kernel's result: 1 when a driver bound, 0 when none matched.
      int bound = board.attach_driver();
      if (bound == kErrorNotFound)
        return answer(0, 0);
      return bound == kOk ? answer(1, 0) : failed(EBUSY);
    }
    // ENODATA is what libusb reads as "no driver attached", so detaching when none is bound
    // reaches the program as not found rather than as an I/O error.
    if (!board.driver_bound())
      return failed(ENODATA);
    board.detach_driver();
    return answer(0, 0);
  }
  case USBDEVFS_CLAIMINTERFACE:
  case USBDEVFS_RELEASEINTERFACE: {
    auto data = arg.follow(0, sizeof(unsigned int));
    if (data == nullptr)
      return failed(EFAULT);
    unsigned int interface = 0;
    std::memcpy(&interface, data->bytes(), sizeof interface);
    if (interface != kInterface)
      return failed(request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
    int code = request == USBDEVFS_CLAIMINTERFACE ? board.claim(client)
                                                  : board.release(client);
    // The link hears of the end of the claim only once the board has accepted the release; a
    // refused release changes nothing there.
    if (code == kOk && request == USBDEVFS_RELEASEINTERFACE)
      link_.end_claim(client, now_us);
    return code == kOk ? answer(0, 0) : failed(interface_errno(code));
  }
  default:
    std::fprintf(stderr, "orvane-emu: unhandled ioctl 0x%lx\n", request);
    return failed(ENOTTY);
  }
}

IoctlAnswer UrbServer::submit(const void *client, uint32_t plug,
                              ClientBlock &arg, uint64_t now_us) {
  std::unique_ptr<ClientBlock> block = arg.follow(0, sizeof(usbdevfs_urb));
  if (block == nullptr)
    return failed(EFAULT);
  const usbdevfs_urb &request = urb_of(*block);
  Board &board = link_.board();
  // Either direction bit is accepted for endpoint 0. A control URB too short for the 8-byte setup
  // packet fails this test and ends as EINVAL below, so the control method can read the setup
  // without checking. It does not pass through the link, hence its own test for an unplugged
  // board.
  if (request.type == USBDEVFS_URB_TYPE_CONTROL &&
      (request.endpoint & 0x7F) == 0 && request.buffer_length >= kSetupSize) {
    if (board.unplugged())
      return failed(ENODEV);
    auto buffer =
        block->follow(offsetof(usbdevfs_urb, buffer),
                      static_cast<std::size_t>(request.buffer_length));
    if (buffer == nullptr)
      return failed(EFAULT);
    return control(client, std::move(block), std::move(buffer));
  }
  // A negative length has to be refused before it is cast to size_t further down, where -1 would
  // become an enormous size.
  const bool in = request.endpoint == kReplyEndpoint;
  if (request.type != USBDEVFS_URB_TYPE_INTERRUPT ||
      (!in && request.endpoint != kRequestEndpoint) ||
      request.buffer_length < 0)
    return failed(EINVAL);
  // The kernel claims the interface for a file that has not, unless
  // another file holds it.
  if (!board.unplugged() && !board.claimed_by(client)) {
    int claimed = board.claim(client);
    if (claimed != kOk)
      return failed(interface_errno(claimed));
  }
  const int length = request.buffer_length;
  std::unique_ptr<ClientBlock> buffer;
  // A transfer of no bytes has no buffer: the client's pointer is not followed, and the link and
  // the later reap are given null.
  if (length > 0) {
    buffer = block->follow(offsetof(usbdevfs_urb, buffer),
                           static_cast<std::size_t>(length));
    if (buffer == nullptr)
      return failed(EFAULT);
  }
  ++stats_.urbs;
  LinkModel::Submission submission;
  // The link knows the transfer by this number and not by the URB's address, which a client may
  // use again for its next transfer.
  submission.id = ++next_id_;
  submission.owner = client;
  submission.in = in;
  submission.data = buffer != nullptr ? buffer->bytes() : nullptr;
  submission.length = length;
  submission.plug = plug;
  const int code = link_.submit(submission, now_us);
  if (code != kOk)
    return failed(ENODEV);
  // The host could not take it on at all.
  const LinkOutcome *outcome = link_.outcome(submission.id);
  if (outcome != nullptr && outcome->code == kErrorNoMem &&
      !outcome->cancelled) {
    // Taking the outcome removes it from the link. No Urb is filed for it, as a client whose
    // submission failed has nothing to reap.
    link_.take(submission.id, nullptr);
    return failed(ENOMEM);
  }
  Urb urb;
  // The address is read before the block is moved into the Urb, since `block` is null afterwards.
  urb.address = block->address();
  urb.block = std::move(block);
  urb.buffer = std::move(buffer);
  urb.id = submission.id;
  clients_[client].push_back(std::move(urb));
  return answer(0, 0);
}

// Requests on endpoint 0: the standard descriptors (device, configuration,
// the language list and the serial number) and an HID board's class
// descriptors; the board stalls every other request.
IoctlAnswer UrbServer::control(const void *client,
                               std::unique_ptr<ClientBlock> block,
                               std::unique_ptr<ClientBlock> buffer) {
  // The setup packet's 16-bit fields are little-endian. The bytes 80 06 00 01 00 00 12 00 give
  // type 0x80, request 6, value 0x0100, index 0 and wanted 18: a read of the device descriptor.
  const uint8_t *setup = buffer->bytes();
  const int type = setup[0];
  const int request = setup[1];
  const int value = setup[2] | setup[3] << 8;
  const int index = setup[4] | setup[5] << 8;
  const int wanted = setup[6] | setup[7] << 8;
  Board &board = link_.board();
  // usbfs sends a request to an interface only for the file that holds the
  // interface, claiming it first where it can: not while a kernel driver
  // has it.
  if ((type & 0x1F) == 0x01) {
    int claimed = index != kInterface        ? kErrorNotFound
                  : board.claimed_by(client) ? kOk
                                             : board.claim(client);
    // This fails the ioctl itself, so no URB is filed; a stall, in contrast, is a successful
    // submission whose URB completes with an error.
    if (claimed != kOk)
      return failed(interface_errno(claimed));
  }
  std::vector<uint8_t> answered = descriptor_request(
      board.config(), vid_, pid_, static_cast<uint8_t>(type),
      static_cast<uint8_t>(request), static_cast<uint16_t>(value));
  ++stats_.urbs;
  Urb urb;
  urb.address = block->address();
  urb.control = true;
  if (answered.empty()) {
    urb.status = urb_status(kErrorPipe);
  } else {
    // The host's wLength cuts the answer, and so does the buffer it gave,
    // whatever wLength says.
    answered.resize(std::min({answered.size(), static_cast<std::size_t>(wanted),
                              buffer->size() - std::size_t(kSetupSize)}));
    // The count leaves out the setup packet. An 18-byte descriptor asked for with wLength 9 gives
    // 9, and only 4 if the buffer has 12 bytes, 8 of them setup. The data waits in the Urb, and
    // the client's buffer is filled when the URB is reaped.
    urb.actual = static_cast<int>(answered.size());
    urb.data = answered;
  }
  urb.block = std::move(block);
  urb.buffer = std::move(buffer);
  clients_[client].push_back(std::move(urb));
  return answer(0, 0);
}

bool UrbServer::ended(const Urb &urb, uint64_t now_us) const {
  return urb.control || link_.ends_at(urb.id) <= now_us;
}

IoctlAnswer UrbServer::reap(const void *client, uint32_t plug, ClientBlock &arg,
                            uint64_t now_us, bool after_hold) {
  ++stats_.reaps;
  // The link is brought up to now_us before the search asks it which transfers have ended.
  link_.catch_up(now_us);
  Urbs &urbs = clients_[client];
  // The search goes in order of submission and passes over what is still under way, so a finished
  // control request is handed out even while an older reply is pending.
  auto ready = std::find_if(urbs.begin(), urbs.end(),
                            [&](const Urb &urb) { return ended(urb, now_us); });
  if (ready == urbs.end()) {
    // Tested only once nothing is ready, so a client can collect all its ended URBs after an
    // unplugging before it sees ENODEV.
    if (link_.board().unplugged() || plug != link_.plug())
      return failed(ENODEV);
    // With no URB filed there is nothing to wait for, and a reap that was held once is not held
    // again: both get EAGAIN at once.
    if (urbs.empty() || after_hold)
      return failed(EAGAIN);
    ++stats_.held_reaps;
    IoctlAnswer held;
    held.held = true;
    // The hold ends at the earlier of the two times: a report due in 300 us wakes the client then,
    // if kReapHoldUs is longer.
    held.wake_us =
        std::min(now_us + kReapHoldUs, link_.next_report(client, now_us));
    return held;
  }
  // Moved out first, because the erase destroys the list's element and leaves `ready` invalid.
  Urb urb = std::move(*ready);
  urbs.erase(ready);
  usbdevfs_urb &reaped = urb_of(*urb.block);
  if (urb.control) {
    reaped.status = urb.status;
    reaped.actual_length = urb.actual;
    // The data goes behind the setup packet, which stays in place: 18 bytes fill offsets 8 to 25
    // of the buffer.
    if (urb.actual > 0)
      std::memcpy(urb.buffer->bytes() + kSetupSize, urb.data.data(),
                  static_cast<std::size_t>(urb.actual));
  } else {
    const LinkOutcome outcome = link_.take(
        urb.id, urb.buffer != nullptr ? urb.buffer->bytes() : nullptr);
    // Cancellation goes before the outcome's code, since -ENOENT is how Linux marks a URB that was
    // discarded.
    reaped.status = outcome.cancelled ? -ENOENT : urb_status(outcome.code);
    reaped.actual_length = outcome.actual;
  }
  IoctlAnswer done = answer(0, 0);
  auto pointer = arg.follow(0, sizeof(void *));
  // A failure here replaces the whole answer, so the blocks are added to its release list only
  // afterwards; added earlier, they would be lost with it.
  if (pointer == nullptr || !pointer->point_to(0, *urb.block))
    done = failed(EFAULT);
  done.release.push_back(std::move(pointer));
  // Null for a transfer of no bytes, so whoever works through the release list has to expect null
  // entries.
  done.release.push_back(std::move(urb.buffer));
  done.release.push_back(std::move(urb.block));
  return done;
}

IoctlAnswer UrbServer::discard(const void *client, ClientBlock &arg,
                               uint64_t now_us) {
  ++stats_.discards;
  // The ioctl's argument is the URB's address itself, so its bytes are copied and not followed.
  // Starting from zero leaves the upper half clear when the argument has only 4 bytes.
  uint64_t address = 0;
  std::memcpy(&address, arg.bytes(), std::min(sizeof address, arg.size()));
  for (Urb &urb : clients_[client]) {
    if (urb.address != address)
      continue;
    // Complete already: the kernel no longer holds it, libusb reaps it.
    if (urb.control || link_.cancel(urb.id, now_us) != kOk)
      return failed(EINVAL);
    // The URB stays in the client's list, and a later reap returns it with the cancelled status.
    return answer(0, 0);
  }
  return failed(EINVAL);
}

void UrbServer::client_gone(const void *client) {
  auto found = clients_.find(client);
  if (found != clients_.end()) {
    // The link drops the client's transfers before the list with their ids and memory blocks is
    // erased. The claim is looked at outside this branch, since a client can hold the interface
    // without ever having submitted or reaped.
    link_.drop(client);
    clients_.erase(found);
  }
  // Closing the node gives up its interface, as usbfs does.
  if (link_.board().claimed_by(client))
    link_.board().release(client);
}

} // namespace emu

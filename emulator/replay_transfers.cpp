// The board's transfers taken out of a capture, for the replay: which
// device is the Orvane, and its interrupt transfers paired and checked
// against what the board can do.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "capture_format.h"
#include "replay.h"

namespace emu {

namespace {

using capture_format::kLinkUsbPcap;
using capture_format::kTransferControl;
using capture_format::kTransferInterrupt;

// Every message about the capture names its frame through this, so that the user can find the
// packet in a capture viewer.
std::string frame_text(uint64_t frame) {
  return "frame " + std::to_string(frame);
}

std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

std::string hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
  return text;
}

// The data a request's submission or a reply's completion carries: whole,
// and no longer than the board's endpoints move.
bool take_data(const CaptureEvent &event, const char *what,
               std::vector<uint8_t> *data, std::string *error) {
  // The event's length is what the transfer carried and data_length what the capture kept of it. A
  // request with 64 bytes sent and 40 kept is refused, since the replay compares requests byte for
  // byte and could not tell what the other 24 were.
  if (event.cut || event.data_length < event.length) {
    *error = frame_text(event.frame) + ": the " + what +
             "'s data was cut short by the capture's snap length";
    return false;
  }
  // A transfer of exactly kMaxCapturedTransfer bytes still passes; only a longer one is refused.
  if (event.data_length > kMaxCapturedTransfer) {
    *error = frame_text(event.frame) + ": a " + what + " of " +
             std::to_string(event.data_length) +
             " bytes; the Orvane's endpoints move at most " +
             std::to_string(kMaxCapturedTransfer);
    return false;
  }
  data->assign(event.data, event.data + event.data_length);
  return true;
}

std::string device_text(int bus, int device) {
  return "bus " + std::to_string(bus) + " device " + std::to_string(device);
}

} // namespace

bool recorded_transfers(const uint8_t *bytes, std::size_t size, uint16_t vid,
                        uint16_t pid, int bus, int device,
                        std::vector<RecordedTransfer> *transfers,
                        RecordedDevice *chosen, std::string *error) {
  // First pass: which devices use the board's endpoints, and which of them
  // the capture shows to be something else.
  using Key = std::pair<int, int>;
  // Keyed by bus and device number, so the listing comes out in that order. Submissions alone are
  // counted: a transfer with both its events in the capture counts once, and a device seen only
  // completing transfers is no candidate.
  std::map<Key, uint64_t> candidates;
  std::map<Key, std::pair<uint16_t, uint16_t>> identities;
  // The identity of a device needs 12 bytes of its descriptor, as the product id ends at byte 11;
  // a shorter read is passed over. Both ids are little-endian: bytes 0x34 0x12 at 8 and 9 give
  // vendor 0x1234. When a bus and device number is described more than once, the last description
  // counts.
  bool walked = walk_capture(
      bytes, size,
      [&](const CaptureEvent &event) {
        const Key key(event.bus, event.device);
        if (event.transfer_type == kTransferInterrupt && !event.completion &&
            (event.endpoint == kRequestEndpoint ||
             event.endpoint == kReplyEndpoint))
          ++candidates[key];
        // A device descriptor read during enumeration names the device.
        if (event.transfer_type == kTransferControl && event.completion &&
            event.endpoint == 0x80 && event.data_length >= 12 &&
            event.data[0] == 18 && event.data[1] == 1)
          identities[key] = {
              static_cast<uint16_t>(event.data[8] | event.data[9] << 8),
              static_cast<uint16_t>(event.data[10] | event.data[11] << 8)};
        return true;
      },
      error);
  if (!walked)
    return false;
  // A candidate without a descriptor in the capture stays, because a recording begun after
  // enumeration does not show one. The iterator moves on either through erase or through the
  // increment; doing both would skip an entry.
  for (auto it = candidates.begin(); it != candidates.end();) {
    auto identity = identities.find(it->first);
    if (identity != identities.end() &&
        identity->second != std::make_pair(vid, pid))
      it = candidates.erase(it);
    else
      ++it;
  }
  auto listing = [&]() {
    std::string text;
    for (const auto &entry : candidates)
      text += "\n  " + device_text(entry.first.first, entry.first.second) +
              ": " + std::to_string(entry.second) +
              (entry.second == 1 ? " transfer" : " transfers");
    return text;
  };
  Key key;
  if (bus > 0) {
    key = Key(bus, device);
    // The device asked for must have passed the same filter as the others, so naming it does not
    // admit one whose descriptor gives other ids.
    if (candidates.count(key) == 0) {
      *error = "the capture holds no transfers of an Orvane at " +
               device_text(bus, device) +
               (candidates.empty() ? std::string()
                                   : "; it holds these:" + listing());
      return false;
    }
  } else if (candidates.empty()) {
    *error = "the capture holds no Orvane: no interrupt transfers on "
             "endpoints 0x02 and 0x81 of a device " +
             hex16(vid) + ":" + hex16(pid);
    return false;
  } else if (candidates.size() > 1) {
    *error = "the capture holds several Orvanes; choose one with "
             "--replay-device BUS:DEVICE:" +
             listing();
    return false;
  } else {
    key = candidates.begin()->first;
  }

  // Second pass: the chosen board's transfers, in the order of their
  // submission, each completed by the event with its id.
  std::vector<RecordedTransfer> found;
  // Ids can come again in a capture, so each id and endpoint has a queue of positions in `found`,
  // oldest first. Positions are kept rather than pointers because `found` moves its elements as it
  // grows.
  std::map<std::pair<uint64_t, uint8_t>, std::deque<std::size_t>> pending;
  // Positions in `found` still without a completion, in ascending order; the checks after the walk
  // need both its last and its first member.
  std::set<std::size_t> open;
  walked = walk_capture(
      bytes, size,
      [&](const CaptureEvent &event) {
        if (event.bus != key.first || event.device != key.second)
          return true;
        const std::string where = frame_text(event.frame);
        const uint8_t number = event.endpoint & 0x7F;
        if (number == 0)
          return true; // control transfers: enumeration, descriptors
        if (event.endpoint != kRequestEndpoint &&
            event.endpoint != kReplyEndpoint) {
          *error = where + ": a transfer on endpoint " + hex8(event.endpoint) +
                   ", which the Orvane does not have (it uses 0x02 and 0x81)";
          return false;
        }
        if (event.transfer_type != kTransferInterrupt) {
          *error = where + ": endpoint " + hex8(event.endpoint) +
                   " carries a transfer of type " +
                   std::to_string(event.transfer_type) +
                   "; the Orvane's are interrupt transfers";
          return false;
        }
        const bool in = event.endpoint == kReplyEndpoint;
        const std::pair<uint64_t, uint8_t> id(event.id, event.endpoint);
        if (!event.completion) {
          RecordedTransfer transfer;
          transfer.in = in;
          transfer.submitted_us = event.time_us;
          transfer.frame = event.frame;
          if (!in && !take_data(event, "request", &transfer.request, error))
            return false;
          // The size before the push is the position the new transfer is about to take, so both
          // entries must be made before it is appended.
          pending[id].push_back(found.size());
          open.insert(found.size());
          found.push_back(std::move(transfer));
          return true;
        }
        auto waiting = pending.find(id);
        if (waiting == pending.end() || waiting->second.empty()) {
          *error = where + " completes a transfer whose submission is not "
                           "in the capture (was it started in the middle of "
                           "a session?)";
          return false;
        }
        // The oldest submission with this id is completed first: with positions 3 and 5 waiting
        // under one id, the first completion goes to 3 and the next to 5.
        const std::size_t index = waiting->second.front();
        waiting->second.pop_front();
        open.erase(index);
        RecordedTransfer &transfer = found[index];
        transfer.result = event.result;
        transfer.completed_us = event.time_us;
        if (in) {
          // The data is taken whatever the result code, so a failed reply keeps the bytes that
          // came with it. The frame then moves from the submission to the completion, where the
          // reply's data stands.
          if (!take_data(event, "reply", &transfer.reply, error))
            return false;
          transfer.moved = event.data_length;
          transfer.frame = event.frame;
        } else if (event.result != kOk) {
          transfer.moved = 0;
        } else if (event.link_type == kLinkUsbPcap) {
          // USBPcap's completion of an OUT transfer tells no byte count
          // worth reading, as the Windows backend does not.
          transfer.moved = static_cast<uint32_t>(transfer.request.size());
        } else {
          // The count is held to the request's size: a completion telling 80 bytes for a request
          // of 64 is recorded as 64 moved.
          transfer.moved = std::min<uint32_t>(
              event.length, static_cast<uint32_t>(transfer.request.size()));
        }
        return true;
      },
      error);
  if (!walked)
    return false;
  // A transfer still under way when the capture stopped is left out, but
  // only at the end: one that never completes before others did is damage.
  while (!found.empty() && open.count(found.size() - 1) != 0) {
    open.erase(found.size() - 1);
    found.pop_back();
  }
  // The first member is the earliest submission that was left open, and its frame is still that of
  // the submission, since only a completion changes it.
  if (!open.empty()) {
    *error = frame_text(found[*open.begin()].frame) +
             ": a transfer that never completes, though later ones do";
    return false;
  }
  // The caller's outputs are written only here, so a refused capture leaves them as they were. The
  // count is of the transfers kept, which can be lower than the one in the listing when some were
  // dropped at the end.
  chosen->bus = key.first;
  chosen->device = key.second;
  chosen->transfers = found.size();
  *transfers = std::move(found);
  return true;
}

} // namespace emu

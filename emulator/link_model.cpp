#include "link_model.h"

#include <algorithm>

namespace emu {

LinkModel::LinkModel(Board &board, bool timed) : board_(board), timed_(timed) {}

// A reply transfer receives one packet from the board at most, however
// much room the program gave it.
int LinkModel::reply_room(const Pending &pending) const {
  return std::min<int>(pending.length, kMaxPacket);
}

LinkModel::Pending *LinkModel::find(Id id) {
  for (Pending &pending : pending_)
    if (pending.id == id)
      return &pending;
  return nullptr;
}

const LinkModel::Pending *LinkModel::find(Id id) const {
  for (const Pending &pending : pending_)
    if (pending.id == id)
      return &pending;
  return nullptr;
}

bool LinkModel::has(Id id) const { return find(id) != nullptr; }

const LinkModel::Pending *LinkModel::oldest_waiting(bool in) const {
  for (const Pending &pending : pending_)
    if (pending.phase == Phase::Waiting && pending.in == in)
      return &pending;
  return nullptr;
}

// When the request of the reply the board gives next was served: the last
// request's time where the board keeps no queue of its own (a replay).
uint64_t LinkModel::reply_request_us() const {
  const std::size_t held = board_.replies_held();
  if (held == 0 || reply_requests_us_.size() < held)
    return request_us_;
  return reply_requests_us_[reply_requests_us_.size() - held];
}

// When the bus serves the transfer that waits longest on one endpoint, or
// kNever: a reply transfer only once the board has a reply for it, at the
// first turn at which the reply is ready.
uint64_t LinkModel::next_service(bool in, const Pending **which) const {
  *which = oldest_waiting(in);
  if (*which == nullptr || (in && !board_.reply_to_take()))
    return kNever;
  const LinkTiming &timing = board_.config().link;
  const bool delays = timed_ || timing.frames;
  // A request is ready when submitted, a reply its time after the request.
  const uint64_t ready =
      !in ? 0
          : reply_request_us() + (delays ? board_.next_reply_delay_us() : 0);
  return serve_time(timing, in, in ? in_ : out_, (*which)->submitted_us,
                    reported_us_, ready);
}

// The bus's next step: the earliest service or time-out, a service first
// at the same moment. False when there is none.
bool LinkModel::next_step(uint64_t *at, Id *which, bool *service) const {
  *at = kNever;
  bool found = false;
  for (bool in : {false, true}) {
    const Pending *pending = nullptr;
    const uint64_t when = next_service(in, &pending);
    if (when < *at) {
      *at = when;
      *which = pending->id;
      *service = true;
      found = true;
    }
  }
  for (const Pending &pending : pending_)
    if (pending.phase != Phase::Finished && pending.deadline_us < *at) {
      *at = pending.deadline_us;
      *which = pending.id;
      *service = false;
      found = true;
    }
  return found;
}

Transfer LinkModel::to_board(Pending &pending) {
  if (pending.in)
    return board_.reply(pending.reply.data(), reply_room(pending));
  return board_.request(pending.request.data(), pending.length);
}

void LinkModel::note_unplug(uint64_t at) {
  if (board_.unplugged() && unplugged_us_ == kNever)
    unplugged_us_ = at;
}

void LinkModel::finish(Pending &pending, int code, int actual, uint64_t at) {
  pending.phase = Phase::Finished;
  pending.outcome.code = code;
  pending.outcome.actual = actual;
  pending.outcome.at_us = at;
}

// A time-out from the board means nothing came back on the bus: the host
// learns of it only when the transfer's own time-out expires.
void LinkModel::settle(Pending &pending, const Transfer &result, uint64_t at) {
  if (result.status == kErrorTimeout) {
    pending.phase = Phase::Held;
    pending.outcome.actual = result.transferred;
    return;
  }
  finish(pending, result.status, result.transferred, at);
}

// The bus serves a transfer: the board takes the request or gives a reply,
// faults and all.
void LinkModel::serve(Pending &pending, uint64_t at) {
  const uint64_t asked = reply_request_us();
  const std::size_t held = board_.replies_held();
  const Transfer result = to_board(pending);
  note_unplug(at);
  mark_served(pending.in ? in_ : out_, at);
  if (!pending.in) {
    request_us_ = at;
    for (std::size_t queued = held; queued < board_.replies_held(); ++queued)
      reply_requests_us_.push_back(at);
  }
  while (reply_requests_us_.size() > board_.replies_held())
    reply_requests_us_.pop_front();
  const LinkTiming &timing = board_.config().link;
  const uint64_t report = report_time(timing, at);
  if (pending.in && timing.frames && result.status == kOk && !result.no_reply) {
    ++account_.replies;
    account_.reply_frames += report / kFrameUs - asked / kFrameUs;
  }
  settle(pending, result, report);
}

// A board that left the bus or stopped answering ends whatever else it had
// in flight, as the kernel ends the URBs of a device that went away; each
// one is counted by the board, as any transfer sent to it is.
void LinkModel::end_if_removed(uint64_t at) {
  if (!removed())
    return;
  for (Pending &pending : pending_) {
    if (pending.phase == Phase::Finished)
      continue;
    if (pending.phase == Phase::Waiting)
      serve(pending, at);
    finish(pending, kErrorNoDevice, 0, at);
  }
}

// A reply transfer that ends unserved (its time-out, a cancel) was one the
// board saw, as one that finds no reply is: the board counts it, a fault on
// it strikes, and a replay whose capture has no such transfer there tells
// so. Not so when the board has a reply that is not ready yet, which stays
// for the next reply transfer.
bool LinkModel::hand_unserved_reply(Pending &pending, Transfer *result) {
  if (!pending.in || board_.reply_to_take() || removed())
    return false;
  *result = board_.reply(pending.reply.data(), reply_room(pending));
  return true;
}

void LinkModel::expire(Pending &pending) {
  const uint64_t at = pending.deadline_us;
  if (pending.phase == Phase::Waiting) {
    Transfer result;
    if (hand_unserved_reply(pending, &result)) {
      note_unplug(at);
      if (result.status != kErrorTimeout)
        settle(pending, result, at);
      end_if_removed(at);
      if (pending.phase == Phase::Finished)
        return;
    }
  }
  finish(pending, kErrorTimeout,
         pending.phase == Phase::Held ? pending.outcome.actual : 0, at);
}

void LinkModel::catch_up(uint64_t now_us) {
  uint64_t at = 0;
  Id which = 0;
  bool service = false;
  while (next_step(&at, &which, &service) && at <= now_us) {
    Pending &pending = *find(which);
    if (!service) {
      expire(pending);
      continue;
    }
    serve(pending, at);
    end_if_removed(at);
  }
}

uint64_t LinkModel::next_event(uint64_t now_us) const {
  uint64_t at = kNever;
  Id which = 0;
  bool service = false;
  next_step(&at, &which, &service);
  uint64_t next = at > now_us ? at : kNever;
  for (const Pending &pending : pending_)
    if (pending.phase == Phase::Finished && pending.outcome.at_us > now_us)
      next = std::min(next, pending.outcome.at_us);
  return next;
}

uint64_t LinkModel::next_report(const void *owner, uint64_t now_us) const {
  const LinkTiming &timing = board_.config().link;
  uint64_t next = kNever;
  for (bool in : {false, true}) {
    const Pending *pending = nullptr;
    const uint64_t when = next_service(in, &pending);
    if (when != kNever && pending->owner == owner)
      next = std::min(next, std::max(now_us, report_time(timing, when)));
  }
  for (const Pending &pending : pending_) {
    if (pending.owner != owner)
      continue;
    next = std::min(next, pending.phase == Phase::Finished
                              ? std::max(now_us, pending.outcome.at_us)
                              : pending.deadline_us);
  }
  return next;
}

uint64_t LinkModel::ends_at(Id id) const {
  const Pending *pending = find(id);
  return pending != nullptr && pending->phase == Phase::Finished
             ? pending->outcome.at_us
             : kNever;
}

const LinkOutcome *LinkModel::outcome(Id id) const {
  const Pending *pending = find(id);
  return pending != nullptr && pending->phase == Phase::Finished
             ? &pending->outcome
             : nullptr;
}

void LinkModel::ended(uint64_t now_us, const void *owner,
                      std::vector<Id> *ids) const {
  std::vector<std::pair<uint64_t, Id>> found;
  for (const Pending &pending : pending_)
    if (pending.phase == Phase::Finished && pending.outcome.at_us <= now_us &&
        (owner == nullptr || pending.owner == owner))
      found.push_back({pending.outcome.at_us, pending.id});
  // pending_ is in submission order, which a stable sort keeps.
  std::stable_sort(
      found.begin(), found.end(),
      [](const std::pair<uint64_t, Id> &a, const std::pair<uint64_t, Id> &b) {
        return a.first < b.first;
      });
  ids->clear();
  for (const auto &entry : found)
    ids->push_back(entry.second);
}

LinkOutcome LinkModel::take(Id id, uint8_t *buffer) {
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [id](const Pending &p) { return p.id == id; });
  if (found == pending_.end())
    return LinkOutcome();
  const LinkOutcome outcome = found->outcome;
  if (found->in && buffer != nullptr && outcome.actual > 0)
    std::copy_n(found->reply.begin(), outcome.actual, buffer);
  reported_us_ = outcome.at_us;
  pending_.erase(found);
  return outcome;
}

int LinkModel::drop(const void *owner) {
  int running = 0;
  for (const Pending &pending : pending_)
    if (pending.owner == owner && pending.phase != Phase::Finished)
      ++running;
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [owner](const Pending &pending) {
                                  return pending.owner == owner;
                                }),
                 pending_.end());
  return running;
}

int LinkModel::end_claim(const void *owner, uint64_t now_us) {
  catch_up(now_us);
  std::vector<Id> running;
  for (const Pending &pending : pending_)
    if (pending.owner == owner && pending.phase != Phase::Finished)
      running.push_back(pending.id);
  for (Id id : running)
    cancel(id, now_us);
  return static_cast<int>(running.size());
}

void LinkModel::forget(Id id) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [id](const Pending &p) { return p.id == id; }),
                 pending_.end());
}

void LinkModel::time_out(Id id, uint64_t now_us) {
  Pending *pending = find(id);
  if (pending == nullptr || pending->phase == Phase::Finished)
    return;
  pending->deadline_us = now_us;
  expire(*pending);
}

int LinkModel::submit(const Submission &submission, uint64_t now_us) {
  catch_up(now_us);
  if (submission.plug != plug_)
    return kErrorNoDevice;
  if (removed()) {
    // Counted by the board as the blocking call's transfer is.
    if (submission.in) {
      std::array<uint8_t, kMaxPacket> ignored;
      board_.reply(ignored.data(),
                   std::min<int>(submission.length, kMaxPacket));
    } else {
      board_.request(submission.data, submission.length);
    }
    note_unplug(now_us);
    return kErrorNoDevice;
  }
  Pending pending;
  pending.id = submission.id;
  pending.owner = submission.owner;
  pending.in = submission.in;
  pending.submitted_us = now_us;
  pending.length = std::max(submission.length, 0);
  if (submission.timeout_us != 0)
    pending.deadline_us = now_us + submission.timeout_us;
  if (!submission.in && pending.length > 0)
    pending.request.assign(submission.data, submission.data + pending.length);
  pending_.push_back(std::move(pending));
  catch_up(now_us);
  return kOk;
}

int LinkModel::cancel(Id id, uint64_t now_us) {
  catch_up(now_us);
  Pending *pending = find(id);
  if (pending == nullptr || pending->phase == Phase::Finished)
    return kErrorNotFound;
  if (pending->phase == Phase::Waiting) {
    Transfer ignored;
    if (hand_unserved_reply(*pending, &ignored)) {
      note_unplug(now_us);
      end_if_removed(now_us);
    }
  }
  finish(*pending, kOk, 0, now_us);
  pending->outcome.cancelled = true;
  return kOk;
}

uint64_t LinkModel::replug_at_us() const {
  const Config &config = board_.config();
  if (!board_.unplugged() || !config.replug || unplugged_us_ == kNever)
    return kNever;
  return unplugged_us_ + uint64_t(config.replug_ms) * 1000;
}

void LinkModel::replug() {
  board_.replug();
  ++plug_;
  unplugged_us_ = kNever;
  out_ = EndpointSchedule();
  in_ = EndpointSchedule();
  request_us_ = 0;
  reply_requests_us_.clear();
  reported_us_ = kNoReport;
}

std::string link_account_text(const LinkAccount &account) {
  return "frame model: " + std::to_string(account.replies) + " replies in " +
         std::to_string(account.reply_frames) +
         " frames from their requests' frames";
}

int first_device_number(int port) { return port + 1; }

int next_device_number(int last, const std::vector<int> &in_use) {
  int number = last;
  for (int tries = 0; tries < 126; ++tries) {
    number = number >= 127 ? 2 : number + 1;
    if (std::find(in_use.begin(), in_use.end(), number) == in_use.end())
      return number;
  }
  return number;
}

} // namespace emu

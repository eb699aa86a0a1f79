// The board's side of the link, one model under every attachment: the
// transfers a program has submitted to the board's two endpoints and what
// becomes of each. The bus serves a request when its schedule says, and the
// board takes it; it serves a reply transfer only once the board has a
// reply ready for it, so a reply stays in the board's IN endpoint until a
// reply transfer takes it (one that comes late goes to the next one, as on
// a real board). A transfer ends with the board's result, at its own
// time-out, when the program cancels it, or when the board leaves the bus;
// a board pulled out may come back (--replug-after). The schedule is
// link_timing.h's, the reply and erase times the board's, on a clock the
// attachment gives with each call (virtual in-process, monotonic under
// orvane-emu). The in-process stand-in (fake_libusb.cpp) and orvane-emu's
// URB server (urb_server.cpp) translate their calls into it and its
// outcomes back; neither keeps a transfer's state of its own.
#ifndef ORVANE_EMU_LINK_MODEL_H
#define ORVANE_EMU_LINK_MODEL_H

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board.h"
#include "link_timing.h"

namespace emu {

constexpr uint64_t kNever = UINT64_MAX;

// What became of a transfer.
struct LinkOutcome {
  // The board's result (a libusb code); kErrorTimeout when the transfer's
  // own time-out ended it, kErrorNoDevice when the board left the bus.
  int code = kOk;
  bool cancelled = false; // the program cancelled it before it was served
  int actual = 0;         // bytes moved
  uint64_t at_us = 0;     // when the program learns of it
};

// The model's own account under the frame model: the replies the board
// gave, and the frames they took in all, from the frame their request was
// served in to the end of the frame the reply was served in (a plain round
// trip's two, one posted in time).
struct LinkAccount {
  uint64_t replies = 0;
  uint64_t reply_frames = 0;
};

// The account as both attachments print it: "frame model: N replies in M
// frames from their requests' frames".
std::string link_account_text(const LinkAccount &account);

class LinkModel {
public:
  // Chosen by the attachment, unique among the transfers the model has.
  using Id = uint64_t;

  // `timed`: the board's reply and erase times count without the frame
  // model too (orvane-emu's real time); in-process they count only under
  // it, and a reply is there the moment its request was taken.
  LinkModel(Board &board, bool timed);
  LinkModel(const LinkModel &) = delete;
  LinkModel &operator=(const LinkModel &) = delete;

  Board &board() { return board_; }
  const Board &board() const { return board_; }

  struct Submission {
    Id id = 0;
    const void *owner = nullptr;   // what closing drops it with
    bool in = false;               // the reply endpoint, else the request's
    const uint8_t *data = nullptr; // a request's bytes, copied
    int length = 0;
    uint64_t timeout_us = 0; // 0: none
    uint32_t plug = 0;       // the plug-in it was sent to (plug())
  };
  // A transfer submitted at now_us: kOk, or the code that refuses it: for a
  // board that is gone, kErrorNoDevice, counted by the board as every
  // transfer sent to it is; for one sent to an earlier plug-in of a board
  // that came back, kErrorNoDevice without the board seeing it.
  int submit(const Submission &submission, uint64_t now_us);
  // Cancels a transfer at now_us: kOk when it was outstanding (it ends
  // cancelled, learnt of at once), kErrorNotFound when the bus served it
  // already or its time-out ended it (it ends as it did), or when the model
  // does not have it.
  int cancel(Id id, uint64_t now_us);
  // Runs every service and time-out due by now_us, in the order they fall.
  void catch_up(uint64_t now_us);
  // The next moment after now_us at which the bus does something or a
  // completion is learnt of, or kNever.
  uint64_t next_event(uint64_t now_us) const;
  // When the program next learns of one of `owner`'s transfers, as far as
  // it can be told at now_us (a reply not yet taken from the board can
  // bring it forward), or kNever.
  uint64_t next_report(const void *owner, uint64_t now_us) const;
  // When the transfer ends for the program; kNever while it runs or when
  // the model does not have it.
  uint64_t ends_at(Id id) const;
  // How it ended; null while it runs or when the model does not have it.
  const LinkOutcome *outcome(Id id) const;
  // The transfers ended by now_us, of `owner` (every owner's when null),
  // in the order they ended, and in submission order at the same moment.
  void ended(uint64_t now_us, const void *owner, std::vector<Id> *ids) const;
  // Hands back an ended transfer and forgets it: its outcome, and a reply's
  // bytes into `buffer` (outcome.actual of them). What the program learns
  // then is the last completion reported (link_timing.h).
  LinkOutcome take(Id id, uint8_t *buffer);
  // Forgets `owner`'s transfers, ended or not (its handle or its file was
  // closed); returns how many were still running.
  int drop(const void *owner);
  // `owner` gave the board's interface up at now_us: its transfers still
  // running end cancelled, as the kernel kills them (a program reaps them
  // later, or never); returns how many.
  int end_claim(const void *owner, uint64_t now_us);
  // Forgets one transfer, ended or not (the program freed it).
  void forget(Id id);
  // Ends a running transfer at now_us as its time-out would (a wait for it
  // that nothing else can end).
  void time_out(Id id, uint64_t now_us);
  bool has(Id id) const;

  // The board's plug-ins, counted from 0: a board pulled out that comes
  // back is a new device.
  uint32_t plug() const { return plug_; }
  // When the board pulled out comes back (Config::replug_ms), or kNever.
  uint64_t replug_at_us() const;
  // Plugs it in again: the board starts afresh (Board::replug), the link
  // with it.
  void replug();

  const LinkAccount &account() const { return account_; }

private:
  enum class Phase {
    Waiting,  // submitted, not yet served
    Held,     // served, but nothing came back: it ends at its time-out
    Finished, // its outcome is known, learnt of from outcome.at_us
  };
  struct Pending {
    Id id = 0;
    const void *owner = nullptr;
    bool in = false;
    Phase phase = Phase::Waiting;
    uint64_t submitted_us = 0;
    uint64_t deadline_us = kNever;
    int length = 0;
    std::vector<uint8_t> request;            // a request's bytes
    std::array<uint8_t, kMaxPacket> reply{}; // a reply's
    LinkOutcome outcome;
  };

  bool removed() const { return board_.gone() || board_.unplugged(); }
  int reply_room(const Pending &pending) const;
  Pending *find(Id id);
  const Pending *find(Id id) const;
  const Pending *oldest_waiting(bool in) const;
  uint64_t reply_request_us() const;
  uint64_t next_service(bool in, const Pending **which) const;
  bool next_step(uint64_t *at, Id *which, bool *service) const;
  Transfer to_board(Pending &pending);
  void serve(Pending &pending, uint64_t at);
  void settle(Pending &pending, const Transfer &result, uint64_t at);
  void finish(Pending &pending, int code, int actual, uint64_t at);
  void end_if_removed(uint64_t at);
  bool hand_unserved_reply(Pending &pending, Transfer *result);
  void expire(Pending &pending);
  void note_unplug(uint64_t at);

  Board &board_;
  bool timed_;
  std::vector<Pending> pending_; // in submission order
  EndpointSchedule out_;
  EndpointSchedule in_;
  uint64_t request_us_ = 0; // when the last request was served
  // When the request of each reply the board holds was served, oldest
  // first; replies taken or lost leave from the front. A reply kept past its
  // transfer's time-out is ready its delay after its own request, whatever
  // requests were served since.
  std::deque<uint64_t> reply_requests_us_;
  uint64_t reported_us_ = kNoReport;
  uint32_t plug_ = 0;
  uint64_t unplugged_us_ = kNever;
  LinkAccount account_;
};

// Device numbers on the emulated bus, as the kernel gives them: the board
// in port p first has p + 1 (the hub has 1), and a board plugged in again
// the next number after the last one given, round from 2 after 127,
// skipping those in use.
int first_device_number(int port);
int next_device_number(int last, const std::vector<int> &in_use);

} // namespace emu

#endif

// The link's timing model, shared by the in-process stand-in (on the
// virtual clock) and orvane-emu's URB server (on the real one): without
// frames, transfers are served as soon as they are submitted and a reply
// is there once its request was taken (the URB server adds the board's
// reply time); with frames, a full-speed host controller's schedule. Time
// is cut into 1 ms frames; each endpoint is served at most once a frame,
// at its turn, a fixed offset into the frame; a transfer is served from
// the frame after the one it was submitted in; an IN turn finds the
// board's reply only if it was ready by then; a completion is reported at
// the end of the frame it happened in. docs/developing.md says what the
// model assumes.
#ifndef ORVANE_EMU_LINK_TIMING_H
#define ORVANE_EMU_LINK_TIMING_H

#include <cstdint>

namespace emu {

constexpr uint64_t kFrameUs = 1000;

// Where the endpoints' turns fall by default: the OUT endpoint early in
// the frame, the IN endpoint after it, one full-speed packet later.
constexpr uint32_t kDefaultOutTurnUs = 100;
constexpr uint32_t kDefaultInTurnUs = 200;

struct LinkTiming {
  bool frames = false;
  uint32_t out_turn_us = kDefaultOutTurnUs;
  uint32_t in_turn_us = kDefaultInTurnUs;
};

// One endpoint's place in the schedule: the last frame it was served in.
struct EndpointSchedule {
  bool served = false;
  uint64_t frame = 0;
};

// No completion reported yet.
constexpr uint64_t kNoReport = UINT64_MAX;

// The frame from which a transfer submitted at `submitted_us` may be
// served. The program is taken to react at once: a transfer submitted in
// the frame that began with the report of its last completion
// (`reported_us`, a frame's start, or kNoReport) counts as submitted
// before that frame, in time for it; any other goes to the next frame.
uint64_t first_frame(uint64_t submitted_us, uint64_t reported_us);

// When the endpoint serves a transfer submitted at `submitted_us` whose
// data is ready at `ready_us` (a reply's; 0 for a request, ready when
// submitted). Without frames: at once, when both are.
uint64_t serve_time(const LinkTiming &timing, bool in,
                    const EndpointSchedule &endpoint, uint64_t submitted_us,
                    uint64_t reported_us, uint64_t ready_us);

// Marks the endpoint served at `served_us`.
void mark_served(EndpointSchedule &endpoint, uint64_t served_us);

// When a transfer served at `served_us` is reported to the program: at the
// end of its frame, or at once without frames.
uint64_t report_time(const LinkTiming &timing, uint64_t served_us);

// Parses --frame-offsets' OUT_US,IN_US (each below a frame's length).
bool parse_frame_offsets(const char *text, LinkTiming *timing);

// Parses a time in milliseconds with up to three decimals ("0.1", "2",
// "1.25") into microseconds, at most `max_ms`.
bool parse_ms_with_fraction(const char *text, uint32_t max_ms,
                            uint32_t *micros);

} // namespace emu

#endif

// The progress bar, fed by the library's progress meter.
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "orvane.h"
#include "stop_signals.h"
#include "tool.h"

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// The scale given to the library at registration. A fraction that reaches it forces a redraw even
// inside the kRedraw interval.
const uint32_t kScale = 1000;
const auto kRedraw = std::chrono::milliseconds(100);

} // namespace

struct ProgressBar::State {
  std::vector<ProgressBar::Phase> phases;
  // -1 until the first phase starts. It can also run past the last entry, so it is checked against
  // both ends before it is used as an index.
  int phase = -1;
  Clock::time_point started;
  Clock::time_point drawn;
  uint64_t done = 0;
  std::size_t width = 0; // of the line drawn last, to blank its rest
  bool line_open = false;
  BoardRun *board = nullptr; // one board of several: its layer draws
};

namespace {

using State = ProgressBar::State;

// The default board's bar: the flat progress callback has no user pointer.
State *active = nullptr;

// Rounds to the nearest second: 89.6 gives "1:30" and 3725 gives "1:02:05".
std::string duration_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                  s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Needs state.phase to be a valid index; the callers check it. A board receives the raw numbers,
// otherwise the line is built here for standard error.
void draw(State &state, Clock::time_point now) {
  const ProgressBar::Phase &phase = state.phases[state.phase];
  if (state.board != nullptr) {
    state.board->progress(phase.name, state.done, phase.total);
    state.drawn = now;
    state.line_open = true;
    return;
  }
  // An empty phase counts as complete, which also avoids dividing by zero.
  double percent = phase.total == 0 ? 100.0 : 100.0 * state.done / phase.total;
  double seconds = std::chrono::duration<double>(now - state.started).count();
  std::string line = phase.name;
  line.resize(std::max<std::size_t>(line.size(), 9), ' ');
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %5.1f%%  ", percent);
  line += numbers;
  line += size_text(state.done) + " / " + size_text(phase.total);
  // Very early rates would be erratic, and with nothing done the time left would divide by zero.
  // With 1 of 4 MiB done after 2 s, the line shows 512.0 KiB/s and 0:06 left.
  if (seconds > 0.2 && state.done > 0) {
    double rate = state.done / seconds;
    line += "  " + size_text(static_cast<uint64_t>(rate)) + "/s";
    if (state.done < phase.total)
      line += "  " + duration_text((phase.total - state.done) / rate) + " left";
  }
  std::size_t shown = line.size();
  // The carriage return moves back without erasing, so a shorter line is padded: 52 characters
  // after 60 get 8 spaces. The width kept is the one without padding.
  if (shown < state.width)
    line.append(state.width - shown, ' ');
  state.width = shown;
  // Marked open before it is drawn: a notice printed in between only adds
  // an empty line, while one printed after an unmarked draw would be
  // appended to the bar.
  stop_signals_line_open(1);
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  state.drawn = now;
  state.line_open = true;
}

// Does nothing once the line is closed, so the destructor can follow finish() without a second
// line. With complete set, the bar is drawn at its total even if the last report fell short;
// otherwise it shows the point reached.
void end_line(State &state, bool complete) {
  if (!state.line_open)
    return;
  if (complete)
    state.done = state.phases[state.phase].total;
  draw(state, Clock::now());
  if (state.board != nullptr) {
    state.line_open = false;
    return;
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  stop_signals_line_open(0);
  state.line_open = false;
  state.width = 0;
}

// A report with both values zero starts the next phase; others update the current one. Reports
// before the first phase or after the last are ignored.
int progress_of(State &state, uint32_t fraction, uint32_t position) {
  Clock::time_point now = Clock::now();
  if (fraction == 0 && position == 0) {
    // The library starts a phase only when the one before is complete.
    if (state.phase >= 0 && state.phase < static_cast<int>(state.phases.size()))
      end_line(state, true);
    ++state.phase;
    state.started = now;
    state.done = 0;
    if (state.phase < static_cast<int>(state.phases.size()))
      draw(state, now);
    return 0;
  }
  if (state.phase < 0 || state.phase >= static_cast<int>(state.phases.size()))
    return 0;
  const ProgressBar::Phase &phase = state.phases[state.phase];
  // While erasing, the position is the index of the sector just erased.
  uint64_t done = phase.unit_bytes > 1
                      ? (static_cast<uint64_t>(position) + 1) * phase.unit_bytes
                      : position;
  // The last sector may extend past the data: for 5000 bytes in units of 4096, position 1 gives
  // 8192, which is capped to 5000.
  state.done = std::min<uint64_t>(done, phase.total);
  // Limits drawing to about ten times a second, except at the end of a phase.
  if (now - state.drawn >= kRedraw || fraction >= kScale)
    draw(state, now);
  return 0;
}

int on_progress(uint32_t fraction, uint32_t position) {
  return active != nullptr ? progress_of(*active, fraction, position) : 0;
}

int on_board_progress(void *user, uint32_t fraction, uint32_t position) {
  return progress_of(*static_cast<State *>(user), fraction, position);
}

} // namespace

// With quiet set, or when standard error is not a terminal, no state is created and no callback
// registered, so the other methods do nothing. A board skips that test because its layer does the
// drawing.
ProgressBar::ProgressBar(const Options &options, std::vector<Phase> phases) {
  BoardRun *board = options.board;
  if (board == nullptr && (options.quiet || !isatty(fileno(stderr))))
    return;
  if (board != nullptr && board->handle == nullptr)
    return;
  state_ = new State();
  state_->board = board;
  state_->phases = std::move(phases);
  if (board != nullptr) {
    orvane_handle_set_progress(board->handle, kScale, on_board_progress,
                               state_);
  } else {
    active = state_;
    progress_set_callback(kScale, on_progress);
  }
}

// Only ends the line; the callback stays registered until the destructor runs.
void ProgressBar::finish() {
  if (state_ != nullptr && state_->phase >= 0 &&
      state_->phase < static_cast<int>(state_->phases.size()))
    end_line(*state_, true);
}

ProgressBar::~ProgressBar() {
  if (state_ == nullptr)
    return;
  // Left without finish(): the operation failed, the bar stays where it got.
  if (state_->phase >= 0 &&
      state_->phase < static_cast<int>(state_->phases.size()))
    end_line(*state_, false);
  // The callback is detached before the state is deleted, since a later report would otherwise use
  // freed memory.
  if (state_->board != nullptr) {
    orvane_handle_set_progress(state_->board->handle, 100, nullptr, nullptr);
  } else {
    progress_set_callback(100, nullptr);
    active = nullptr;
  }
  delete state_;
}

// The order must match the library's, as progress_of() simply moves to the next entry at each
// start. Erasing reports sector indexes, writing reports bytes, hence the different units.
std::vector<ProgressBar::Phase> write_phases(uint32_t size) {
  return {{"erasing", size, SECTOR_SIZE}, {"writing", size, 1}};
}

// Each slot is erased and written before the next: first 2 with count 2 gives erasing slot 2,
// writing slot 2, erasing slot 3, writing slot 3.
std::vector<ProgressBar::Phase> slot_phases(uint32_t first, uint32_t count) {
  std::vector<ProgressBar::Phase> phases;
  for (uint32_t slot = first; slot < first + count; ++slot) {
    std::string which = " slot " + std::to_string(slot);
    phases.push_back({"erasing" + which, SLOT_SIZE, SECTOR_SIZE});
    phases.push_back({"writing" + which, SLOT_SIZE, 1});
  }
  return phases;
}

} // namespace tool

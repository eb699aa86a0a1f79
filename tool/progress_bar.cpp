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

const uint32_t kScale = 1000;
const auto kRedraw = std::chrono::milliseconds(100);

struct State {
  std::vector<ProgressBar::Phase> phases;
  int phase = -1;
  Clock::time_point started;
  Clock::time_point drawn;
  uint64_t done = 0;
  std::size_t width = 0; // of the line drawn last, to blank its rest
  bool line_open = false;
  bool worker = false; // progress goes to the worker's channel
};

State *active = nullptr;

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

void draw(State &state, Clock::time_point now) {
  const ProgressBar::Phase &phase = state.phases[state.phase];
  if (state.worker) {
    worker_event({{"progress",
                   {{"phase", phase.name},
                    {"done", state.done},
                    {"total", phase.total}}}});
    state.drawn = now;
    state.line_open = true;
    return;
  }
  double percent = phase.total == 0 ? 100.0 : 100.0 * state.done / phase.total;
  double seconds = std::chrono::duration<double>(now - state.started).count();
  std::string line = phase.name;
  line.resize(std::max<std::size_t>(line.size(), 9), ' ');
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %5.1f%%  ", percent);
  line += numbers;
  line += size_text(state.done) + " / " + size_text(phase.total);
  if (seconds > 0.2 && state.done > 0) {
    double rate = state.done / seconds;
    line += "  " + size_text(static_cast<uint64_t>(rate)) + "/s";
    if (state.done < phase.total)
      line += "  " + duration_text((phase.total - state.done) / rate) + " left";
  }
  std::size_t shown = line.size();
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

void end_line(State &state, bool complete) {
  if (!state.line_open)
    return;
  if (complete)
    state.done = state.phases[state.phase].total;
  draw(state, Clock::now());
  if (state.worker) {
    state.line_open = false;
    return;
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  stop_signals_line_open(0);
  state.line_open = false;
  state.width = 0;
}

int on_progress(uint32_t fraction, uint32_t position) {
  if (active == nullptr)
    return 0;
  State &state = *active;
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
  state.done = std::min<uint64_t>(done, phase.total);
  if (now - state.drawn >= kRedraw || fraction >= kScale)
    draw(state, now);
  return 0;
}

} // namespace

ProgressBar::ProgressBar(const Options &options, std::vector<Phase> phases) {
  if (!options.worker && (options.quiet || !isatty(fileno(stderr))))
    return;
  active = new State();
  active->worker = options.worker;
  active->phases = std::move(phases);
  progress_set_callback(kScale, on_progress);
}

void ProgressBar::finish() {
  if (active != nullptr && active->phase >= 0 &&
      active->phase < static_cast<int>(active->phases.size()))
    end_line(*active, true);
}

ProgressBar::~ProgressBar() {
  if (active == nullptr)
    return;
  // Left without finish(): the operation failed, the bar stays where it got.
  if (active->phase >= 0 &&
      active->phase < static_cast<int>(active->phases.size()))
    end_line(*active, false);
  progress_set_callback(100, nullptr);
  delete active;
  active = nullptr;
}

std::vector<ProgressBar::Phase> write_phases(uint32_t size) {
  return {{"erasing", size, SECTOR_SIZE}, {"writing", size, 1}};
}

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

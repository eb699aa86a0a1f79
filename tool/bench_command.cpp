// orvane bench: how fast this board and this host move a request and its
// reply, in each of the link's forms, and what that makes of the long
// operations. It only reads: version queries and block reads of one slot.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

// Round trips timed per opcode and form: a few hundred in all, enough for a
// 99th percentile, short enough to run while an owner waits.
const int kVersionQueries = 100;
const int kBlockReads = 300;

// Transfers of the long operations (as bench/flash-bench counts them):
// a block is one request and its reply; a slot is written in runs of
// MAX_RUN bytes, each after an address command the board does not answer.
const uint64_t kSlotBlocks = SLOT_SIZE / BLOCK_SIZE;
const uint64_t kSlotRuns = SLOT_SIZE / MAX_RUN;
const uint64_t kFlashBlocks = FLASH_SIZE / BLOCK_SIZE;

struct Timings {
  std::vector<uint64_t> version;    // round trips, microseconds
  std::vector<uint64_t> read_block; // round trips, microseconds
  std::vector<uint64_t> request;    // requests without a reply
  uint64_t total_us = 0;            // everything above, end to end
};

uint64_t percentile(std::vector<uint64_t> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(
      fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<uint64_t> &values) {
  if (values.empty())
    return 0;
  double sum = 0;
  for (uint64_t value : values)
    sum += static_cast<double>(value);
  return sum / static_cast<double>(values.size());
}

Timings measure(uint32_t slot) {
  Timings timings;
  const uint64_t start = orvane_clock_us();
  for (int i = 0; i < kVersionQueries; ++i) {
    const uint64_t before = orvane_clock_us();
    if (orvane_getversion(nullptr, nullptr) != 0)
      fail(kBoardFailed, "the board did not answer the version query");
    timings.version.push_back(orvane_clock_us() - before);
  }
  // Each form reads the same blocks: from the start of the slot.
  const uint64_t before = orvane_clock_us();
  if (cmd_set_read_addr(slot * SLOT_SIZE) != 0)
    fail(kBoardFailed, "setting the read address failed");
  timings.request.push_back(orvane_clock_us() - before);
  for (int i = 0; i < kBlockReads; ++i) {
    uint8_t block[BLOCK_SIZE];
    const uint64_t sent = orvane_clock_us();
    if (cmd_read_block(block) != 0)
      fail(kBoardFailed,
           "reading a block of slot " + std::to_string(slot) + " failed");
    timings.read_block.push_back(orvane_clock_us() - sent);
  }
  timings.total_us = orvane_clock_us() - start;
  return timings;
}

Json opcode_figures(const std::vector<uint64_t> &values) {
  Json figures;
  figures["round_trips"] = values.size();
  figures["median_us"] = percentile(values, 0.5);
  figures["p99_us"] = percentile(values, 0.99);
  figures["mean_us"] = mean(values);
  return figures;
}

// The long operations at the measured speed of a block and of a request
// without a reply, for a slot of data throughout (a write skips erased
// blocks); the board's own time (erases) is not in it.
Json projections(const Timings &timings) {
  const double block_us = mean(timings.read_block);
  const double request_us = mean(timings.request);
  Json projected;
  projected["slot_read_s"] = (kSlotBlocks * block_us + request_us) / 1e6;
  projected["slot_write_verify_s"] =
      (2 * kSlotBlocks * block_us + (kSlotRuns + 1) * request_us) / 1e6;
  projected["flash_backup_s"] = (kFlashBlocks * block_us + request_us) / 1e6;
  return projected;
}

std::string seconds_text(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else
    std::snprintf(text, sizeof text, "%.1f min", seconds / 60);
  return text;
}

void say_form(const Options &options, const char *name, const Json &figures) {
  char line[200];
  std::snprintf(line, sizeof line, "%s: %.0f round trips per second", name,
                figures["round_trips_per_second"].get<double>());
  say(options, line);
  for (const char *opcode : {"version", "read_block"}) {
    const Json &entry = figures["opcodes"][opcode];
    std::snprintf(line, sizeof line,
                  "  %-10s median %6.3f ms, 99th percentile %6.3f ms (%d)",
                  opcode, entry["median_us"].get<double>() / 1000,
                  entry["p99_us"].get<double>() / 1000,
                  entry["round_trips"].get<int>());
    say(options, line);
  }
  const Json &projected = figures["projected"];
  say(options,
      "  at this speed: a slot read " +
          seconds_text(projected["slot_read_s"].get<double>()) +
          ", a whole slot written and verified " +
          seconds_text(projected["slot_write_verify_s"].get<double>()) +
          " (and its erases), a whole-flash backup " +
          seconds_text(projected["flash_backup_s"].get<double>()));
}

} // namespace

int command_bench(const Options &options, const std::string &slot_text) {
  const uint32_t slot = parse_slot(slot_text.empty() ? "15" : slot_text);
  Session session(options);
  session.note_core_stopped();
  // Reading starts as a read does: the FPGA reset stops the core.
  if (cmd_fpga_reset() != 0)
    fail(kBoardFailed, "stopping the core failed");
  const int chosen = orvane_link_form();
  Json document;
  document["slot"] = slot;
  Json forms;
  double fastest_us = 0;
  std::string fastest;
  for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED}) {
    orvane_set_link_form(form);
    const Timings timings = measure(slot);
    const char *name = orvane_link_form_name(form);
    Json figures;
    const std::size_t round_trips =
        timings.version.size() + timings.read_block.size();
    figures["round_trips_per_second"] =
        timings.total_us == 0 ? 0.0
                              : static_cast<double>(round_trips) * 1e6 /
                                    static_cast<double>(timings.total_us);
    figures["opcodes"]["version"] = opcode_figures(timings.version);
    figures["opcodes"]["read_block"] = opcode_figures(timings.read_block);
    figures["request_without_reply_us"] = mean(timings.request);
    figures["projected"] = projections(timings);
    say_form(options, name, figures);
    const double block_us = mean(timings.read_block);
    if (fastest.empty() || block_us < fastest_us) {
      fastest_us = block_us;
      fastest = name;
    }
    forms[name] = figures;
  }
  orvane_set_link_form(chosen);
  const double plain_us = forms["plain"]["opcodes"]["read_block"]["mean_us"];
  const double posted_us = forms["posted"]["opcodes"]["read_block"]["mean_us"];
  // Within a percent the forms are as fast as each other on this board.
  const bool same =
      plain_us == posted_us ||
      (plain_us > 0 && posted_us > 0 &&
       std::max(plain_us, posted_us) < 1.01 * std::min(plain_us, posted_us));
  document["forms"] = forms;
  document["faster"] = same ? Json(nullptr) : Json(fastest);
  if (same)
    say(options, "both forms read blocks as fast as each other here");
  else
    say(options, fastest + " was faster here (block reads: plain " +
                     std::to_string(static_cast<long long>(plain_us)) +
                     " us, posted " +
                     std::to_string(static_cast<long long>(posted_us)) +
                     " us a round trip)");
  print_json(options, document);
  return kOk;
}

} // namespace tool

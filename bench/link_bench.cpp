// link-bench: what the link costs under the emulator's frame model
// (docs/developing.md, "Timing models"), against the in-process board on
// the virtual clock. For a few turns of the two endpoints within the frame
// and board reply times of 100, 300 and 900 us it runs the board tool's
// slot read, slot write with verify and whole-flash backup, each in the
// plain link form and with the reply transfer posted ahead, and prints the
// modeled time of each, the ratio of the two forms, and the tool's own CPU
// time per round trip against the modeled time of one.
//
// The link form is set through the library (orvane_set_link_form). Built
// against a library without the posted form, or with one that makes no
// asynchronous transfer, the bench says so and prints the plain figures
// alone.
//
// With --timing-from CAPTURE it also projects each operation at a real
// board's pace: the operation's requests per opcode (counted against the
// board), each at the median time a request of that opcode held the link
// in the capture, from the start of its round trip to the start of the
// next (so the host's own time and the library's pauses between them
// count), the requests without a reply likewise; the capture may hold
// either link form. --projection-only leaves out the frame model's table.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture_timing.h"
#include "fake_usb.h"
#include "images.h"
#include "orvane.h"
#include "replay.h"
#include "tool.h"

namespace {

enum class Operation { SlotRead, SlotWrite, Backup };

const char *operation_name(Operation op) {
  switch (op) {
  case Operation::SlotRead:
    return "slot read";
  case Operation::SlotWrite:
    return "slot write --verify";
  case Operation::Backup:
    return "whole-flash backup";
  }
  return "";
}

struct Run {
  bool ok = false;
  uint64_t modeled_us = 0;
  uint64_t round_trips = 0; // replies the board gave
  double cpu_ms = 0;
  bool asynchronous = false; // the library submitted transfers itself
  std::map<int, uint64_t> by_opcode;
};

double cpu_ms() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void put_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sets the library's link form; false where the library has no such form.
bool set_link_form(bool posted) {
#ifdef ORVANE_LINK_POSTED
  return orvane_set_link_form(posted ? ORVANE_LINK_POSTED
                                     : ORVANE_LINK_PLAIN) == 0;
#else
  return !posted;
#endif
}

// One operation as the tool runs it, against a fresh board set up by
// `options` (board options, as ORVANE_EMU takes them), in the plain link
// form or with the reply posted ahead.
Run run(Operation op, const std::string &options, bool posted,
        const std::string &dir) {
  Run result;
  std::vector<emu::Config> configs;
  std::string error;
  if (!emu::parse_board_text(options.c_str(), &configs, &error)) {
    fprintf(stderr, "link-bench: %s\n", error.c_str());
    return result;
  }
  configs[0].record = false;
  // The slot read and the backup read what the write leaves: a typical
  // core in slot 15, the rest erased.
  std::vector<uint8_t> flash(15 * SLOT_SIZE, 0xFF);
  const std::vector<uint8_t> image = bench::typical_image();
  flash.insert(flash.end(), image.begin(), image.end());
  configs[0].flash_image = flash;
  emu::fake_reset(std::move(configs));
  emu::reset_virtual_ms();
  if (!set_link_form(posted))
    return result;
  tool::Options tool_options;
  tool_options.quiet = true;
  // The commands' report lines and warnings are not figures.
  fflush(stdout);
  fflush(stderr);
  const int saved = dup(1);
  const int saved_err = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  close(null);
  const double start = cpu_ms();
  int status = 1;
  try {
    switch (op) {
    case Operation::SlotRead:
      status =
          tool::command_read(tool_options, false, {"15", dir + "/slot15.bin"});
      break;
    case Operation::SlotWrite:
      status =
          tool::command_write(tool_options, "15", dir + "/typical_core.rbf",
                              dir + "/typical.rom", "", false, true);
      break;
    case Operation::Backup:
      status = tool::command_read(tool_options, true, {dir + "/all.bin"});
      break;
    }
  } catch (const tool::Failure &failure) {
    fprintf(stderr, "link-bench: %s\n", failure.what());
  }
  result.cpu_ms = cpu_ms() - start;
  fflush(stdout);
  fflush(stderr);
  dup2(saved, 1);
  dup2(saved_err, 2);
  close(saved);
  close(saved_err);
  const emu::Counters &counters = emu::fake_board().counters();
  result.ok = status == 0;
  result.modeled_us = emu::virtual_us();
  result.round_trips = counters.replies;
  result.by_opcode = counters.by_opcode;
  result.asynchronous = emu::fake_usb().callbacks > 0;
  if (!result.ok)
    fprintf(stderr, "link-bench: %s failed (status %d) with %s\n",
            operation_name(op), status, options.c_str());
  return result;
}

struct Setting {
  const char *offsets;
  const char *delay_ms;
};

// The capture's pace: the median round trip of each answered opcode and
// the median of the requests that have no reply.
struct CapturePace {
  std::map<int, uint32_t> round_trip_us;
  uint32_t request_us = 0;
};

bool capture_pace(const std::string &path, CapturePace *pace) {
  std::vector<emu::RecordedTransfer> transfers;
  emu::RecordedDevice device;
  std::string error;
  if (!emu::read_board_transfers(path, ORVANE_VID, ORVANE_PID, 0, 0, &transfers,
                                 &device, &error)) {
    fprintf(stderr, "link-bench: %s\n", error.c_str());
    return false;
  }
  const emu::LinkSpans spans = emu::link_spans(transfers);
  for (const auto &entry : spans.answered)
    pace->round_trip_us[entry.first] = emu::spread(entry.second).median_us;
  pace->request_us = emu::spread(spans.unanswered).median_us;
  printf("\nround trips of %s, each to the next one's start (median, 10th "
         "to 90th\npercentile):\n%s",
         path.c_str(), emu::timing_summary(spans.answered).c_str());
  return !pace->round_trip_us.empty();
}

// The frame model's table: each operation plain and posted for each
// setting, and the tool's CPU per round trip against the modeled one.
template <std::size_t N, std::size_t M>
bool frame_table(const Operation (&operations)[N], const Setting (&settings)[M],
                 const std::string &dir) {
  bool all_ok = true;
  printf("link-bench: the board tool against the in-process board under the "
         "frame model\n(virtual time; the library's pauses included, the "
         "FPGA reset a process makes once\nleft out)\n\n");
  printf("%-12s %-8s %-20s %10s %10s %8s\n", "turns us", "reply ms",
         "operation", "plain s", "posted s", "ratio");
  bool posted_seen = false;
  double cpu_ratio_worst = 0;
  double plain_cpu_us = 0, posted_cpu_us = 0, link_us_per_trip = 0;
  for (const Setting &setting : settings) {
    const std::string options = std::string("--frames --frame-offsets ") +
                                setting.offsets + " --reply-delay " +
                                setting.delay_ms + " --erase-time 100";
    for (Operation op : operations) {
      const Run plain = run(op, options, false, dir);
      const Run posted = run(op, options, true, dir);
      all_ok = all_ok && plain.ok && (posted.ok || !posted.asynchronous);
      posted_seen = posted_seen || posted.asynchronous;
      char posted_text[32] = "pending";
      char ratio_text[32] = "-";
      if (posted.asynchronous) {
        snprintf(posted_text, sizeof posted_text, "%.3f",
                 posted.modeled_us / 1e6);
        snprintf(ratio_text, sizeof ratio_text, "%.3f",
                 static_cast<double>(posted.modeled_us) /
                     static_cast<double>(plain.modeled_us));
      }
      printf("%-12s %-8s %-20s %10.3f %10s %8s\n", setting.offsets,
             setting.delay_ms, operation_name(op), plain.modeled_us / 1e6,
             posted_text, ratio_text);
      // The tool's CPU per round trip against the modeled time of one.
      for (const Run *r : {&plain, &posted}) {
        if (r->round_trips == 0 || (r == &posted && !posted.asynchronous))
          continue;
        const double cpu_us = r->cpu_ms * 1e3 / r->round_trips;
        const double link_us =
            static_cast<double>(r->modeled_us) / r->round_trips;
        cpu_ratio_worst = std::max(cpu_ratio_worst, cpu_us / link_us);
        if (op == Operation::Backup &&
            strcmp(setting.offsets, "100,200") == 0 &&
            strcmp(setting.delay_ms, "0.1") == 0) {
          (r == &plain ? plain_cpu_us : posted_cpu_us) = cpu_us;
          if (r == &plain)
            link_us_per_trip = link_us;
        }
      }
    }
  }
  printf("\nthe tool's CPU per round trip (whole-flash backup, turns 100,200, "
         "reply 0.1 ms):\n  plain %.2f us (%.3f%% of its modeled %.0f us)",
         plain_cpu_us, 100 * plain_cpu_us / link_us_per_trip, link_us_per_trip);
  if (posted_seen)
    printf(", posted %.2f us", posted_cpu_us);
  printf("\n  the most in any run: %.3f%% of the modeled round trip "
         "(goal: under 1%%)\n",
         100 * cpu_ratio_worst);
  if (!posted_seen)
    printf("\nposted: pending; this library has no posted link form, or made "
           "no\nasynchronous transfer in it\n");

  return all_ok;
}

} // namespace

int main(int argc, char **argv) {
  std::string timing_from;
  bool projection_only = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timing-from") == 0 && i + 1 < argc) {
      timing_from = argv[++i];
    } else if (strcmp(argv[i], "--projection-only") == 0) {
      projection_only = true;
    } else {
      fprintf(stderr, "usage: link-bench [--timing-from CAPTURE "
                      "[--projection-only]]\n");
      return 2;
    }
  }
  if (projection_only && timing_from.empty()) {
    fprintf(stderr, "link-bench: --projection-only needs --timing-from\n");
    return 2;
  }
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("link-bench-" + std::to_string(getpid())))
                              .string();
  std::filesystem::create_directories(dir);
  put_file(dir + "/typical_core.rbf", bench::typical_bitstream());
  put_file(dir + "/typical.rom", bench::typical_rom());

  const Operation operations[] = {Operation::SlotRead, Operation::SlotWrite,
                                  Operation::Backup};
  // The default turns, a controller that serves the IN endpoint late in
  // the frame, and one that serves it before the OUT endpoint.
  const Setting settings[] = {
      {"100,200", "0.1"}, {"100,200", "0.3"}, {"100,200", "0.9"},
      {"100,900", "0.1"}, {"100,900", "0.3"}, {"100,900", "0.9"},
      {"500,100", "0.1"}, {"500,100", "0.3"}, {"500,100", "0.9"},
  };
  // The tool resets the FPGA once a process, before its first flash access,
  // and pauses 400 ms after: a run before the table takes it, so that every
  // row is the operation alone.
  if (!run(Operation::SlotRead, "", false, dir).ok) {
    std::filesystem::remove_all(dir);
    return 1;
  }
  bool all_ok = true;
  if (!projection_only)
    all_ok = frame_table(operations, settings, dir);

  if (!timing_from.empty()) {
    CapturePace pace;
    if (!capture_pace(timing_from, &pace)) {
      std::filesystem::remove_all(dir);
      return 1;
    }
    printf("\nprojected at the capture's pace (its own link form):\n");
    for (Operation op : operations) {
      // The requests per opcode, counted without frames.
      const Run counted = run(op, "", false, dir);
      all_ok = all_ok && counted.ok;
      double us = 0;
      bool complete = true;
      uint64_t answered = 0;
      uint64_t unanswered = 0;
      for (const auto &entry : counted.by_opcode) {
        if (!emu::opcode_replies(entry.first)) {
          us += static_cast<double>(entry.second) * pace.request_us;
          unanswered += entry.second;
          continue;
        }
        auto found = pace.round_trip_us.find(entry.first);
        if (found == pace.round_trip_us.end()) {
          complete = false;
          continue;
        }
        answered += entry.second;
        us += static_cast<double>(entry.second) * found->second;
      }
      printf("  %-20s %10.3f s (%llu round trips, %llu requests without a "
             "reply)%s\n",
             operation_name(op), us / 1e6,
             static_cast<unsigned long long>(answered),
             static_cast<unsigned long long>(unanswered),
             complete ? "" : " (opcodes missing from the capture left out)");
    }
  }
  std::filesystem::remove_all(dir);
  return all_ok ? 0 : 1;
}

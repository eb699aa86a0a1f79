// Arbitrary capture files: the reader refuses what it cannot read with a
// message and never crashes or reads out of bounds, everything it accepts
// keeps the board's limits, and a program that does exactly what the
// capture recorded gets every outcome as recorded and nothing past its end.
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<emu::RecordedTransfer> transfers;
  emu::RecordedDevice chosen;
  std::string error;
  if (!emu::recorded_transfers(data, size, 0x1209, 0x4f56, 0, 0, &transfers,
                               &chosen, &error)) {
    if (error.empty())
      std::abort();
    return 0;
  }
  for (const emu::RecordedTransfer &t : transfers)
    if (t.request.size() > emu::kMaxCapturedTransfer ||
        t.reply.size() > emu::kMaxCapturedTransfer ||
        (t.in ? !t.request.empty() : !t.reply.empty()))
      std::abort();
  emu::Replay replay(transfers, chosen, true, "fuzz");
  uint8_t buffer[emu::kMaxCapturedTransfer];
  for (const emu::RecordedTransfer &t : transfers) {
    const emu::Transfer result =
        t.in ? replay.reply(buffer, sizeof buffer)
             : replay.request(t.request.data(),
                              static_cast<int>(t.request.size()));
    if (replay.diverged() || result.status != t.result)
      std::abort();
  }
  if (!replay.report().empty())
    std::abort();
  replay.request(buffer, 34);
  if (!replay.diverged() || replay.report().empty())
    std::abort();
  return 0;
}

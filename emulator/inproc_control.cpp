// Control of the in-process board from programs that load the library with
// it as one shared object at run time (the Python module's tests and its
// benchmark), which cannot reach the board's C++ interface: a fresh set of
// boards configured as ORVANE_EMU configures them, and what a board holds
// and has counted.
#include <cstdio>
#include <cstring>

#include "fake_usb.h"

#define ORVANE_EMU_API extern "C" __attribute__((visibility("default")))

namespace {

emu::Board *board_at(int index) {
  std::vector<emu::Board *> boards = emu::fake_boards();
  if (index < 0 || index >= static_cast<int>(boards.size()))
    return nullptr;
  return boards[static_cast<std::size_t>(index)];
}

} // namespace

// Replaces the boards with fresh ones set up by `options` (board options
// separated by blanks) and sets the virtual clock to 0. Returns 0, or -1
// with a message on standard error and the boards unchanged.
ORVANE_EMU_API int orvane_emu_reset(const char *options) {
  std::vector<emu::Config> configs;
  std::string error;
  if (!emu::parse_board_text(options == nullptr ? "" : options, &configs,
                             &error)) {
    std::fprintf(stderr, "orvane_emu_reset: %s\n", error.c_str());
    return -1;
  }
  emu::fake_reset(std::move(configs));
  emu::reset_virtual_ms();
  return 0;
}

// Whether the boards keep every report they receive (they do after a
// reset); a benchmark turns it off, as flash-bench does.
ORVANE_EMU_API void orvane_emu_keep_reports(int keep) {
  for (emu::Board *board : emu::fake_boards())
    board->config().record = keep != 0;
}

ORVANE_EMU_API int orvane_emu_board_count(void) {
  return static_cast<int>(emu::fake_boards().size());
}

// Copies board `index`'s 16 MiB of flash into out.
ORVANE_EMU_API int orvane_emu_flash(int index, uint8_t *out) {
  emu::Board *board = board_at(index);
  if (board == nullptr)
    return -1;
  std::memcpy(out, board->flash().data(), board->flash().size());
  return 0;
}

// Copies size bytes of board `index`'s memory from address into out.
ORVANE_EMU_API int orvane_emu_memory(int index, uint32_t address, uint32_t size,
                                     uint8_t *out) {
  emu::Board *board = board_at(index);
  if (board == nullptr)
    return -1;
  std::vector<uint8_t> bytes = board->memory(address, size);
  std::memcpy(out, bytes.data(), bytes.size());
  return 0;
}

// One of the board's counters by name; -1 for a name it does not keep.
ORVANE_EMU_API long long orvane_emu_counter(int index, const char *name) {
  emu::Board *board = board_at(index);
  if (board == nullptr)
    return -1;
  const emu::Counters &counters = board->counters();
  const struct {
    const char *name;
    uint64_t value;
  } all[] = {{"transfers", counters.transfers},
             {"requests", counters.requests},
             {"replies", counters.replies},
             {"erases", counters.erases},
             {"blocks_written", counters.blocks_written},
             {"blocks_read", counters.blocks_read},
             {"address_commands", counters.address_commands},
             {"resets", counters.resets}};
  for (const auto &counter : all)
    if (std::strcmp(counter.name, name) == 0)
      return static_cast<long long>(counter.value);
  return -1;
}

// 1 when the board holds a reply that nobody has read.
ORVANE_EMU_API int orvane_emu_reply_pending(int index) {
  emu::Board *board = board_at(index);
  return board != nullptr && board->reply_pending() ? 1 : 0;
}

// Requests with this opcode that board `index` has received.
ORVANE_EMU_API long long orvane_emu_requests(int index, int opcode) {
  emu::Board *board = board_at(index);
  if (board == nullptr)
    return -1;
  auto found = board->counters().by_opcode.find(opcode);
  return found == board->counters().by_opcode.end()
             ? 0
             : static_cast<long long>(found->second);
}

// The slot selected for JTAG, or -1 when the board sits in its bootloader.
ORVANE_EMU_API int orvane_emu_jtag_slot(int index) {
  emu::Board *board = board_at(index);
  if (board == nullptr || board->in_bootloader())
    return -1;
  return board->jtag_slot();
}

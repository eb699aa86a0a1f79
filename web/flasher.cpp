// The calls the page makes: each one a whole step (open the board, read what
// it holds, write a slot, back one up, start one), built from the device
// library so that the page lays out and checks images as the tools do.
// Results are keys the page turns into messages (web_result_key).
#include <emscripten.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "orvane.h"

namespace {

enum Result {
  kOk,
  kBadSlot,
  kRomRequired,
  kCoreTooSmall,
  kTooLarge,
  kNameTooLong,
  kSdCard,
  kFailed,
  kDifferent,
};

const char *const kResultKeys[] = {
    "ok",        "bad-slot",      "rom-required", "core-too-small",
    "too-large", "name-too-long", "sd-card",      "failed",
    "different",
};

enum Phase { kErasing, kWriting, kVerifying, kReading };

struct SlotRecord {
  int32_t state; // SLOT_VALID, SLOT_EMPTY or SLOT_INVALID
  uint32_t core_length;
  uint32_t rom_length;
  uint32_t image_length; // rom_offset + rom_length
  char name[CORE_NAME_SIZE];
};

struct BoardInfo {
  int32_t firmware;
  int32_t card; // 0 while an SD card is inserted
  SlotRecord slots[16];
};

// The page reads these by offset.
static_assert(sizeof(SlotRecord) == 80, "slot record layout");
static_assert(offsetof(BoardInfo, slots) == 8, "board info layout");
static_assert(offsetof(SlotRecord, name) == 16, "slot record layout");

BoardInfo info;
uint8_t slot_buffer[SLOT_SIZE];
uint32_t difference_address;
uint32_t difference_count;

// The meter restarts (0, 0) at each phase of a long operation; the page is
// told which phase a report belongs to and how far it is, in bytes.
struct Progress {
  const Phase *phases;
  int count;
  int index;
  uint32_t total;
};
Progress progress;

EM_JS(void, web_report_progress,
      (int phase, uint32_t fraction, uint32_t done, uint32_t total), {
        if (Module.onProgress)
          Module.onProgress(phase, fraction, done, total);
      });

int report(uint32_t fraction, uint32_t position) {
  if (fraction == 0 && position == 0 && progress.index + 1 < progress.count)
    ++progress.index;
  if (progress.index < 0)
    return 0;
  Phase phase = progress.phases[progress.index];
  uint32_t done = position;
  if (phase == kErasing) // position is the index of the sector just erased
    done = fraction == 0 && position == 0 ? 0 : (position + 1) * SECTOR_SIZE;
  web_report_progress(phase, fraction, done, progress.total);
  return 0;
}

void track(const Phase *phases, int count, uint32_t total) {
  progress.phases = phases;
  progress.count = count;
  progress.index = -1;
  progress.total = total;
  progress_set_callback(1000, report);
}

bool slot_number_ok(int32_t slot) { return slot >= 0 && slot < 16; }

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int web_vendor_id(void) { return ORVANE_VID; }
EMSCRIPTEN_KEEPALIVE int web_product_id(void) { return ORVANE_PID; }

EMSCRIPTEN_KEEPALIVE const char *web_result_key(int result) {
  if (result < 0 || result > kDifferent)
    return "failed";
  return kResultKeys[result];
}

EMSCRIPTEN_KEEPALIVE int web_connect(int verbosity) {
  return orvane_usb_init(verbosity) == 0 ? kOk : kFailed;
}

EMSCRIPTEN_KEEPALIVE void web_disconnect(void) { orvane_usb_close(); }

// The firmware, the card state and every slot's record (five block reads
// per slot, never the bitstreams).
EMSCRIPTEN_KEEPALIVE int web_read_info(void) {
  memset(&info, 0, sizeof info);
  if (orvane_getversion(&info.firmware, &info.card) != 0)
    return kFailed;
  for (uint32_t slot = 0; slot < 16; ++slot) {
    CoreInfo record;
    memset(&record, 0, sizeof record);
    int state = orvane_readslotinfo(slot, &record);
    if (state < 0)
      return kFailed;
    SlotRecord &out = info.slots[slot];
    out.state = state;
    if (state == SLOT_VALID) {
      out.core_length = record.core_length;
      out.rom_length = record.rom_length;
      out.image_length = record.rom_offset + record.rom_length;
      memcpy(out.name, record.name, sizeof out.name);
    }
  }
  return kOk;
}

EMSCRIPTEN_KEEPALIVE const BoardInfo *web_info(void) { return &info; }

// The default name of a core, from its file name, as the tools derive it.
EMSCRIPTEN_KEEPALIVE const char *web_core_name(const char *file_name) {
  static char name[CORE_NAME_SIZE];
  orvane_core_name(file_name, name);
  return name;
}

// Everything that refuses a write before any request reaches the board.
EMSCRIPTEN_KEEPALIVE int web_check_write(int32_t slot, uint32_t core_length,
                                         int has_rom, uint32_t rom_length,
                                         const char *name) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  if (slot == 0 && !has_rom) // slot 0 holds the menu core with its ROM
    return kRomRequired;
  switch (orvane_check_image(core_length, rom_length)) {
  case IMAGE_OK:
    break;
  case IMAGE_CORE_TOO_SMALL:
    return kCoreTooSmall;
  default:
    return kTooLarge;
  }
  if (strlen(name) > CORE_NAME_SIZE - 1)
    return kNameTooLong;
  return kOk;
}

// Lays out the slot image, refuses while an SD card is inserted, erases and
// writes it, and with `verify` reads it back and compares.
EMSCRIPTEN_KEEPALIVE int web_write(int32_t slot, const uint8_t *core,
                                   uint32_t core_length, int has_rom,
                                   const uint8_t *rom, uint32_t rom_length,
                                   const char *name, int verify) {
  int check = web_check_write(slot, core_length, has_rom, rom_length, name);
  if (check != kOk)
    return check;
  int32_t card = 1;
  if (orvane_getversion(nullptr, &card) != 0)
    return kFailed;
  if (card == 0)
    return kSdCard;
  uint32_t length = orvane_build_slot_image(slot_buffer, core, core_length, rom,
                                            rom_length, name);
  if (length == 0)
    return kTooLarge;
  const uint32_t address = static_cast<uint32_t>(slot) * SLOT_SIZE;
  static const Phase write_phases[] = {kErasing, kWriting};
  track(write_phases, 2, length);
  if (orvane_writeflash(slot_buffer, length, address) != 0)
    return kFailed;
  if (!verify)
    return kOk;
  static const Phase verify_phases[] = {kVerifying};
  track(verify_phases, 1, length);
  int compared = orvane_verifyflash(slot_buffer, length, address,
                                    &difference_address, &difference_count);
  if (compared < 0)
    return kFailed;
  return compared == 0 ? kOk : kDifferent;
}

EMSCRIPTEN_KEEPALIVE uint32_t web_difference_address(void) {
  return difference_address;
}
EMSCRIPTEN_KEEPALIVE uint32_t web_difference_count(void) {
  return difference_count;
}

// Reads a whole slot; web_slot_data then holds its SLOT_SIZE bytes.
EMSCRIPTEN_KEEPALIVE int web_read_slot(int32_t slot) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  static const Phase read_phases[] = {kReading};
  track(read_phases, 1, SLOT_SIZE);
  return orvane_readflash_slot(slot_buffer, static_cast<uint32_t>(slot)) == 0
             ? kOk
             : kFailed;
}

EMSCRIPTEN_KEEPALIVE const uint8_t *web_slot_data(void) { return slot_buffer; }

EMSCRIPTEN_KEEPALIVE int web_start(int32_t slot) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  return orvane_startcore(slot) == 0 ? kOk : kFailed;
}

} // extern "C"

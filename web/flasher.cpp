// The calls the page makes: each one a whole step (open the board, read what
// it holds, write a slot, back up, restore or verify a slot or the whole
// flash, extract a slot, start one, select one for JTAG, enter the
// bootloader), built from the device library so that the page lays out,
// checks and refuses as the tools do. Results are keys the page turns into
// messages (web_result_key).
#include <emscripten.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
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
  kWrongSize,
  kEmpty,
  kNoRecord,
  kOutside,
  kNoMemory,
};

const char *const kResultKeys[] = {
    "ok",        "bad-slot",      "rom-required", "core-too-small",
    "too-large", "name-too-long", "sd-card",      "failed",
    "different", "wrong-size",    "empty",        "no-record",
    "outside",   "no-memory",
};

// The whole flash, for the steps that take all of it. Made on first use
// and kept, so that the page holds 16 MiB at most once.
const int32_t kWholeFlash = ALL_SLOTS;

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

// What web_extract found: where the bitstream and the ROM lie in the slot
// buffer, and the stem of their file names.
struct Extracted {
  uint32_t core_offset;
  uint32_t core_length;
  uint32_t rom_offset;
  uint32_t rom_length;
  char stem[FILE_STEM_SIZE];
};

static_assert(offsetof(Extracted, stem) == 16, "extract layout");

BoardInfo info;
Extracted extracted;
uint8_t slot_buffer[SLOT_SIZE];
uint8_t *flash_buffer;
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

// A slot, or with kWholeFlash all of the flash.
bool region_ok(int32_t slot) {
  return slot == kWholeFlash || slot_number_ok(slot);
}
uint32_t region_size(int32_t slot) {
  return slot == kWholeFlash ? FLASH_SIZE : SLOT_SIZE;
}
uint32_t region_address(int32_t slot) {
  return slot == kWholeFlash ? 0 : static_cast<uint32_t>(slot) * SLOT_SIZE;
}

// Refuses while an SD card is inserted, as the tools do before a write.
int card_check() {
  int32_t card = 1;
  if (orvane_getversion(nullptr, &card) != 0)
    return kFailed;
  return card == 0 ? kSdCard : kOk;
}

// Reads the flash back and compares it with `expected`.
int compare(const uint8_t *expected, uint32_t length, uint32_t address) {
  static const Phase verify_phases[] = {kVerifying};
  track(verify_phases, 1, length);
  int compared = orvane_verifyflash(expected, length, address,
                                    &difference_address, &difference_count);
  if (compared < 0)
    return kFailed;
  return compared == 0 ? kOk : kDifferent;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE int web_vendor_id(void) { return ORVANE_VID; }
EMSCRIPTEN_KEEPALIVE int web_product_id(void) { return ORVANE_PID; }

EMSCRIPTEN_KEEPALIVE const char *web_result_key(int result) {
  if (result < 0 || result > kNoMemory)
    return "failed";
  return kResultKeys[result];
}

// The link's form by name ("plain", "posted"), as the page's address gives
// it: kOk, or kFailed (and the form stays) for a name that is no form.
EMSCRIPTEN_KEEPALIVE int web_set_link_form(const char *name) {
  const int form = orvane_parse_link_form(name);
  return form >= 0 && orvane_set_link_form(form) == 0 ? kOk : kFailed;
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
  int card = card_check();
  if (card != kOk)
    return card;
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
  return compare(slot_buffer, length, address);
}

EMSCRIPTEN_KEEPALIVE uint32_t web_difference_address(void) {
  return difference_address;
}
EMSCRIPTEN_KEEPALIVE uint32_t web_difference_count(void) {
  return difference_count;
}

// Backups: the raw content of a slot (slot 0 to 15) or of the whole flash
// (kWholeFlash), nothing more or less.

EMSCRIPTEN_KEEPALIVE uint32_t web_backup_size(int32_t slot) {
  return region_size(slot);
}

// Refuses a backup file whose size is not the region's, before anything is
// sent. The size comes as a double: a file may be larger than 4 GiB.
EMSCRIPTEN_KEEPALIVE int web_check_backup(int32_t slot, double size) {
  // Past 2^64 a double no longer says the size; no such file is a backup.
  uint64_t length =
      size < 18446744073709551616.0 ? static_cast<uint64_t>(size) : UINT64_MAX;
  switch (orvane_check_backup(slot, length)) {
  case BACKUP_OK:
    return kOk;
  case BACKUP_NO_SLOT:
    return kBadSlot;
  default:
    return kWrongSize;
  }
}

// Where a backup of the region is read into or taken from: the slot buffer,
// or the whole-flash buffer (null when the page has no room for it).
EMSCRIPTEN_KEEPALIVE uint8_t *web_backup_buffer(int32_t slot) {
  if (slot != kWholeFlash)
    return slot_buffer;
  if (flash_buffer == nullptr)
    flash_buffer = static_cast<uint8_t *>(malloc(FLASH_SIZE));
  return flash_buffer;
}

// Reads the region into web_backup_buffer.
EMSCRIPTEN_KEEPALIVE int web_backup(int32_t slot) {
  if (!region_ok(slot))
    return kBadSlot;
  uint8_t *buffer = web_backup_buffer(slot);
  if (buffer == nullptr)
    return kNoMemory;
  static const Phase read_phases[] = {kReading};
  track(read_phases, 1, region_size(slot));
  return orvane_readflash(buffer, region_size(slot), region_address(slot)) == 0
             ? kOk
             : kFailed;
}

// Writes the backup in web_backup_buffer back, as orvane restore does:
// refused while an SD card is inserted, then erased and written, and with
// `verify` read back and compared.
EMSCRIPTEN_KEEPALIVE int web_restore(int32_t slot, int verify) {
  if (!region_ok(slot))
    return kBadSlot;
  uint8_t *data = web_backup_buffer(slot);
  if (data == nullptr)
    return kNoMemory;
  int card = card_check();
  if (card != kOk)
    return card;
  static const Phase write_phases[] = {kErasing, kWriting};
  track(write_phases, 2, region_size(slot));
  if (orvane_restoreflash(data, region_size(slot), region_address(slot)) != 0)
    return kFailed;
  return verify ? compare(data, region_size(slot), region_address(slot)) : kOk;
}

// Compares the region with the backup in web_backup_buffer.
EMSCRIPTEN_KEEPALIVE int web_verify(int32_t slot) {
  if (!region_ok(slot))
    return kBadSlot;
  uint8_t *data = web_backup_buffer(slot);
  if (data == nullptr)
    return kNoMemory;
  return compare(data, region_size(slot), region_address(slot));
}

// Reads a slot's image as orvane extract does: the record first, refused
// when the slot is empty, holds no valid record or a record that points
// outside the slot; then the image alone into the slot buffer. web_extracted
// then tells where the bitstream (still bit-reversed, see
// web_extract_core) and the ROM lie, and the stem of their file names.
EMSCRIPTEN_KEEPALIVE int web_extract(int32_t slot) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  CoreInfo record;
  memset(&record, 0, sizeof record);
  memset(&extracted, 0, sizeof extracted);
  switch (orvane_readslotinfo(static_cast<uint32_t>(slot), &record)) {
  case SLOT_VALID:
    break;
  case SLOT_EMPTY:
    return kEmpty;
  case SLOT_INVALID:
    return kNoRecord;
  default:
    return kFailed;
  }
  if (orvane_record_in_slot(&record) == 0)
    return kOutside;
  const uint32_t end = record.rom_offset + record.rom_length;
  static const Phase read_phases[] = {kReading};
  track(read_phases, 1, end);
  if (orvane_readflash(slot_buffer, end, region_address(slot)) != 0)
    return kFailed;
  extracted.core_offset = record.core_offset;
  extracted.core_length = record.core_length;
  extracted.rom_offset = record.rom_offset;
  extracted.rom_length = record.rom_length;
  orvane_file_stem(record.name, static_cast<uint32_t>(slot), extracted.stem);
  return kOk;
}

EMSCRIPTEN_KEEPALIVE const Extracted *web_extracted(void) { return &extracted; }

// Turns the extracted image's core back into its bitstream, in place. A
// record may let the core overlap the ROM: the page takes the ROM first.
EMSCRIPTEN_KEEPALIVE void web_extract_core(void) {
  uint8_t *core = slot_buffer + extracted.core_offset;
  orvane_reverse_bits(core, core, extracted.core_length);
}

EMSCRIPTEN_KEEPALIVE const uint8_t *web_slot_data(void) { return slot_buffer; }

EMSCRIPTEN_KEEPALIVE int web_start(int32_t slot) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  return orvane_startcore(slot) == 0 ? kOk : kFailed;
}

EMSCRIPTEN_KEEPALIVE int web_jtag(int32_t slot) {
  if (!slot_number_ok(slot))
    return kBadSlot;
  return orvane_setjtagslot(slot) == 0 ? kOk : kFailed;
}

EMSCRIPTEN_KEEPALIVE int web_bootloader(void) {
  return cmd_start_bootloader() == 0 ? kOk : kFailed;
}

} // extern "C"

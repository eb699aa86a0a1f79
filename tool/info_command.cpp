// orvane info: the board and what every slot holds.
#include <cstdio>

#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

// The number is padded to two places so that slots 0 to 15 line up: 3 gives "slot  3: ". That is
// nine characters, well within the buffer.
std::string slot_label(uint32_t slot) {
  char label[16];
  std::snprintf(label, sizeof label, "slot %2u: ", slot);
  return label;
}

} // namespace

int command_info(const Options &options) {
  Session session(options);
  Session::Version version = session.version();
  int bus = 0;
  int address = 0;
  session.location(&bus, &address);

  Json document;
  document["firmware"] = version.firmware;
  document["sd_card"] = version.sd_card;
  document["bus"] = bus;
  document["address"] = address;
  Json slots = Json::array();

  char line[160];
  std::snprintf(line, sizeof line,
                "board: bus %03d device %03d, firmware 0x%02x, SD card %s", bus,
                address, version.firmware,
                version.sd_card ? "inserted" : "not inserted");
  say(options, line);
  session.note_core_stopped();

  const uint32_t slot_count = FLASH_SIZE / SLOT_SIZE;
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    CoreInfo info;
    int result = session.readslotinfo(slot, &info);
    // A negative result is a failed transfer and ends the whole command, so no document with part
    // of the slots is printed. An empty or invalid slot is an ordinary finding and the loop goes
    // on.
    if (result < 0)
      fail(kBoardFailed,
           "reading the record of slot " + std::to_string(slot) + " failed");
    Json entry;
    entry["slot"] = slot;
    entry["valid"] = result == SLOT_VALID;
    if (result == SLOT_VALID) {
      // The ROM ends the image, so its offset plus its length is the image's size; with no ROM
      // this is the offset alone.
      uint32_t image = info.rom_offset + info.rom_length;
      entry["name"] = raw_name(info.name);
      entry["core_length"] = info.core_length;
      entry["rom_length"] = info.rom_length;
      entry["image_length"] = image;
      // Reuses the buffer of the board line, which has been printed by now.
      std::snprintf(line, sizeof line,
                    ", core %u bytes, rom %u bytes, image %u bytes",
                    info.core_length, info.rom_length, image);
      say(options, slot_label(slot) + escaped_name(info.name) + line);
    } else {
      // Results other than SLOT_VALID and SLOT_EMPTY share one state, in the document and in the
      // text alike.
      entry["state"] = result == SLOT_EMPTY ? "empty" : "no valid record";
      say(options, slot_label(slot) +
                       (result == SLOT_EMPTY ? "empty" : "no valid record"));
    }
    slots.push_back(entry);
  }
  document["slots"] = slots;
  print_json(options, document);
  return kOk;
}

} // namespace tool

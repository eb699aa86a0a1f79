// orvane start, jtag and bootloader: one command each to the board.
#include "orvane.h"
#include "tool.h"

namespace tool {

// The slot text is parsed before the Session is made, so a bad number ends the command as
// kBadInput before any session exists.
int command_start(const Options &options, const std::string &slot_text) {
  uint32_t slot = parse_slot(slot_text);
  Session session(options);
  // Anything but 0 ends the command here, so the JSON document is printed only for a confirmed
  // start.
  if (session.startcore(static_cast<int32_t>(slot)) != 0)
    fail(kBoardFailed,
         "the board did not confirm the start of slot " + std::to_string(slot));
  Json document;
  document["command"] = "start";
  document["slot"] = slot;
  print_json(options, document);
  return kOk;
}

// Same order as command_start: parse, open the session, send, and print only on success.
int command_jtag(const Options &options, const std::string &slot_text) {
  uint32_t slot = parse_slot(slot_text);
  Session session(options);
  if (session.setjtagslot(static_cast<int32_t>(slot)) != 0)
    fail(kBoardFailed,
         "the board did not select slot " + std::to_string(slot) + " for JTAG");
  say(options, "slot " + std::to_string(slot) + " selected for JTAG");
  Json document;
  document["command"] = "jtag";
  document["slot"] = slot;
  print_json(options, document);
  return kOk;
}

int command_bootloader(const Options &options) {
  Session session(options);
  // Success means that the request went out; nothing here waits to see the bootloader come up.
  if (session.start_bootloader() != 0)
    fail(kBoardFailed, "the request to enter the bootloader did not go out");
  say(options, "the board is entering its bootloader");
  Json document;
  document["command"] = "bootloader";
  print_json(options, document);
  return kOk;
}

} // namespace tool

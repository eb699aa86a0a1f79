// Command-line options that configure the emulated board, shared by the
// umockdev launcher and the in-process stand-in (through ORVANE_EMU).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "board.h"

namespace emu {

namespace {

// Reads a whole string as one integer between low and high, both ends allowed. Base 0 lets the
// text choose its base: 0x25 is 37, 010 is 8 and 10 is ten. On failure *value keeps what it held.
bool parse_number(const std::string &text, long long low, long long high,
                  long long *value) {
  // strtoll gives 0 for an empty string and leaves end at its terminator, so without this test an
  // empty value would pass as a zero.
  if (text.empty())
    return false;
  // strtoll sets errno on overflow but does not clear it on success; an error left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char *end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 0);
  // The test of *end refuses trailing characters, so 12x fails instead of being read as 12.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
    return false;
  *value = parsed;
  return true;
}

// Fills in only the fields the kind needs: short=12 sets kind and length, error=-7 sets kind and
// code. A plain short leaves length at the default the Fault came with.
bool parse_kind(const std::string &text, Fault *fault) {
  long long value = 0;
  if (text == "timeout") {
    fault->kind = FaultKind::Timeout;
  } else if (text == "late") {
    fault->kind = FaultKind::Late;
  } else if (text == "gone") {
    fault->kind = FaultKind::Gone;
  } else if (text == "short") {
    fault->kind = FaultKind::Short;
  } else if (text.rfind("short=", 0) == 0) {
    // A length of kReportSize is refused because such a transfer would be complete, not short; 0
    // bytes is allowed.
    if (!parse_number(text.substr(6), 0, kReportSize - 1, &value))
      return false;
    fault->kind = FaultKind::Short;
    fault->length = static_cast<int>(value);
  } else if (text.rfind("error=", 0) == 0) {
    // Zero means success in libusb, so it is no error code. The value is checked against the range
    // only, not against UsbCode: -2 is taken although the enum does not list it.
    if (!parse_number(text.substr(6), -99, -1, &value))
      return false;
    fault->kind = FaultKind::Error;
    fault->code = static_cast<int>(value);
  } else {
    return false;
  }
  return true;
}

// WHERE:KIND, WHERE being a transfer number, OP#N (the n-th request with
// opcode OP) or OP#N/reply (the transfer that reads its reply).
bool parse_fault(const std::string &text, Fault *fault) {
  // Splits at the last colon and reads the kind first. 0x01#2/reply:short=5 becomes the place
  // 0x01#2/reply and the kind short=5, which then sets opcode 1, nth 2, on_reply and length 5.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || !parse_kind(text.substr(colon + 1), fault))
    return false;
  std::string where = text.substr(0, colon);
  std::size_t hash = where.find('#');
  long long value = 0;
  // Without a # the place is a plain transfer number, counted from 1, so 0 is refused.
  if (hash == std::string::npos) {
    if (!parse_number(where, 1, 1LL << 62, &value))
      return false;
    fault->transfer = static_cast<uint64_t>(value);
    return true;
  }
  std::string nth = where.substr(hash + 1);
  const std::string reply_suffix = "/reply";
  // The size must exceed the suffix, so that something is left to be the count. In 0x01#/reply
  // nothing precedes the suffix, so it stays on and then fails as a number.
  if (nth.size() > reply_suffix.size() &&
      nth.compare(nth.size() - reply_suffix.size(), reply_suffix.size(),
                  reply_suffix) == 0) {
    fault->on_reply = true;
    nth.resize(nth.size() - reply_suffix.size());
  }
  // A failure from here on leaves the fault half filled. The caller passes a local Fault and drops
  // it when this returns false.
  if (!parse_number(where.substr(0, hash), 0, 255, &value))
    return false;
  fault->opcode = static_cast<int>(value);
  if (!parse_number(nth, 1, 1LL << 62, &value))
    return false;
  fault->nth = static_cast<uint64_t>(value);
  return true;
}

// Looks the name up by exact, case-sensitive match. *step is written only on a match, so the
// caller must not read it after a false result.
bool parse_link_fault(const std::string &text, LinkFault *step) {
  static const struct {
    const char *name;
    LinkFault step;
  } names[] = {{"init", LinkFault::Init},
               {"open", LinkFault::Open},
               {"get-device", LinkFault::GetDevice},
               {"descriptor", LinkFault::Descriptor},
               {"claim", LinkFault::Claim},
               {"release", LinkFault::Release}};
  for (const auto &entry : names)
    if (text == entry.name) {
      *step = entry.step;
      return true;
    }
  return false;
}

// Opens the file at its end, so that the first position read is its size, then goes back and reads
// everything in one go. An empty file succeeds with an empty vector; after a failed read the
// vector may hold partial content.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return false;
  std::streamoff size = in.tellg();
  // tellg returns -1 when it fails, which would turn into an enormous size in the cast below.
  if (size < 0)
    return false;
  bytes->resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes->data()), size);
  // read sets the stream's fail state when fewer than size bytes arrive, so a file that shrank in
  // the meantime counts as unreadable.
  return static_cast<bool>(in);
}

// A replay answers in the model's place: the model's own options would
// change nothing, which the user should hear rather than guess.
bool check_replay(const Config &config, const std::map<std::string, int> &seen,
                  std::string *error) {
  // With no capture to replay, only the options that depend on one need checking. What was given
  // is looked up in seen, as a config value equal to its default would not show that the user
  // asked for it.
  if (config.replay_path.empty()) {
    if (seen.count("--replay-timing") != 0) {
      *error = "--replay-timing needs --replay";
      return false;
    }
    // This option also picks the board in a --timing-from capture, so either of the two makes it
    // meaningful.
    if (seen.count("--replay-device") != 0 && config.timing_path.empty()) {
      *error = "--replay-device needs --replay or --timing-from";
      return false;
    }
    return true;
  }
  // Options outside this list, such as --log, --serial or --unplug-after, remain usable with a
  // replay. A new option that only shapes the model's answers belongs in here.
  static const char *const model[] = {
      "--flash",       "--dump",       "--sd",         "--firmware",
      "--status",      "--fault",      "--erase-fail", "--corrupt",
      "--reply-delay", "--erase-time", "--memory",     "--timing-from"};
  for (const char *name : model)
    if (seen.count(name) != 0) {
      *error = std::string(name) +
               " has no effect with --replay: the capture answers in the "
               "board model's place";
      return false;
    }
  if (config.replay_timing && config.link.frames) {
    *error = "--replay-timing and --frames: under the frame model a "
             "replay's replies are ready at once";
    return false;
  }
  return true;
}

} // namespace

// The text is written by hand, apart from the parser: a new option, or a changed limit or default,
// has to be entered here as well.
const char *board_options_help() {
  return "board options:\n"
         "  --flash FILE        initial flash content from address 0 (at "
         "most 16 MiB)\n"
         "  --dump FILE         write the flash to FILE when the run ends\n"
         "  --memory FILE       initial device memory from address 0 (the "
         "rest reads as 0)\n"
         "  --sd LIST           card state per version query, e.g. 0,0,1 "
         "(0: card inserted;\n"
         "                      the last one repeats; default 1)\n"
         "  --firmware N        firmware version byte (default 0x25)\n"
         "  --status B,B,...    reply bytes 2 onwards of the status query\n"
         "  --fault WHERE:KIND  WHERE: transfer number, OP#N or OP#N/reply;\n"
         "                      KIND: timeout, late, short[=BYTES], "
         "error=CODE, gone\n"
         "  --erase-fail SECTOR the erase of SECTOR (0-255) fails\n"
         "  --corrupt ADDRESS   the flash byte at ADDRESS is programmed with "
         "bit 0 flipped\n"
         "  --link-fault STEP   init, open, get-device, descriptor, claim or "
         "release fails\n"
         "  --kernel-driver     a kernel driver is bound to interface 0 (it "
         "binds\n"
         "                      again when asked to after a detach)\n"
         "  --interface-class C vendor (default) or hid: interface 0 declares "
         "the HID class,\n"
         "                      with a report descriptor for the 34-byte "
         "reports, and its\n"
         "                      class driver (usbhid) is bound\n"
         "  --no-winusb         Windows, in-process only: no driver that "
         "libusb can\n"
         "                      use is bound to interface 0\n"
         "  --reply-delay MS    time the board takes for each reply, to the "
         "microsecond\n"
         "                      (0.1 is 100 us; in-process only under "
         "--frames)\n"
         "  --erase-time MS     time the board takes to erase a sector "
         "(in-process "
         "only\n"
         "                      under --frames)\n"
         "  --timing-from CAPTURE  reply times per opcode as a real board's "
         "capture\n"
         "                      shows them, from request to reply (its "
         "Orvane, or the\n"
         "                      one --replay-device names); replaces "
         "--reply-delay\n"
         "                      and --erase-time for the opcodes it holds\n"
         "  --frames            the bus in 1 ms frames: each endpoint served "
         "at most once\n"
         "                      a frame at its turn, from the frame after "
         "the transfer\n"
         "                      was submitted; completions reported at the "
         "frame's end\n"
         "  --frame-offsets OUT_US,IN_US  the endpoints' turns in the frame "
         "(default\n"
         "                      100,200: the OUT endpoint first)\n"
         "  --log FILE          log every transfer, both directions, to FILE\n"
         "  --serial TEXT       the board's serial number (default: none)\n"
         "  --appear-after MS   the board is plugged in MS ms after the start\n"
         "  --unplug-after N    the board is pulled out after N transfers\n"
         "  --replug-after MS   the board pulled out is plugged in again MS ms "
         "later, in\n"
         "                      the same port with the same serial number, "
         "as a new device\n"
         "                      (a new device number)\n"
         "  --replay CAPTURE    a recorded session answers in the model's "
         "place: pcapng or\n"
         "                      pcap, link type 220, 189 or 249 (see "
         "orvane-emu --help)\n"
         "  --replay-device BUS:DEVICE  the Orvane of the capture to replay, "
         "when it\n"
         "                      holds several\n"
         "  --replay-timing     replies come as long after their requests as "
         "they\n"
         "                      did in the recording (default: at once)\n"
         "several boards:\n"
         "  --boards N          N boards (1-8); board K sits in port 1-K of\n"
         "                      bus 1 with device number K+1\n"
         "  --board K           the board options after it are board K's; "
         "those\n"
         "                      before the first --board are every board's\n";
}

// Works in two passes. The first sorts the arguments into a common list and one list per board;
// the second applies the common list and then the board's own to each Config, so the own value
// wins. With --firmware 1 --boards 2 --board 2 --firmware 2, board 1 gets 1 and board 2 gets 2.
// Options that collect, such as --fault, add up instead.
bool parse_boards(const std::vector<std::string> &args,
                  std::vector<Config> *configs,
                  std::vector<std::map<std::string, int>> *seen,
                  std::string *error) {
  long long number = 0;
  std::size_t boards = 1;
  std::vector<std::string> common;
  // Keyed by board number from 1. The map is ordered, so its last key is the highest board named,
  // and its elements do not move when others are added, which keeps the pointer below valid.
  std::map<std::size_t, std::vector<std::string>> own;
  std::vector<std::string> *into = &common;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &name = args[i];
    // This pass does not know which options take values, so values are copied along word by word;
    // they are told from names in the second pass.
    if (name != "--boards" && name != "--board") {
      into->push_back(name);
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = "option " + name + " needs a value";
      return false;
    }
    if (!parse_number(args[i + 1], 1, kMaxBoards, &number)) {
      *error = "bad value for " + name + ": '" + args[i + 1] + "'";
      return false;
    }
    // Steps over the number, which would otherwise land in a board's list as an unknown option.
    ++i;
    // A repeated --boards replaces the earlier count, while returning to a --board already named
    // adds to the same list.
    if (name == "--boards")
      boards = static_cast<std::size_t>(number);
    else
      into = &own[static_cast<std::size_t>(number)];
  }
  // Can only be checked after the loop, since --boards may follow --board. A lone --board 3 fails
  // here, because the count is 1 by default. It must also come before the loop below, whose
  // lookups add entries for boards without options.
  if (!own.empty() && own.rbegin()->first > boards) {
    *error = "--board " + std::to_string(own.rbegin()->first) + " but only " +
             std::to_string(boards) + " board(s)";
    return false;
  }
  configs->assign(boards, Config());
  seen->assign(boards, {});
  for (std::size_t k = 0; k < boards; ++k) {
    for (const std::vector<std::string> *list : {&common, &own[k + 1]}) {
      // Each step moves on by what the option consumed, one word or two. The loop relies on
      // parse_board_option setting used to at least 1 on success.
      for (std::size_t i = 0; i < list->size();) {
        std::size_t used = 0;
        if (!parse_board_option((*configs)[k], *list, i, &used, error))
          return false;
        ++(*seen)[k][(*list)[i]];
        i += used;
      }
    }
    // Waits until both lists are in, because a conflict may be spread over them: a common --replay
    // and a --flash of board 2 alone.
    if (!check_replay((*configs)[k], (*seen)[k], error))
      return false;
    // --unplug-after does not accept 0, so a 0 here means that it was not given.
    if ((*configs)[k].replug && (*configs)[k].unplug_after == 0) {
      *error = "--replug-after needs --unplug-after: only a board pulled out "
               "comes back";
      return false;
    }
  }
  return true;
}

// Handles the one option at index and reports in *used how many words it took, so the caller can
// find the next. --boards and --board are unknown here; parse_boards takes them out first.
bool parse_board_option(Config &config, const std::vector<std::string> &args,
                        std::size_t index, std::size_t *used,
                        std::string *error) {
  const std::string &name = args[index];
  *used = 1;
  if (name == "--kernel-driver") {
    config.kernel_driver = true;
    return true;
  }
  if (name == "--replay-timing") {
    config.replay_timing = true;
    return true;
  }
  if (name == "--frames") {
    config.link.frames = true;
    return true;
  }
  if (name == "--no-winusb") {
    config.usable_driver = false;
    return true;
  }
  // Must agree with the branches below. A name missing here is rejected before its branch is
  // reached; a name without a branch would be accepted and its value dropped without a word.
  static const char *const with_value[] = {
      "--flash",       "--dump",          "--sd",           "--firmware",
      "--status",      "--fault",         "--erase-fail",   "--link-fault",
      "--corrupt",     "--reply-delay",   "--erase-time",   "--log",
      "--serial",      "--appear-after",  "--unplug-after", "--interface-class",
      "--replay",      "--replay-device", "--memory",       "--frame-offsets",
      "--timing-from", "--replug-after"};
  bool known = false;
  for (const char *option : with_value)
    known = known || name == option;
  if (!known) {
    *error = "unknown option: " + name;
    return false;
  }
  if (index + 1 >= args.size()) {
    *error = "option " + name + " needs a value";
    return false;
  }
  const std::string &value = args[index + 1];
  *used = 2;
  long long number = 0;
  // Returns false so that a branch can report and leave in one statement.
  auto bad = [&]() {
    *error = "bad value for " + name + ": '" + value + "'";
    return false;
  };
  if (name == "--flash") {
    // The file is read while the options are parsed, so a wrong path is reported before any board
    // runs.
    if (!read_file(value, &config.flash_image)) {
      *error = "cannot read flash content: " + value;
      return false;
    }
    if (config.flash_image.size() > kFlashSize) {
      *error = "flash content larger than 16 MiB: " + value;
      return false;
    }
  } else if (name == "--memory") {
    if (!read_file(value, &config.memory_image)) {
      *error = "cannot read device memory content: " + value;
      return false;
    }
  } else if (name == "--dump") {
    config.dump_path = value;
  } else if (name == "--log") {
    config.log_path = value;
  } else if (name == "--sd" || name == "--status") {
    std::vector<uint8_t> bytes;
    std::size_t start = 0;
    // Runs while start is at most the size, so that an empty value or a trailing comma gives one
    // more, empty piece, which parse_number refuses. For 0,0,1 the pieces start at 0, 2 and 4;
    // start then becomes 6, past the size of 5.
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string::npos)
        comma = value.size();
      if (!parse_number(value.substr(start, comma - start), 0, 255, &number))
        return bad();
      bytes.push_back(static_cast<uint8_t>(number));
      start = comma + 1;
    }
    if (name == "--sd") {
      config.sd_states = bytes;
    } else {
      if (bytes.size() > config.status.size())
        return bad();
      // Clears bytes left from the defaults or an earlier --status, so that a short list means
      // zeros for the rest.
      config.status.fill(0);
      std::copy(bytes.begin(), bytes.end(), config.status.begin());
    }
  } else if (name == "--firmware") {
    if (!parse_number(value, 0, 255, &number))
      return bad();
    config.firmware = static_cast<uint8_t>(number);
  } else if (name == "--fault") {
    // Parsed into a fresh Fault and added only when complete; repeated options therefore give
    // several faults.
    Fault fault;
    if (!parse_fault(value, &fault))
      return bad();
    config.faults.push_back(fault);
  } else if (name == "--erase-fail") {
    if (!parse_number(value, 0, 255, &number))
      return bad();
    config.failing_erase_sectors.insert(static_cast<int>(number));
  } else if (name == "--corrupt") {
    if (!parse_number(value, 0, kFlashSize - 1, &number))
      return bad();
    config.corrupt_addresses.insert(static_cast<uint32_t>(number));
  } else if (name == "--link-fault") {
    LinkFault step;
    if (!parse_link_fault(value, &step))
      return bad();
    config.link_faults.insert(step);
  } else if (name == "--serial") {
    // A string descriptor holds at most 126 characters.
    if (value.empty() || value.size() > 126)
      return bad();
    // Only printable ASCII passes. Bytes from 0x80 up fail whether char is signed or not: negative
    // ones are below 0x20, the others above 0x7E.
    for (char c : value)
      if (c < 0x20 || c > 0x7E)
        return bad();
    config.serial = value;
  } else if (name == "--interface-class") {
    if (value == "vendor")
      config.interface_class = InterfaceClass::Vendor;
    else if (value == "hid")
      config.interface_class = InterfaceClass::Hid;
    else
      return bad();
  } else if (name == "--appear-after") {
    if (!parse_number(value, 0, 600000, &number))
      return bad();
    config.appear_ms = static_cast<uint32_t>(number);
  } else if (name == "--unplug-after") {
    if (!parse_number(value, 1, 1LL << 62, &number))
      return bad();
    config.unplug_after = static_cast<uint64_t>(number);
  } else if (name == "--replug-after") {
    if (!parse_number(value, 0, 600000, &number))
      return bad();
    // The flag is separate from the time because 0 ms is a valid delay and could not also mean
    // that the board stays away.
    config.replug = true;
    config.replug_ms = static_cast<uint32_t>(number);
  } else if (name == "--replay") {
    config.replay_path = value;
  } else if (name == "--replay-device") {
    // Both halves are checked before either is stored: 1:5 gives bus 1, device 5. A second colon
    // ends up in the device part and fails there.
    const std::size_t colon = value.find(':');
    long long device = 0;
    if (colon == std::string::npos ||
        !parse_number(value.substr(0, colon), 1, 65535, &number) ||
        !parse_number(value.substr(colon + 1), 0, 65535, &device))
      return bad();
    config.replay_bus = static_cast<int>(number);
    config.replay_device = static_cast<int>(device);
  } else if (name == "--reply-delay") {
    // The result is in microseconds, unlike the other times here, which are kept in whole
    // milliseconds: 0.1 becomes 100.
    if (!parse_ms_with_fraction(value.c_str(), 60000, &config.reply_delay_us))
      return bad();
  } else if (name == "--erase-time") {
    if (!parse_number(value, 0, 60000, &number))
      return bad();
    config.erase_ms = static_cast<uint32_t>(number);
  } else if (name == "--frame-offsets") {
    if (!parse_frame_offsets(value.c_str(), &config.link))
      return bad();
  } else if (name == "--timing-from") {
    // Only the path is kept here; check_replay looks at it later to decide whether --replay-device
    // makes sense.
    config.timing_path = value;
  }
  return true;
}

} // namespace emu

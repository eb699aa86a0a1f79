// orvane read, write, restore, verify and extract: the flash, a slot or all
// of it, to and from files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "many.h"
#include "orvane.h"
#include "stop_signals.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

// A slot or the whole flash, as named on the command line.
struct Region {
  // When set, slot and address both stay 0, so code that must tell slot 0 from the whole flash
  // looks at this flag and not at the numbers.
  bool all = false;
  uint32_t slot = 0;
  // Byte offset in the flash, counted from its start. With 1 MiB slots, slot 3 begins at 0x300000.
  uint32_t address = 0;
  uint32_t size = 0;
  std::string file;

  // The result is put into the middle of sentences, hence the lower case and the article: "a
  // backup of the flash holds exactly ...".
  std::string what() const {
    return all ? std::string("the flash") : "slot " + std::to_string(slot);
  }
  // A document carries either "all" or "slot", so a reader tells the two forms apart by which key
  // is present; address and length appear in both.
  void describe(Json &document) const {
    if (all)
      document["all"] = true;
    else
      document["slot"] = slot;
    document["address"] = address;
    document["length"] = size;
  }
};

// Checks the number of words here because the command line parser accepts one or two of them with
// or without --all. The commands call this before they open a Session, so wrong usage ends before
// the board is involved.
Region parse_region(const char *command, bool all,
                    const std::vector<std::string> &args) {
  Region region;
  region.all = all;
  if (all) {
    // With --all the one word is the file. "read --all 3 flash.bin" is refused here instead of the
    // 3 being dropped.
    if (args.size() != 1)
      fail(kBadInput, std::string(command) + " --all takes one FILE");
    region.size = FLASH_SIZE;
    region.file = args[0];
    return region;
  }
  if (args.size() != 2)
    fail(kBadInput, std::string(command) + " takes SLOT FILE, or --all FILE");
  region.slot = parse_slot(args[0]);
  region.address = region.slot * SLOT_SIZE;
  region.size = SLOT_SIZE;
  region.file = args[1];
  return region;
}

// A backup is the raw flash content of the region, nothing more or less.
Bytes read_backup(const Region &region) {
  // The limit is the size of the whole flash even when one slot is meant. A 2 MiB file given for a
  // slot therefore gets as far as the length check below, whose message states both the size found
  // and the size needed.
  Bytes data = read_whole_file(region.file, FLASH_SIZE, "backup file", true);
  if (orvane_check_backup(region.all ? ALL_SLOTS
                                     : static_cast<int32_t>(region.slot),
                          data.size()) != BACKUP_OK)
    fail(kBadInput, file_label(region.file, false) + " holds " +
                        std::to_string(data.size()) + " bytes; a backup of " +
                        region.what() + " holds exactly " +
                        std::to_string(region.size));
  return data;
}

// Erases and writes; a first Ctrl-C waits for the end of the write, and
// the last line says how the write ended.
void write_region(const Options &options, Session &session, const uint8_t *data,
                  uint32_t size, uint32_t address, const std::string &what) {
  // Handed over before the first transfer, so the digest of the intended content is known even
  // when the write then fails.
  if (options.board != nullptr)
    options.board->sha256(sha256_hex(data, size));
  // Whole slots go one at a time, each erased and written before the next;
  // anything else as a restore writes it, one address command for each run
  // of erased blocks.
  const bool slots = address % SLOT_SIZE == 0 && size % SLOT_SIZE == 0;
  int result;
  int stop;
  // Filled by the slot-by-slot path alone. If a whole-flash write stops with 5 here, the message
  // reads "5 of its 16 slots of the flash were written".
  uint32_t written = 0;
  std::string why;
  {
    // The bar lives in this inner block, so it is gone before any of the failures below is raised,
    // and finish() is reached only after a complete write.
    ProgressBar bar(options,
                    slots ? slot_phases(address / SLOT_SIZE, size / SLOT_SIZE)
                          : write_phases(size));
    // The hold receives plain pointers into these two strings, so both are complete before it
    // begins and stay alive until after the release.
    const std::string notice = "orvane: stopping now would leave " + what +
                               " unusable; finishing the write first (press "
                               "Ctrl-C again to stop at once)";
    const std::string cut = "orvane: stopped at once: the write of " + what +
                            " was cut short; " + what +
                            " must be written again";
    // On one board of several the layer holds the stop requests: the
    // library ends the write between two slots.
    if (options.board == nullptr)
      stop_signals_hold(notice.c_str(), cut.c_str());
    // A slot backup or a whole-flash backup takes the first path: 16 MiB at address 0 becomes
    // first slot 0, count 16. An image shorter than its slot is not a multiple of SLOT_SIZE and
    // takes the second.
    result = slots ? session.writeflash_slots(data, address / SLOT_SIZE,
                                              size / SLOT_SIZE, &written)
                   : session.restoreflash(data, size, address);
    // Comes straight after the write and before any fail() in this function, so the hold does not
    // outlast the write when an exception leaves here.
    stop = options.board == nullptr ? stop_signals_release()
                                    : options.board->stopping(&why);
    if (result == 0)
      bar.finish();
  }
  // On one board of several, stop already is the status to end with, and why is the text that goes
  // with it. The cases go from complete, through untouched and partly written, to a write that
  // failed for another reason.
  if (options.board != nullptr && stop != 0) {
    if (result == 0)
      fail(stop, what + " was written completely; " + why);
    // Kept apart from the next case because the old content is still there: the user is not told
    // to write the region again.
    if (result == OP_STOPPED && written == 0)
      fail(stop, "nothing of " + what + " was written; " + why);
    if (result == OP_STOPPED)
      fail(stop, std::to_string(written) + " of its " +
                     std::to_string(size / SLOT_SIZE) + " slots of " + what +
                     " were written: " + what + " must be written again; " +
                     why);
    fail(stop, "writing " + what + " failed: " + what +
                   " must be written again; " + why);
  }
  // A held Ctrl-C takes effect here, once the write has ended, and gives a non-zero status even if
  // the write was complete. Adding 128 follows the shell's convention for signals: SIGINT is 2, so
  // the status is 130.
  if (stop != 0)
    fail(128 + stop, result == 0
                         ? what + " was written completely; stopped as asked"
                         : "writing " + what + " failed: " + what +
                               " must be written again; stopped as asked");
  if (result != 0)
    fail(kBoardFailed,
         "writing " + what + " failed: " + what + " must be written again");
}

// The defaults describe equal content. The two numbers have a meaning only when equal is false, so
// describe() leaves them out otherwise, and finish_with() calls message() only after a difference.
struct Comparison {
  bool equal = true;
  uint32_t first = 0;
  uint32_t differing = 0;

  void describe(Json &document) const {
    document["equal"] = equal;
    if (!equal) {
      document["first_difference"] = first;
      document["differing_bytes"] = differing;
    }
  }
  std::string message() const {
    return std::to_string(differing) + " byte" + (differing == 1 ? "" : "s") +
           " differ; the first at flash address " + hex32(first);
  }
};

// Separates three outcomes of the read-back: a stop or a failure ends the command here, while a
// difference is returned as a normal result, so that the caller can still print its document
// first.
Comparison compare_region(const Options &options, Session &session,
                          const uint8_t *expected, uint32_t size,
                          uint32_t address, const std::string &what) {
  Comparison comparison;
  ProgressBar bar(options, {{"verifying", size, 1}});
  int result = session.verifyflash(expected, size, address, &comparison.first,
                                   &comparison.differing);
  // Tested before the general negative check, so that a stop gets its own status and reason and is
  // not reported as a board failure.
  if (result == OP_STOPPED) {
    std::string why;
    int status = stopped_status(options, &why);
    fail(status, "reading back " + what + " did not end: " + why);
  }
  if (result < 0)
    fail(kBoardFailed, "reading back " + what + " failed");
  bar.finish();
  // Failures have left by now: 0 means the same content, and a positive result means that first
  // and differing were filled in.
  comparison.equal = result == 0;
  return comparison;
}

// After a write: prints the document and ends with status 3 on a difference.
void finish_with(const Options &options, Json &document,
                 const Comparison *comparison) {
  // A null pointer means that no verify was asked for; the document then has no "equal" key at
  // all, which is not the same as a verify that passed.
  if (comparison != nullptr) {
    comparison->describe(document);
    if (!comparison->equal) {
      // Printed before fail(), because main adds no document of its own for kDifferent. In the
      // other order the comparison would never reach the output.
      print_json(options, document);
      fail(kDifferent, "verify: " + comparison->message());
    }
  }
  print_json(options, document);
}

// Looks at the name itself and does not follow a symbolic link, so a dangling link counts as
// taken. So does a path that cannot be examined, since an error yields a type other than
// not_found: in doubt the caller refuses to write.
bool taken(const fs::path &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

} // namespace

int command_read(const Options &options, bool all,
                 const std::vector<std::string> &args) {
  Region region = parse_region("read", all, args);
  // Set up before the session, so if the output file is refused the board has not been contacted
  // yet.
  OutputFile out(options, region.file);
  Session session(options);
  session.note_core_stopped();
  // The whole region is collected in memory first. The messages that nothing was written rely on
  // this: commit() is reached only after a complete read.
  Bytes buffer(region.size);
  const std::string target = file_label(region.file, true);
  {
    ProgressBar bar(options, {{"reading", region.size, 1}});
    int result = session.readflash(buffer.data(), region.size, region.address);
    // OP_STOPPED is non-zero too, so this test has to come before the general one below.
    if (result == OP_STOPPED) {
      std::string why;
      int status = stopped_status(options, &why);
      fail(status, "reading " + region.what() + " did not end: " + why +
                       "; nothing was written to " + target);
    }
    if (result != 0)
      fail(kBoardFailed, "reading " + region.what() +
                             " failed; nothing was "
                             "written to " +
                             target);
    bar.finish();
  }
  out.commit(buffer.data(), buffer.size());
  say_written(options, region.file,
              "saved " + region.what() + " (" + size_text(region.size) +
                  " from flash address " + hex32(region.address) + ") to " +
                  target);
  Json document;
  document["command"] = "read";
  region.describe(document);
  document["file"] = region.file;
  print_json(options, document);
  return kOk;
}

// Reads the files and checks slot, name and sizes before it opens the Session, which is what lets
// bad input end with the board untouched. The image is then built in memory, written, and with
// verify compared against that same buffer.
int command_write(const Options &options, const std::string &slot_text,
                  const std::string &core_path, const std::string &rom_path,
                  const std::string &name_text, bool name_given, bool verify) {
  uint32_t slot = parse_slot(slot_text);
  Bytes core = read_whole_file(core_path, INPUT_LIMIT, "bitstream");
  // Staying empty stands for "no ROM": the image is then built with length 0 and a null pointer.
  Bytes rom;
  if (!rom_path.empty())
    rom = read_whole_file(rom_path, INPUT_LIMIT, "ROM");
  char name[CORE_NAME_SIZE];
  if (name_given) {
    // The length is capped before it is narrowed to 32 bits. A name of 4294967299 bytes would
    // otherwise arrive as 3 and pass; capped at CORE_NAME_SIZE it is still one more than the
    // longest name that fits.
    if (orvane_check_name(name_text.data(),
                          static_cast<uint32_t>(std::min<std::size_t>(
                              name_text.size(), CORE_NAME_SIZE))) != 0)
      fail(kBadInput, "the name is " + std::to_string(name_text.size()) +
                          " bytes long; at most " +
                          std::to_string(CORE_NAME_SIZE - 1) + " fit");
    std::snprintf(name, sizeof name, "%s", name_text.c_str());
  } else {
    orvane_core_name(core_path.c_str(), name);
  }
  uint32_t core_length = static_cast<uint32_t>(core.size());
  uint32_t rom_length = static_cast<uint32_t>(rom.size());
  // Must pass before the image is built, because the buffer for it below is exactly one slot long.
  switch (orvane_check_image(core_length, rom_length)) {
  case IMAGE_CORE_TOO_SMALL:
    fail(kBadInput, "the bitstream '" + core_path + "' holds " +
                        std::to_string(core_length) + " bytes; at least " +
                        std::to_string(MIN_CORE_SIZE) + " are needed");
  case IMAGE_TOO_LARGE:
    fail(kBadInput,
         "bitstream and ROM make an image of " +
             std::to_string(3 + core_length + CORE_INFO_SIZE + rom_length) +
             " bytes; a slot holds " + std::to_string(SLOT_SIZE));
  default:
    break;
  }
  // The buffer spans a full slot, but just the first length bytes are written and compared; what
  // the flash holds behind them in the slot is not checked.
  Bytes image(SLOT_SIZE);
  uint32_t length = orvane_build_slot_image(
      image.data(), core.data(), core_length,
      rom.empty() ? nullptr : rom.data(), rom_length, name);

  Session session(options);
  // Asked for by write and restore, which change the flash. The commands here that just read it go
  // on without this check.
  session.require_no_sd_card();
  session.note_core_stopped();
  std::string what = "slot " + std::to_string(slot);
  uint32_t address = slot * SLOT_SIZE;
  write_region(options, session, image.data(), length, address, what);
  // Three ten-digit numbers and the address need fewer than 100 characters. The name is joined
  // outside this fixed buffer.
  char line[128];
  std::snprintf(line, sizeof line,
                ": core %u bytes, rom %u bytes, image %u bytes at flash "
                "address %s",
                core_length, rom_length, length, hex32(address).c_str());
  say(options, "wrote " + escaped_name(name) + " into " + what + line);

  Json document;
  document["command"] = "write";
  document["slot"] = slot;
  document["address"] = address;
  document["name"] = raw_name(name);
  document["core_length"] = core_length;
  document["rom_length"] = rom_length;
  document["image_length"] = length;
  Comparison comparison;
  if (verify) {
    comparison =
        compare_region(options, session, image.data(), length, address, what);
    if (comparison.equal)
      say(options, "verified: " + what + " holds what was written");
  }
  finish_with(options, document, verify ? &comparison : nullptr);
  return kOk;
}

int command_restore(const Options &options, bool all,
                    const std::vector<std::string> &args, bool verify) {
  Region region = parse_region("restore", all, args);
  Bytes data = read_backup(region);
  Session session(options);
  session.require_no_sd_card();
  session.note_core_stopped();
  // read_backup() has already ended the command unless the file was exactly region.size bytes
  // long, so that size also bounds data here and in the comparison below.
  write_region(options, session, data.data(), region.size, region.address,
               region.what());
  say(options,
      "restored " + region.what() + " from " + file_label(region.file, false));
  Json document;
  document["command"] = "restore";
  region.describe(document);
  document["file"] = region.file;
  Comparison comparison;
  if (verify) {
    comparison = compare_region(options, session, data.data(), region.size,
                                region.address, region.what());
    if (comparison.equal)
      say(options, "verified: " + region.what() + " holds the backup");
  }
  finish_with(options, document, verify ? &comparison : nullptr);
  return kOk;
}

int command_verify(const Options &options, bool all,
                   const std::vector<std::string> &args) {
  Region region = parse_region("verify", all, args);
  Bytes data = read_backup(region);
  Session session(options);
  session.note_core_stopped();
  // Restore hands over its digest inside write_region(); nothing is written here, so verify has to
  // do it itself.
  if (options.board != nullptr)
    options.board->sha256(sha256_hex(data.data(), data.size()));
  Comparison comparison =
      compare_region(options, session, data.data(), region.size, region.address,
                     region.what());
  if (comparison.equal)
    say(options, region.what() + " holds the content of " +
                     file_label(region.file, false));
  Json document;
  document["command"] = "verify";
  region.describe(document);
  document["file"] = region.file;
  // Does not return on a difference, so the kOk below stands for equal content.
  finish_with(options, document, &comparison);
  return kOk;
}

// Everything that can refuse the job comes before the long read: the directory, the slot's record
// and the names of the files. The files are created last, when the complete image is in memory.
int command_extract(const Options &options, const std::string &slot_text,
                    const std::string &dir) {
  uint32_t slot = parse_slot(slot_text);
  std::error_code error;
  // The error_code form returns false for a missing or unreadable path instead of throwing, so
  // those cases get the same message as a plain file.
  if (!fs::is_directory(dir, error))
    fail(kBadInput, "'" + dir + "' is not a directory");

  Session session(options);
  session.note_core_stopped();
  CoreInfo info;
  std::string what = "slot " + std::to_string(slot);
  // The cases have no break because fail() does not return. Only SLOT_VALID goes on, so info is
  // used below with a record that was accepted.
  switch (session.extract_info(slot, &info)) {
  case SLOT_VALID:
    break;
  case SLOT_EMPTY:
    fail(kBoardFailed, what + " is empty; nothing was written");
  case SLOT_INVALID:
    fail(kBoardFailed, what + " holds no valid record; nothing was written");
  case SLOT_OUTSIDE:
    fail(kBoardFailed, "the record of " + what +
                           " points outside the slot; nothing was written");
  default:
    fail(kBoardFailed,
         "reading the record of " + what + " failed; nothing was written");
  }

  char stem[FILE_STEM_SIZE];
  orvane_file_stem(info.name, slot, stem);
  fs::path core_path = fs::path(dir) / (std::string(stem) + ".rbf");
  fs::path rom_path = fs::path(dir) / (std::string(stem) + ".bin");
  bool with_rom = info.rom_length > 0;
  // The ROM's path counts only if the slot has a ROM; a leftover .bin of the same stem does not
  // block the extraction of a core without one.
  for (const fs::path &path : {core_path, rom_path})
    if ((path == core_path || with_rom) && taken(path))
      fail(kBadInput, "'" + path.string() +
                          "' exists; it is not overwritten (nothing was "
                          "written)");

  // The ROM is the last part of the image, so this is the image's length: offset 700000 and length
  // 16384 give 716384. Without a ROM it is simply rom_offset.
  const uint32_t end = info.rom_offset + info.rom_length;
  Bytes image(SLOT_SIZE);
  Bytes core(SLOT_SIZE);
  {
    ProgressBar bar(options, {{"reading", end, 1}});
    if (session.extract(slot, &info, image.data(), core.data()) != 0)
      fail(kBoardFailed,
           "reading the image of " + what + " failed; nothing was written");
    bar.finish();
  }
  // The buffer was a full slot long; without this cut the file would carry bytes beyond the
  // bitstream.
  core.resize(info.core_length);
  {
    OutputFile core_file(options, core_path.string());
    if (with_rom) {
      // Both outputs are set up before either is committed, so if the second is refused, the
      // bitstream has not been committed.
      OutputFile rom_file(options, rom_path.string());
      core_file.commit(core.data(), core.size(), false);
      try {
        rom_file.commit(image.data() + info.rom_offset, info.rom_length, false);
      } catch (const Failure &) {
        // The bitstream is already in place when the ROM fails. Removing it leaves no half of a
        // pair behind, which a repeated run would refuse to overwrite; the rethrow keeps the first
        // message and status.
        std::remove(core_path.string().c_str());
        throw;
      }
    } else {
      core_file.commit(core.data(), core.size(), false);
    }
  }
  say(options, what + ": " + escaped_name(info.name));
  say(options, "bitstream: '" + core_path.string() + "' (" +
                   std::to_string(info.core_length) + " bytes)");
  if (with_rom)
    say(options, "rom: '" + rom_path.string() + "' (" +
                     std::to_string(info.rom_length) + " bytes)");
  Json document;
  document["command"] = "extract";
  document["slot"] = slot;
  document["name"] = raw_name(info.name);
  document["bitstream"] = core_path.string();
  document["core_length"] = info.core_length;
  // The key is present either way, with null for a slot without a ROM, so a reader need not test
  // for it.
  document["rom"] = with_rom ? Json(rom_path.string()) : Json(nullptr);
  document["rom_length"] = info.rom_length;
  print_json(options, document);
  return kOk;
}

} // namespace tool

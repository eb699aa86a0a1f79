// The link to the board for one command.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvane.h"
#include "tool.h"

namespace tool {

namespace {

// Opens the default board; the one place where the tool chooses which.
void open_board(const Options &options) {
  // choose_board does the picking, the waiting for --wait and the refusals, so a return from it
  // means exactly one board was settled on.
  OrvaneBoard board = choose_board(options);
  int opened = orvane_usb_open(options.verbosity, board.bus, board.address);
  // Only OPEN_BUSY keeps its own wording; every other failure is folded into -1 before
  // open_refusal. open_handle below hands its result on unchanged.
  if (opened != 0)
    fail(kBoardFailed, open_refusal(opened == OPEN_BUSY ? OPEN_BUSY : -1,
                                    std::to_string(board.bus) + ":" +
                                        std::to_string(board.address)));
}

void board_output(void *user, int stream, const char *text) {
  // `user` is the BoardRun that open_handle gave as the callback's context. The cast holds only
  // while exactly that pointer type is passed there.
  static_cast<BoardRun *>(user)->library_line(stream, text);
}

// One board of several: a handle of its own on the very device the layer
// listed (its bus and device number: a board plugged in again since has
// another number, so nothing meant for one board reaches another).
OrvaneHandle *open_handle(const Options &options) {
  BoardRun &board = *options.board;
  std::string why;
  // Asked before the open, so a stop request that arrived while this board waited its turn ends
  // the command with no request sent. An interrupt, signal 2, gives status 130.
  if (int status = board.stopping(&why))
    fail(status, why + "; nothing was sent to the board");
  // Bus 3, device 7 becomes "3:7", the BUS:DEVICE form that --device also takes.
  const std::string device = std::to_string(board.chosen.bus) + ":" +
                             std::to_string(board.chosen.address);
  OrvaneHandle *handle = nullptr;
  int opened = orvane_handle_open_output(device.c_str(), options.verbosity,
                                         board_output, &board, &handle);
  if (opened != 0)
    fail(kBoardFailed, open_refusal(opened, device));
  // The link form is set first, and recording starts only when a file was named. The short circuit
  // skips the recording once the link form has failed.
  if (orvane_handle_set_link_form(handle, options.link_form) != 0 ||
      (!board.record.empty() &&
       orvane_handle_record_start(handle, board.record.c_str(),
                                  "orvane " ORVANE_VERSION, board.argc,
                                  board.argv) != 0)) {
    // Saved before the close, which may itself change errno and so spoil the reason in the
    // message.
    const std::string error = std::strerror(errno);
    // Nothing else owns the handle yet: the Session is still under construction, so its destructor
    // will not run after this throw.
    orvane_handle_close(handle);
    fail(kBadInput,
         "cannot create the recording '" + board.record + "': " + error);
  }
  // Published only once the handle is fully set up, so the layer finds either null or a handle
  // ready for use.
  board.handle = handle;
  return handle;
}

} // namespace

// The options are kept by reference and read again in the destructor, so they must outlive the
// session. Which board is used is settled here for good: handle_ stays null for the default board,
// and the other methods branch on that.
Session::Session(const Options &options) : options_(options) {
  // Comes before either way of opening, so a check of the inputs touches no board. InputsChecked
  // is no Failure and needs a catch of its own.
  if (options.check_only)
    throw InputsChecked();
  if (options.board == nullptr) {
    open_board(options);
    return;
  }
  handle_ = open_handle(options);
  // The station's log names each board's firmware.
  options.board->firmware(version().firmware);
}

// Mirrors the two ways of opening: without a handle the library's default board is closed,
// otherwise the handle is.
Session::~Session() {
  if (handle_ == nullptr) {
    orvane_usb_close();
    return;
  }
  // The handle has to be asked while it is still open. Any answer but 1 counts as not lost.
  options_.board->lost = orvane_handle_usb_lost(handle_) == 1;
  // Taken back before the close, so board->handle never names a closed handle.
  options_.board->handle = nullptr;
  orvane_handle_close(handle_);
}

// Sends a query on each call and caches nothing. A failed query ends the command, so callers never
// see a half-filled Version.
Session::Version Session::version() {
  int32_t firmware = 0;
  int32_t card = 0;
  if ((handle_ != nullptr ? orvane_handle_getversion(handle_, &firmware, &card)
                          : orvane_getversion(&firmware, &card)) != 0)
    fail(kBoardFailed, "the board did not answer the version query");
  Version version;
  version.firmware = firmware;
  // The library's card value is inverted: 0 means a card is inserted, so card 0 gives sd_card true
  // and any other value false.
  version.sd_card = card == 0;
  return version;
}

// Queries the board afresh, so a card put in since the session opened is noticed. It must be
// called before the first write for its "nothing was written" to hold.
void Session::require_no_sd_card() {
  if (version().sd_card)
    fail(kBoardFailed, "an SD card is inserted in the board: remove it and "
                       "try again (nothing was written)");
}

void Session::location(int *bus, int *address) {
  if ((handle_ != nullptr ? orvane_handle_usb_location(handle_, bus, address)
                          : orvane_usb_location(bus, address)) != 0)
    fail(kBoardFailed, "cannot tell where the board is attached");
}

// The flag belongs to the session, so with several boards each one gives its own notice, once.
void Session::note_core_stopped() {
  if (told_stopped_)
    return;
  told_stopped_ = true;
  // Told even with --quiet: the board no longer runs what it ran.
  const char line[] = "reading or writing the flash stops the core that was "
                      "running; start one with 'orvane start SLOT'";
  // Threads of several boards share standard error, so here the line goes to the layer, which
  // knows which board it is from.
  if (options_.board != nullptr) {
    options_.board->noted(line);
    return;
  }
  // Standard output may be buffered; flushing it first keeps earlier lines ahead of this one when
  // both streams end in the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "orvane: %s\n", line);
}

// This and the operations below pick the handle's call or the default board's and return the
// library's result untouched. Unlike version() and location() they do not throw, so the caller
// must check each result.
int Session::readflash(uint8_t *buffer, uint32_t count, uint32_t address) {
  return handle_ != nullptr
             ? orvane_handle_readflash(handle_, buffer, count, address)
             : orvane_readflash(buffer, count, address);
}

int Session::restoreflash(const uint8_t *data, uint32_t size,
                          uint32_t address) {
  return handle_ != nullptr
             ? orvane_handle_restoreflash(handle_, data, size, address)
             : orvane_restoreflash(data, size, address);
}

// The range is counted in slots from `first`, not given as an address and size as for
// restoreflash.
int Session::writeflash_slots(const uint8_t *data, uint32_t first,
                              uint32_t count, uint32_t *written) {
  return handle_ != nullptr
             ? orvane_handle_writeflash_slots(handle_, data, first, count,
                                              written)
             : orvane_writeflash_slots(data, first, count, written);
}

int Session::verifyflash(const uint8_t *expected, uint32_t count,
                         uint32_t address, uint32_t *first_difference,
                         uint32_t *differing) {
  return handle_ != nullptr
             ? orvane_handle_verifyflash(handle_, expected, count, address,
                                         first_difference, differing)
             : orvane_verifyflash(expected, count, address, first_difference,
                                  differing);
}

int Session::readslotinfo(uint32_t slot, CoreInfo *info) {
  return handle_ != nullptr ? orvane_handle_readslotinfo(handle_, slot, info)
                            : orvane_readslotinfo(slot, info);
}

int Session::extract_info(uint32_t slot, CoreInfo *info) {
  return handle_ != nullptr ? orvane_handle_extract_info(handle_, slot, info)
                            : orvane_extract_info(slot, info);
}

int Session::extract(uint32_t slot, const CoreInfo *info, uint8_t *image,
                     uint8_t *core) {
  return handle_ != nullptr
             ? orvane_handle_extract(handle_, slot, info, image, core)
             : orvane_extract(slot, info, image, core);
}

int Session::startcore(int32_t slot) {
  return handle_ != nullptr ? orvane_handle_startcore(handle_, slot)
                            : orvane_startcore(slot);
}

int Session::setjtagslot(int32_t slot) {
  return handle_ != nullptr ? orvane_handle_setjtagslot(handle_, slot)
                            : orvane_setjtagslot(slot);
}

// The default board's call has a name of another pattern, cmd_start_bootloader, but fills the same
// role; readMemory and writeMemory below are likewise the counterparts of the handle's calls.
int Session::start_bootloader() {
  return handle_ != nullptr ? orvane_handle_start_bootloader(handle_)
                            : cmd_start_bootloader();
}

int Session::read_memory(uint8_t *destination, uint32_t size,
                         uint32_t address) {
  return handle_ != nullptr
             ? orvane_handle_read_memory(handle_, destination, size, address)
             : readMemory(destination, size, address);
}

int Session::write_memory(const uint8_t *source, uint32_t size,
                          uint32_t address) {
  return handle_ != nullptr
             ? orvane_handle_write_memory(handle_, source, size, address)
             : writeMemory(source, size, address);
}

// The layer's own status and reason win when it reports a stop, such as 143 for signal 15. Without
// a layer, or when it reports none, the result is "stopped" with status 1. `why` is written
// without a check and must not be null.
int stopped_status(const Options &options, std::string *why) {
  if (options.board != nullptr)
    if (int status = options.board->stopping(why))
      return status;
  *why = "stopped";
  return kBoardFailed;
}

} // namespace tool

// The handle forms of the board operations: each the operation of the flat
// function it mirrors, on the board the caller opened
// (orvane_handle_open, in usb_boards.cpp). Not part of the web build, where
// the browser grants the page one board, which the flat functions reach.
#include "handle.h"
#include "orvane.h"

extern "C" {

// Both steps take the handle by reference, so delete comes last. Their results are dropped: the
// call returns 0 even when the recording had a failed write, and a caller who needs to know that
// calls orvane_handle_record_stop first. Only null is recognised as no handle, so the caller must
// drop its pointer afterwards.
int orvane_handle_close(OrvaneHandle *handle) {
  if (handle == nullptr)
    return 0;
  // Stopped ahead of the link, so a transfer made while closing falls after the recording's end.
  ops::record_stop(*handle);
  ops::usb_close(*handle);
  delete handle;
  return 0;
}

// The two fields are set by plain stores without a lock, so call this from the thread that uses
// the handle, between operations.
void orvane_handle_set_output(OrvaneHandle *handle, OrvaneOutput output,
                              void *user) {
  if (handle == nullptr)
    return;
  handle->output = output;
  // A null output also clears user, so no pointer to a caller's object stays behind without a
  // function to use it.
  handle->output_user = output != nullptr ? user : nullptr;
}

// The third argument is fixed at null: this form passes on only a callback that takes a user
// pointer. With a null handle nothing is set, and the void result cannot tell the caller so.
void orvane_handle_set_progress(OrvaneHandle *handle, uint32_t scale,
                                OrvaneProgress callback, void *user) {
  if (handle != nullptr)
    ops::set_progress(*handle, scale, nullptr, callback, user);
}

// The phases run from 0 to 4, so -1 cannot be mistaken for one. It leaves *done and *total
// unwritten; look at the result before reading them.
int orvane_handle_progress_get_phase(OrvaneHandle *handle, uint32_t *done,
                                     uint32_t *total) {
  if (handle == nullptr)
    return -1;
  return ops::progress_get_phase(*handle, done, total);
}

// -1 stands for a null handle as well as for a refused form.
int orvane_handle_set_link_form(OrvaneHandle *handle, int form) {
  return handle != nullptr ? ops::set_link_form(*handle, form) : -1;
}

// Reads the stored field and sends nothing to the board. The forms are 0 and 1, which keeps -1
// distinct.
int orvane_handle_link_form(OrvaneHandle *handle) {
  return handle != nullptr ? handle->link_form : -1;
}

int orvane_handle_usb_location(OrvaneHandle *handle, int *bus, int *address) {
  return handle != nullptr ? ops::usb_location(*handle, bus, address) : -1;
}

// Three results are possible: 1 lost, 0 not lost, -1 no handle. Compare with 1, as a plain
// non-zero test would take a null handle for a lost board.
int orvane_handle_usb_lost(OrvaneHandle *handle) {
  return handle != nullptr ? ops::usb_lost(*handle) : -1;
}

int orvane_handle_usb_check(OrvaneHandle *handle) {
  return handle != nullptr ? ops::usb_check(*handle) : -1;
}

// No length goes with report: it must point to a whole report of REPORT_SIZE (34) bytes.
int orvane_handle_writedata(OrvaneHandle *handle, const uint8_t *report) {
  return handle != nullptr ? ops::writedata(*handle, report) : -1;
}

// A null handle returns at once, without waiting for timeout_ms. Otherwise report needs room for
// REPORT_SIZE bytes.
int orvane_handle_readdata(OrvaneHandle *handle, uint8_t *report,
                           unsigned int timeout_ms) {
  return handle != nullptr ? ops::readdata(*handle, report, timeout_ms) : -1;
}

// The -1 for a null handle comes without setting errno, so errno explains a failure only when the
// handle was valid.
int orvane_handle_record_start(OrvaneHandle *handle, const char *path,
                               const char *application, int argc,
                               const char *const *argv) {
  if (handle == nullptr)
    return -1;
  return ops::record_start(*handle, path, application, argc, argv);
}

int orvane_handle_record_stop(OrvaneHandle *handle) {
  return handle != nullptr ? ops::record_stop(*handle) : -1;
}

// The flag is atomic, so another thread may set it while an operation polls it. Relaxed order is
// enough because the flag announces no other data. The handle must outlive the call: closing it
// frees the flag.
void orvane_handle_request_stop(OrvaneHandle *handle) {
  if (handle != nullptr)
    handle->stop.store(1, std::memory_order_relaxed);
}

// The exchange reads and clears in one step; with a separate load and store, a request made
// between them would be wiped and reported as 0. After one request the first call gives 1 and the
// next 0. The process-wide request is not touched, so operations may still stop after this.
int orvane_handle_clear_stop(OrvaneHandle *handle) {
  if (handle == nullptr)
    return -1;
  return handle->stop.exchange(0, std::memory_order_relaxed) != 0 ? 1 : 0;
}

int orvane_handle_set_read_addr(OrvaneHandle *handle, uint32_t address) {
  return handle != nullptr ? ops::set_read_addr(*handle, address) : -1;
}

int orvane_handle_set_write_addr(OrvaneHandle *handle, uint32_t address) {
  return handle != nullptr ? ops::set_write_addr(*handle, address) : -1;
}

int orvane_handle_read_block(OrvaneHandle *handle, uint8_t *block) {
  return handle != nullptr ? ops::read_block(*handle, block) : -1;
}

int orvane_handle_fpga_reset(OrvaneHandle *handle) {
  return handle != nullptr ? ops::fpga_reset(*handle) : -1;
}

// Differs from orvane_handle_setjtagslot by one underscore, and calls another operation: this one
// mirrors cmd_set_jtagslot, the other orvane_setjtagslot.
int orvane_handle_set_jtagslot(OrvaneHandle *handle, int32_t slot) {
  return handle != nullptr ? ops::set_jtagslot(*handle, slot) : -1;
}

int orvane_handle_start_bootloader(OrvaneHandle *handle) {
  return handle != nullptr ? ops::start_bootloader(*handle) : -1;
}

int orvane_handle_setjtagslot(OrvaneHandle *handle, int32_t slot) {
  return handle != nullptr ? ops::setjtagslot(*handle, slot) : -1;
}

// A null handle leaves all five outputs as the caller had them.
int orvane_handle_getstatus(OrvaneHandle *handle, int32_t *first,
                            int32_t *second, int32_t *third, int32_t *fourth,
                            int32_t *fifth) {
  if (handle == nullptr)
    return -1;
  return ops::getstatus(*handle, first, second, third, fourth, fifth);
}

int orvane_handle_startcore(OrvaneHandle *handle, int32_t slot) {
  return handle != nullptr ? ops::startcore(*handle, slot) : -1;
}

// Neither output is written for a null handle. Since a card value of 0 means a card is inserted, a
// variable preset to 0 would then read as a card present.
int orvane_handle_getversion(OrvaneHandle *handle, int32_t *version,
                             int32_t *card) {
  return handle != nullptr ? ops::getversion(*handle, version, card) : -1;
}

// Besides 0 and -1 this can give OP_STOPPED (-2), so a test for -1 alone takes a stopped, partly
// filled buffer for a complete one.
int orvane_handle_read_memory(OrvaneHandle *handle, uint8_t *destination,
                              uint32_t size, uint32_t address) {
  if (handle == nullptr)
    return -1;
  return ops::read_memory(*handle, destination, size, address);
}

int orvane_handle_write_memory(OrvaneHandle *handle, const uint8_t *source,
                               uint32_t size, uint32_t address) {
  if (handle == nullptr)
    return -1;
  return ops::write_memory(*handle, source, size, address);
}

int orvane_handle_writeflash(OrvaneHandle *handle, const uint8_t *data,
                             uint32_t size, uint32_t address) {
  return handle != nullptr ? ops::writeflash(*handle, data, size, address) : -1;
}

int orvane_handle_restoreflash(OrvaneHandle *handle, const uint8_t *data,
                               uint32_t size, uint32_t address) {
  return handle != nullptr ? ops::restoreflash(*handle, data, size, address)
                           : -1;
}

int orvane_handle_writeflash_slot(OrvaneHandle *handle, const uint8_t *data,
                                  uint32_t slot) {
  return handle != nullptr ? ops::writeflash_slot(*handle, data, slot) : -1;
}

int orvane_handle_writeflash_all(OrvaneHandle *handle, const uint8_t *data) {
  return handle != nullptr ? ops::writeflash_all(*handle, data) : -1;
}

// data must hold count whole slots: first 2 and count 3 cover slots 2 to 4 and take 3 * 0x100000 =
// 0x300000 bytes.
int orvane_handle_writeflash_slots(OrvaneHandle *handle, const uint8_t *data,
                                   uint32_t first, uint32_t count,
                                   uint32_t *written) {
  if (handle == nullptr) {
    // The count is set even without a board, so a caller that reports it after a failure reads 0
    // and not an unset variable.
    if (written != nullptr)
      *written = 0;
    return -1;
  }
  return ops::writeflash_slots(*handle, data, first, count, written);
}

int orvane_handle_readflash(OrvaneHandle *handle, uint8_t *buffer,
                            uint32_t count, uint32_t address) {
  return handle != nullptr ? ops::readflash(*handle, buffer, count, address)
                           : -1;
}

int orvane_handle_readflash_slot(OrvaneHandle *handle, uint8_t *buffer,
                                 uint32_t slot) {
  return handle != nullptr ? ops::readflash_slot(*handle, buffer, slot) : -1;
}

int orvane_handle_readflash_all(OrvaneHandle *handle, uint8_t *buffer) {
  return handle != nullptr ? ops::readflash_all(*handle, buffer) : -1;
}

// A result of 1 is a completed comparison that found differences, not a failure; for a null handle
// neither output is written.
int orvane_handle_verifyflash(OrvaneHandle *handle, const uint8_t *expected,
                              uint32_t count, uint32_t address,
                              uint32_t *first_difference, uint32_t *differing) {
  if (handle == nullptr)
    return -1;
  return ops::verifyflash(*handle, expected, count, address, first_difference,
                          differing);
}

int orvane_handle_readcoreinfo(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info) {
  return handle != nullptr ? ops::readcoreinfo(*handle, slot, info) : -1;
}

int orvane_handle_readslotinfo(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info) {
  return handle != nullptr ? ops::readslotinfo(*handle, slot, info) : -1;
}

int orvane_handle_extract_info(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info) {
  return handle != nullptr ? ops::extract_info(*handle, slot, info) : -1;
}

// info must come from orvane_handle_extract_info for the same slot, since its offsets and lengths
// steer the read.
int orvane_handle_extract(OrvaneHandle *handle, uint32_t slot,
                          const CoreInfo *info, uint8_t *image, uint8_t *core) {
  return handle != nullptr ? ops::extract(*handle, slot, info, image, core)
                           : -1;
}

} // extern "C"

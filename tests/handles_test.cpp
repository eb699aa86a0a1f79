// Boards held through handles against the in-process bus: each handle form
// does what the flat function it mirrors does, two boards written at once
// from two threads, the refusals of opening, a stop request that reaches
// every board or one board alone, and a recording per handle.
#include <libusb.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "capture.h"
#include "link_support.h"
#include "run_process.h"

namespace {

using linktest::capture;
using linktest::Output;
using Bytes = std::vector<uint8_t>;

// Each byte is the low eight bits of one generator output, and the standard fixes what mt19937
// yields for a seed. The same seed therefore gives the same bytes in every run, which lets the
// flat run and the handle run of an operation be compared byte for byte.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (uint8_t &byte : bytes)
    byte = static_cast<uint8_t>(generator());
  return bytes;
}

// A slot image: a core named `name` and a ROM, the rest erased.
Bytes slot_image(const char *name, unsigned seed) {
  Bytes image(SLOT_SIZE, 0xFF);
  const Bytes core = random_bytes(3000, seed);
  // The ROM takes the next seed so that it is not simply a repeat of the core's first 500 bytes.
  // Callers that want unrelated images keep their seeds at least two apart, as 3, 10 and 20 are.
  const Bytes rom = random_bytes(500, seed + 1);
  EXPECT_NE(orvane_build_slot_image(
                image.data(), core.data(), static_cast<uint32_t>(core.size()),
                rom.data(), static_cast<uint32_t>(rom.size()), name),
            0u);
  return image;
}

emu::Config board_config(const std::string &serial = "") {
  emu::Config config;
  config.serial = serial;
  return config;
}

// Replaces every board on the in-process bus and sets the virtual clock back, so counters,
// received reports and faults start anew. The configurations' order decides the addresses: the
// first board is 1:2 on port 1-1, the second 1:3 on port 1-2, and so on.
void fresh(std::vector<emu::Config> configs) {
  emu::fake_reset(std::move(configs));
  emu::reset_virtual_ms();
}

// What a handle's output received, stream by stream.
struct Lines {
  // Guards the two strings while a handle's output arrives. The tests read the strings without it,
  // so they do so after the writing threads have been joined.
  std::mutex lock;
  std::string out;
  std::string err;
};

// The `user` pointer must be a Lines that outlives the handle or its output setting, since closing
// a handle can narrate too. Stream 1 is the output text, any other stream counts as error text.
void collect(void *user, int stream, const char *text) {
  Lines &lines = *static_cast<Lines *>(user);
  std::lock_guard<std::mutex> held(lines.lock);
  (stream == 1 ? lines.out : lines.err) += text;
}

// The link's error lines name the handles by address.
std::string without_addresses(const std::string &text) {
  // The prefix is kept and the run up to the next space is replaced, so "hdl:0x55d0 failed"
  // becomes "hdl:ADDRESS failed". Without this the flat and handle error texts would differ by
  // pointers alone. The pattern is static because compiling a regex is slow.
  static const std::regex address("(ctx|dev|hdl):[^ ]+");
  return std::regex_replace(text, address, "$1:ADDRESS");
}

// An empty range counts as erased. The stop test relies on it: when all four slots were written,
// it asks about (4 - 4) * SLOT_SIZE = 0 bytes.
bool erased(const uint8_t *bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0xFF; });
}

class HandlesTest : public testing::Test {
protected:
  // The stop request is process-wide and would cut short the writes of the next test, so it is
  // withdrawn first. The default board is closed next, and only then do the counts mean anything:
  // what is still open is a handle that the test itself forgot to close.
  void TearDown() override {
    orvane_clear_stop();
    capture([] { orvane_usb_close(); });
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    EXPECT_EQ(emu::fake_usb().live_contexts, 0);
  }
};

// ---- each handle form against the flat function it mirrors

struct Progress {
  std::vector<std::pair<uint32_t, uint32_t>> calls;
};

// The flat callback has no user pointer, so its calls have to be kept in one list shared by all
// flat runs. run_flat clears it before the operation and copies it afterwards.
std::vector<std::pair<uint32_t, uint32_t>> &flat_progress() {
  static std::vector<std::pair<uint32_t, uint32_t>> calls;
  return calls;
}

int flat_callback(uint32_t fraction, uint32_t position) {
  flat_progress().push_back({fraction, position});
  return 0;
}

int user_callback(void *user, uint32_t fraction, uint32_t position) {
  static_cast<Progress *>(user)->calls.push_back({fraction, position});
  return 0;
}

// An operation as the flat function (handle null) or the handle form; the
// text tells its result and what it handed back.
struct Mirrored {
  // Appears in the trace of a failed comparison, to tell which row of the table it came from.
  const char *name;
  std::function<std::string(OrvaneHandle *)> run;
};

// Joins the values with a space after each, so {0, 2, 1} gives "0 2 1 ". Results of different
// types thus compare as one string, and a mismatch prints all of them.
std::string numbers(std::initializer_list<long long> values) {
  std::string text;
  for (long long value : values)
    text += std::to_string(value) + " ";
  return text;
}

// The name is measured with strnlen because a name that fills its field need not end in a zero
// byte.
std::string info_text(int result, const CoreInfo &info) {
  return numbers({result, info.core_length, info.core_offset, info.rom_length,
                  info.rom_offset}) +
         std::string(info.name, strnlen(info.name, sizeof info.name));
}

// Built once and used twice over: mirror_config puts it in slot 3 of the board's flash, and the
// reading operations compare what they got against it.
const Bytes &slot_three() {
  static const Bytes image = slot_image("three", 3);
  return image;
}

// Each entry runs one operation in both forms with the same arguments and turns everything it
// hands back into text. The buffers are static because the returned functions run after this one
// has returned, and a lambda can use a static local without capturing it.
std::vector<Mirrored> mirrored() {
  static const Bytes data = random_bytes(2 * SLOT_SIZE, 40);
  static const Bytes memory = random_bytes(70, 41);
  // A backup's slots: mostly erased, which the two writers pass over
  // differently.
  static const Bytes sparse = [] {
    // The first slot stays wholly erased. In the second, 64 erased bytes come before 5000 random
    // ones and the rest is erased again, so only writeflash_slots, which takes both slots, meets
    // data in it.
    Bytes bytes(2 * SLOT_SIZE, 0xFF);
    std::copy_n(data.begin(), 5000, bytes.begin() + SLOT_SIZE + 64);
    return bytes;
  }();
  return {
      {"writedata and readdata",
       [](OrvaneHandle *h) {
         // One report serves as request and as reply buffer: the read overwrites it, so the bytes
         // compared below are those of the reply when there is one.
         Report report = {CMD_GET_VERSION};
         int sent =
             h ? orvane_handle_writedata(h, report) : orvane_writedata(report);
         int read = h ? orvane_handle_readdata(h, report, 2000)
                      : orvane_readdata(report, 2000);
         return numbers({sent, read, report[0], report[2], report[3]});
       }},
      {"usb_check",
       [](OrvaneHandle *h) {
         return numbers({h ? orvane_handle_usb_check(h) : orvane_usb_check()});
       }},
      {"usb_location and usb_lost",
       [](OrvaneHandle *h) {
         int bus = 0;
         int address = 0;
         int found = h ? orvane_handle_usb_location(h, &bus, &address)
                       : orvane_usb_location(&bus, &address);
         // The values in braces are evaluated from left to right, so the lost check follows the
         // location query in both forms.
         return numbers({found, bus, address,
                         h ? orvane_handle_usb_lost(h) : orvane_usb_lost()});
       }},
      {"set_read_addr and read_block",
       [](OrvaneHandle *h) {
         // Zeroed so that a failed read still leaves defined bytes to compare. The address lies 64
         // bytes into slot 3, the one slot of the mirrored board that holds an image.
         uint8_t block[BLOCK_SIZE] = {};
         int set = h ? orvane_handle_set_read_addr(h, 3 * SLOT_SIZE + 64)
                     : cmd_set_read_addr(3 * SLOT_SIZE + 64);
         int read =
             h ? orvane_handle_read_block(h, block) : cmd_read_block(block);
         return numbers({set, read, block[0], block[31]});
       }},
      {"set_write_addr",
       [](OrvaneHandle *h) {
         return numbers({h ? orvane_handle_set_write_addr(h, 0x30000)
                           : cmd_set_write_addr(0x30000)});
       }},
      {"fpga_reset",
       [](OrvaneHandle *h) {
         return numbers({h ? orvane_handle_fpga_reset(h) : cmd_fpga_reset()});
       }},
      {"set_jtagslot",
       [](OrvaneHandle *h) {
         return numbers(
             {h ? orvane_handle_set_jtagslot(h, 5) : cmd_set_jtagslot(5)});
       }},
      {"setjtagslot",
       [](OrvaneHandle *h) {
         // A different flat function from the cmd_set_jtagslot of the entry above, so it needs its
         // own row; the other slot number tells their reports apart.
         return numbers(
             {h ? orvane_handle_setjtagslot(h, 7) : orvane_setjtagslot(7)});
       }},
      {"start_bootloader",
       [](OrvaneHandle *h) {
         return numbers(
             {h ? orvane_handle_start_bootloader(h) : cmd_start_bootloader()});
       }},
      {"getstatus",
       [](OrvaneHandle *h) {
         // One zeroed array takes all five outputs, so a call that fails before storing any of
         // them compares as zeros rather than as stray memory.
         int32_t v[5] = {};
         int result =
             h ? orvane_handle_getstatus(h, v, v + 1, v + 2, v + 3, v + 4)
               : orvane_getstatus(v, v + 1, v + 2, v + 3, v + 4);
         return numbers({result, v[0], v[1], v[2], v[3], v[4]});
       }},
      {"startcore",
       [](OrvaneHandle *h) {
         return numbers(
             {h ? orvane_handle_startcore(h, 3) : orvane_startcore(3)});
       }},
      {"getversion",
       [](OrvaneHandle *h) {
         int32_t version = 0;
         int32_t card = 0;
         int result = h ? orvane_handle_getversion(h, &version, &card)
                        : orvane_getversion(&version, &card);
         return numbers({result, version, card});
       }},
      {"read_memory",
       [](OrvaneHandle *h) {
         // The board's memory image is 0x1100 bytes long and the read ends at 0x1000 + 70 =
         // 0x1046, inside it, so the bytes compared are known random ones and not fill.
         uint8_t buffer[70] = {};
         int result = h ? orvane_handle_read_memory(h, buffer, 70, 0x1000)
                        : readMemory(buffer, 70, 0x1000);
         return numbers({result, buffer[0], buffer[69]});
       }},
      {"write_memory",
       [](OrvaneHandle *h) {
         // Nothing is read back here. That both forms sent the same bytes shows in the reports the
         // board received, which the test compares for each operation.
         return numbers(
             {h ? orvane_handle_write_memory(h, memory.data(), 70, 0x2000)
                : writeMemory(memory.data(), 70, 0x2000)});
       }},
      {"writeflash",
       [](OrvaneHandle *h) {
         return numbers(
             {h ? orvane_handle_writeflash(h, data.data(), SECTOR_SIZE, 0x30000)
                : orvane_writeflash(data.data(), SECTOR_SIZE, 0x30000)});
       }},
      {"restoreflash",
       [](OrvaneHandle *h) {
         return numbers(
             {h ? orvane_handle_restoreflash(h, sparse.data(), SLOT_SIZE,
                                             SLOT_SIZE)
                : orvane_restoreflash(sparse.data(), SLOT_SIZE, SLOT_SIZE)});
       }},
      {"writeflash_slot",
       [](OrvaneHandle *h) {
         return numbers({h ? orvane_handle_writeflash_slot(h, sparse.data(), 5)
                           : orvane_writeflash_slot(sparse.data(), 5)});
       }},
      {"writeflash_all",
       [](OrvaneHandle *h) {
         // Static so that the flash-sized buffer is built once, although this entry runs eight
         // times: two forms of the function, with and without the fault, over two link forms.
         static const Bytes all(FLASH_SIZE, 0xFF);
         return numbers({h ? orvane_handle_writeflash_all(h, all.data())
                           : orvane_writeflash_all(all.data())});
       }},
      {"writeflash_slots",
       [](OrvaneHandle *h) {
         // Starts at 99 so that a form which leaves the count alone cannot pass for one that
         // stores 0.
         uint32_t written = 99;
         int result =
             h ? orvane_handle_writeflash_slots(h, sparse.data(), 6, 2,
                                                &written)
               : orvane_writeflash_slots(sparse.data(), 6, 2, &written);
         return numbers({result, written});
       }},
      {"readflash",
       [](OrvaneHandle *h) {
         // The range starts one byte into the slot, so it begins off a block boundary and the
         // function has to cut the blocks it reads to fit the 100 bytes.
         uint8_t buffer[100] = {};
         int result =
             h ? orvane_handle_readflash(h, buffer, 100, 3 * SLOT_SIZE + 1)
               : orvane_readflash(buffer, 100, 3 * SLOT_SIZE + 1);
         return numbers({result, buffer[0], buffer[99]});
       }},
      {"readflash_slot",
       [](OrvaneHandle *h) {
         // The whole slot is compared here and enters the text as 1 or 0, which keeps a mismatch
         // readable.
         Bytes buffer(SLOT_SIZE);
         int result = h ? orvane_handle_readflash_slot(h, buffer.data(), 3)
                        : orvane_readflash_slot(buffer.data(), 3);
         return numbers({result, buffer == slot_three()});
       }},
      {"readflash_all",
       [](OrvaneHandle *h) {
         // Only the part at slot 3 is compared, where the mirrored board holds its image.
         Bytes buffer(FLASH_SIZE);
         int result = h ? orvane_handle_readflash_all(h, buffer.data())
                        : orvane_readflash_all(buffer.data());
         return numbers(
             {result, std::equal(slot_three().begin(), slot_three().end(),
                                 buffer.begin() + 3 * SLOT_SIZE)});
       }},
      {"verifyflash",
       [](OrvaneHandle *h) {
         Bytes expected(slot_three().begin(), slot_three().begin() + 5000);
         // Flipping one bit makes exactly one byte differ from the flash, at offset 4321 of the
         // 5000 compared, so both outputs have something to report.
         expected[4321] ^= 0x10;
         uint32_t first = 0;
         uint32_t differing = 0;
         int result =
             h ? orvane_handle_verifyflash(h, expected.data(), 5000,
                                           3 * SLOT_SIZE, &first, &differing)
               : orvane_verifyflash(expected.data(), 5000, 3 * SLOT_SIZE,
                                    &first, &differing);
         return numbers({result, first, differing});
       }},
      {"readcoreinfo",
       [](OrvaneHandle *h) {
         CoreInfo info{};
         // The order in which the two arguments are evaluated does not matter: `info` is passed by
         // reference and read inside info_text, after the call has filled it.
         return info_text(h ? orvane_handle_readcoreinfo(h, 3, &info)
                            : orvane_readcoreinfo(3, &info),
                          info);
       }},
      {"readslotinfo",
       [](OrvaneHandle *h) {
         CoreInfo info{};
         return info_text(h ? orvane_handle_readslotinfo(h, 3, &info)
                            : orvane_readslotinfo(3, &info),
                          info);
       }},
      {"extract_info and extract",
       [](OrvaneHandle *h) {
         // The extraction uses the record that the first call found, so the two are tested as the
         // pair they are used as. Bytes 0 and 2999 are the first and last of the 3000-byte core
         // that slot_image built.
         CoreInfo info{};
         int found = h ? orvane_handle_extract_info(h, 3, &info)
                       : orvane_extract_info(3, &info);
         Bytes image(SLOT_SIZE);
         Bytes core(SLOT_SIZE);
         int read =
             h ? orvane_handle_extract(h, 3, &info, image.data(), core.data())
               : orvane_extract(3, &info, image.data(), core.data());
         return info_text(found, info) + numbers({read, core[0], core[2999]});
       }},
  };
}

// Everything in which the two forms of an operation could differ. It holds copies, since the
// board, the meter and the output lines behind them are replaced or closed before the comparison.
struct Outcome {
  std::string result;
  std::string out;
  std::string err;
  std::vector<std::pair<uint32_t, uint32_t>> progress;
  std::string phase;
  std::vector<std::array<uint8_t, REPORT_SIZE>> received;
};

emu::Config mirror_config(bool fault) {
  emu::Config config;
  // Slots 0 to 2 are erased and the image is appended right after them, which puts it in slot 3,
  // where the table's reads look for it.
  config.flash_image = Bytes(3 * SLOT_SIZE, 0xFF);
  config.flash_image.insert(config.flash_image.end(), slot_three().begin(),
                            slot_three().end());
  config.memory_image = random_bytes(0x1100, 42);
  // The second transfer fails: the operation's failure and its lines.
  if (fault)
    config.faults.push_back(
        linktest::fault_at(2, emu::FaultKind::Error, emu::kErrorIo));
  return config;
}

// The flat function on the default board, left with an FPGA reset
// pending as a fresh handle is.
Outcome run_flat(const Mirrored &op, bool fault, int form) {
  // This first board serves only to bring the default board into the wanted state. It is replaced
  // before the operation, so its traffic neither shows among the received reports nor counts
  // towards the fault.
  fresh({emu::Config()});
  EXPECT_EQ(orvane_usb_init(0), 0);
  capture([] { orvane_startcore(0); });
  orvane_usb_close();
  fresh({mirror_config(fault)});
  Outcome outcome;
  // Verbosity 2 and device 1:2, the same as run_handle uses; the narrations compared would
  // otherwise differ. The opening's own narration is dropped, but any error text fails the test.
  EXPECT_EQ(capture([] { orvane_usb_open(2, 1, 2); }).err, "");
  orvane_set_link_form(form);
  progress_set_callback(1000, flat_callback);
  // The default board's meter keeps the phase of its last operation: both
  // start from the same, which no operation of the table leaves.
  capture([] { EXPECT_EQ(readMemory(nullptr, 0, 0), 0); });
  // Drops what the empty read above may have reported, so that only the operation's calls remain.
  flat_progress().clear();
  Output output = capture([&] { outcome.result = op.run(nullptr); });
  outcome.out = output.out;
  outcome.err = without_addresses(output.err);
  outcome.progress = flat_progress();
  // Phase and received reports are taken before closing, at the same point as in run_handle, so
  // nothing that closing does can enter the comparison.
  uint32_t done = 0;
  uint32_t total = 0;
  outcome.phase = numbers({progress_get_phase(&done, &total), done, total});
  const auto &received = emu::fake_board().received();
  outcome.received.assign(received.begin(), received.end());
  capture([] { orvane_usb_close(); });
  // Callback, link form and verbosity of the flat functions are process-wide. They are put back so
  // that later runs and tests start from the defaults; one test checks that lib_verbosity is 0.
  progress_set_callback(100, nullptr);
  orvane_set_link_form(ORVANE_LINK_PLAIN);
  lib_verbosity = 0;
  return outcome;
}

// Takes the same steps as run_flat with the same verbosity, link form and progress scale, so that
// any difference in the outcome comes from the operation. No preparing board is needed, because a
// new handle already has its FPGA reset pending.
Outcome run_handle(const Mirrored &op, bool fault, int form) {
  fresh({mirror_config(fault)});
  Outcome outcome;
  Lines lines;
  OrvaneHandle *handle = nullptr;
  EXPECT_EQ(orvane_handle_open_output("1:2", 2, collect, &lines, &handle), 0);
  if (handle == nullptr)
    return outcome;
  EXPECT_EQ(orvane_handle_set_link_form(handle, form), 0);
  Progress progress;
  orvane_handle_set_progress(handle, 1000, user_callback, &progress);
  // The counterpart of run_flat's empty read: it brings the handle's meter to the same phase
  // before the operation.
  EXPECT_EQ(orvane_handle_read_memory(handle, nullptr, 0, 0), 0);
  progress.calls.clear();
  // Drops the narration of the opening. The error text is left as it is, so an error line from
  // opening would show up as a difference from the flat run.
  lines.out.clear();
  // Nothing goes to the standard streams.
  Output output = capture([&] { outcome.result = op.run(handle); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  outcome.out = lines.out;
  outcome.err = without_addresses(lines.err);
  outcome.progress = progress.calls;
  uint32_t done = 0;
  uint32_t total = 0;
  outcome.phase = numbers(
      {orvane_handle_progress_get_phase(handle, &done, &total), done, total});
  const auto &received = emu::fake_board().received();
  outcome.received.assign(received.begin(), received.end());
  orvane_handle_close(handle);
  return outcome;
}

// Runs every row four ways, with and without the fault and over both link forms. The two sides run
// one after the other, each on a bus of its own making, because there is one in-process bus for
// both.
TEST_F(HandlesTest, EachHandleFormDoesWhatItsFlatFunctionDoes) {
  for (const Mirrored &op : mirrored())
    for (bool fault : {false, true})
      for (int form : {ORVANE_LINK_PLAIN, ORVANE_LINK_POSTED}) {
        SCOPED_TRACE(std::string(op.name) + (fault ? ", failing" : "") + ", " +
                     orvane_link_form_name(form));
        const Outcome flat = run_flat(op, fault, form);
        const Outcome handle = run_handle(op, fault, form);
        EXPECT_EQ(handle.result, flat.result);
        EXPECT_EQ(handle.out, flat.out);
        EXPECT_EQ(handle.err, flat.err);
        EXPECT_EQ(handle.progress, flat.progress);
        EXPECT_EQ(handle.phase, flat.phase);
        // Catches a form that returns the right result but gets it with different reports, or with
        // the same ones in another order.
        EXPECT_EQ(handle.received, flat.received);
      }
}

// The refusal has to come before the buffer is touched: `block` is uninitialized and much smaller
// than the slot that writeflash_slot would read from it. Closing null is no error and gives 0, and
// a stop request on null just has to return.
TEST_F(HandlesTest, ANullHandleIsRefused) {
  uint8_t block[BLOCK_SIZE];
  EXPECT_EQ(orvane_handle_read_block(nullptr, block), -1);
  EXPECT_EQ(orvane_handle_writeflash_slot(nullptr, block, 3), -1);
  EXPECT_EQ(orvane_handle_usb_check(nullptr), -1);
  EXPECT_EQ(orvane_handle_close(nullptr), 0);
  EXPECT_EQ(orvane_handle_clear_stop(nullptr), -1);
  orvane_handle_request_stop(nullptr);
  EXPECT_EQ(orvane_handle_open("", 0, nullptr), -1);
}

// ---- two boards from two threads

// Two threads meet: each waits for the other to arrive, or to have
// finished without arriving.
class Meeting {
public:
  // Blocks until two threads are accounted for. The first to arrive sees 1 + 0 and waits; the
  // second makes it 2 + 0 and both go on. If the other's operation ended early, its leave() makes
  // it 1 + 1, so nobody waits forever. The counts are not reset, so each round needs a new
  // Meeting.
  void arrive() {
    std::unique_lock<std::mutex> held(lock_);
    ++arrived_;
    changed_.notify_all();
    // Waiting gives up the lock, without which the other thread could not enter. The condition is
    // checked again on each wake, so a spurious one does no harm.
    changed_.wait(held, [&] { return arrived_ + left_ >= 2; });
  }
  // Called once by each thread when its work is over, whether it arrived or not. A thread that did
  // both takes the sum past 2, which is why the wait tests for at least 2.
  void leave() {
    std::lock_guard<std::mutex> held(lock_);
    ++left_;
    changed_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int left_ = 0;
};

// One board's side: its handle, its image, and its meter, which meets the
// other board's once the write is half done.
struct Side {
  // A Side has to stay where it was built: it holds a mutex, and the handle's output and progress
  // callbacks keep pointers into it.
  Side(const char *device_text, uint32_t first_slot, Bytes bytes)
      : device(device_text), slot(first_slot), image(std::move(bytes)) {}
  const char *device;
  uint32_t slot;
  Bytes image;
  Meeting *meeting = nullptr;
  OrvaneHandle *handle = nullptr;
  Lines lines;
  bool met = false;
  bool own_stop = false;
  uint32_t last_fraction = 0;
  // Starts at -9 so that a thread that never made its call fails the check against 0.
  int wrote = -9;
  int verified = -9;
};

// The progress callback of both threaded tests. With the scale at 1000, a fraction of 500 is half
// way, and the phase check makes sure it is half of the write and not of some other phase.
// Blocking in arrive() holds this board in the middle of its write until the other gets there.
int meet_halfway(void *user, uint32_t fraction, uint32_t) {
  Side &side = *static_cast<Side *>(user);
  side.last_fraction = fraction;
  uint32_t done = 0;
  if (!side.met &&
      orvane_handle_progress_get_phase(side.handle, &done, nullptr) ==
          PHASE_WRITE &&
      fraction >= 500) {
    // Set before blocking, and it makes the side arrive once only; a second arrival would count
    // the same thread twice and let it pass alone.
    side.met = true;
    side.meeting->arrive();
  }
  return 0;
}

TEST_F(HandlesTest, TwoBoardsWrittenAtOnceFromTwoThreadsEachGetTheirOwn) {
  fresh({board_config(), board_config("B-2")});
  Meeting meeting;
  // The boards are chosen by different device forms and written in different slots, so a report, a
  // line or a byte that went to the wrong board can be told by its slot.
  Side sides[2] = {{"1:2", 3, slot_image("first", 10)},
                   {"B-2", 5, slot_image("second", 20)}};
  for (Side &side : sides) {
    side.meeting = &meeting;
    ASSERT_EQ(orvane_handle_open_output(side.device, 1, collect, &side.lines,
                                        &side.handle),
              0);
    orvane_handle_set_progress(side.handle, 1000, meet_halfway, &side);
    // Drops the opening's narration, so that the output starts with the erase line checked below.
    side.lines.out.clear();
  }
  Output output = capture([&] {
    std::vector<std::thread> threads;
    for (Side &side : sides)
      threads.emplace_back([&side] {
        side.wrote = orvane_handle_writeflash_slot(
            side.handle, side.image.data(), side.slot);
        side.verified =
            orvane_handle_verifyflash(side.handle, side.image.data(), SLOT_SIZE,
                                      side.slot * SLOT_SIZE, nullptr, nullptr);
        // Reached even if the write failed before half way, so that the other thread is not left
        // waiting in arrive().
        side.meeting->leave();
      });
    for (std::thread &thread : threads)
      thread.join();
  });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  for (std::size_t i = 0; i < 2; ++i) {
    Side &side = sides[i];
    SCOPED_TRACE(side.device);
    EXPECT_EQ(side.wrote, 0);
    EXPECT_EQ(side.verified, 0);
    // Both were half way at once: neither ran before the other.
    EXPECT_TRUE(side.met);
    EXPECT_EQ(side.last_fraction, 1000u);
    // Boards are listed in the order given to fresh(), so side 0 (1:2) is the first and side 1
    // (B-2) the second.
    const emu::Board &board = *emu::fake_boards()[i];
    const Bytes &flash = board.flash();
    EXPECT_TRUE(std::equal(side.image.begin(), side.image.end(),
                           flash.begin() + side.slot * SLOT_SIZE));
    EXPECT_TRUE(erased(flash.data(), side.slot * SLOT_SIZE));
    const std::size_t end = (side.slot + 1) * SLOT_SIZE;
    EXPECT_TRUE(erased(flash.data() + end, flash.size() - end));
    // Its own erases and writes, and none of the other board's.
    EXPECT_EQ(board.counters().erases, SLOT_SIZE / SECTOR_SIZE);
    // Counts the blocks of the image that hold any byte other than 0xFF. Those are the ones the
    // writer is expected to send; erased blocks need no write after the sector erase.
    uint64_t blocks = 0;
    for (uint32_t at = 0; at < SLOT_SIZE; at += BLOCK_SIZE)
      blocks += erased(side.image.data() + at, BLOCK_SIZE) ? 0 : 1;
    EXPECT_EQ(board.counters().blocks_written, blocks);
    for (const auto &report : board.received()) {
      // Byte 2 of an erase report is the sector number. With 16 sectors to a slot, sectors 48 to
      // 63 divide to slot 3 and 80 to 95 to slot 5.
      if (report[0] == CMD_ERASE_SECTOR) {
        EXPECT_EQ(report[2] / (SLOT_SIZE / SECTOR_SIZE), side.slot);
      }
    }
    // The narration of each board went to its own output.
    char erasing[64];
    // For slot 3 this gives 0x0030-0x003f, for slot 5 0x0050-0x005f. The first three digits name
    // the slot, which is what the search for the other board's prefix below relies on.
    std::snprintf(erasing, sizeof erasing, "Erasing Sectors 0x%04x-0x%04x...\n",
                  side.slot * 16, side.slot * 16 + 15);
    EXPECT_EQ(side.lines.out.substr(0, std::strlen(erasing)), erasing);
    EXPECT_EQ(side.lines.out.find(i == 0 ? "0x005" : "0x003"),
              std::string::npos);
    EXPECT_EQ(side.lines.err, "");
    orvane_handle_close(side.handle);
  }
}

// A stop request made on one board's thread while both write several
// slots: the process's request lets each board finish the slot under way
// and no other; a handle's own request does so for its board alone, while
// the other writes all its slots.
TEST_F(HandlesTest, AStopRequestLetsEveryBoardItReachesFinishItsSlot) {
  const struct {
    const char *name;
    bool own;
    // Slots each board is expected to complete out of four, in the order of the boards: 1 for a
    // board the request reaches, 4 for one it does not.
    uint32_t written[2];
  } cases[] = {{"the process's", false, {1, 1}},
               {"a handle's own", true, {1, 4}}};
  for (const auto &stop : cases) {
    SCOPED_TRACE(stop.name);
    fresh({board_config(), board_config()});
    Meeting meeting;
    Side sides[2] = {{"1:2", 0, random_bytes(4 * SLOT_SIZE, 30)},
                     {"1:3", 0, random_bytes(4 * SLOT_SIZE, 31)}};
    uint32_t written[2] = {99, 99};
    for (Side &side : sides) {
      side.meeting = &meeting;
      side.own_stop = stop.own;
      ASSERT_EQ(orvane_handle_open(side.device, 0, &side.handle), 0);
      // The lambda captures nothing, so it converts to the plain function pointer wanted here; all
      // it needs comes through `user`. It first waits for the other board, so the request is made
      // once both have come half way.
      orvane_handle_set_progress(
          side.handle, 1000,
          [](void *user, uint32_t fraction, uint32_t position) {
            Side &me = *static_cast<Side *>(user);
            meet_halfway(user, fraction, position);
            // Only the board at 1:2 makes the request, told by the third character of its device
            // text. The request is repeated on each later call, which changes nothing: clearing it
            // once withdraws it.
            if (me.met && me.device[2] == '2') {
              if (me.own_stop)
                orvane_handle_request_stop(me.handle);
              else
                orvane_request_stop();
            }
            return 0;
          },
          &side);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i)
      threads.emplace_back([&sides, &written, i] {
        Side &side = sides[i];
        // Writes slots 4 to 7. The side's own `slot` member is not used in this test.
        side.wrote = orvane_handle_writeflash_slots(
            side.handle, side.image.data(), 4, 4, &written[i]);
        side.meeting->leave();
      });
    for (std::thread &thread : threads)
      thread.join();
    // Asked after the threads have ended, so that both boards had the chance to see the request.
    // It returns 1 if one was pending on the process, and withdraws it, or the next case would
    // start out stopped.
    EXPECT_EQ(orvane_clear_stop(), stop.own ? 0 : 1);
    for (std::size_t i = 0; i < 2; ++i) {
      Side &side = sides[i];
      SCOPED_TRACE(side.device);
      const uint32_t slots = stop.written[i];
      EXPECT_EQ(side.wrote, slots == 4 ? 0 : OP_STOPPED);
      EXPECT_EQ(written[i], slots);
      EXPECT_TRUE(side.met);
      const emu::Board &board = *emu::fake_boards()[i];
      EXPECT_TRUE(std::equal(side.image.begin(),
                             side.image.begin() + slots * SLOT_SIZE,
                             board.flash().begin() + 4 * SLOT_SIZE));
      // With 16 sectors to a slot this is 16 erases for a stopped board and 64 for one that wrote
      // all four, so a stopped board had not begun to erase the next slot.
      EXPECT_EQ(board.counters().erases, slots * (SLOT_SIZE / SECTOR_SIZE));
      EXPECT_TRUE(erased(board.flash().data() + (4 + slots) * SLOT_SIZE,
                         (4 - slots) * SLOT_SIZE));
      // The handle's own request stays until it is withdrawn.
      EXPECT_EQ(orvane_handle_clear_stop(side.handle),
                stop.own && i == 0 ? 1 : 0);
      // The call above has withdrawn the request, so a second one finds none on either handle.
      EXPECT_EQ(orvane_handle_clear_stop(side.handle), 0);
      orvane_handle_close(side.handle);
    }
  }
}

// A reply one board sends after its read gave up is that board's to take
// off: the other board's link neither waits for it nor reads its own IN
// endpoint for it, and the late board's next read of the same opcode gets
// its own reply, not the late one.
TEST_F(HandlesTest, ALateReplyIsTakenOffOnlyByItsOwnBoard) {
  fresh({board_config(), board_config()});
  constexpr uint32_t kData = 3 * SLOT_SIZE;
  constexpr uint32_t kSize = 4 * BLOCK_SIZE;
  OrvaneHandle *handles[2] = {};
  Lines lines[2];
  const char *devices[2] = {"1:2", "1:3"};
  for (int i = 0; i < 2; ++i) {
    // Each board gets data from its own seed, so a read answered by the wrong board would not
    // compare equal.
    const Bytes data = random_bytes(kSize, 40 + i);
    std::copy(data.begin(), data.end(),
              emu::fake_boards()[i]->flash().begin() + kData);
    ASSERT_EQ(orvane_handle_open_output(devices[i], 0, collect, &lines[i],
                                        &handles[i]),
              0);
  }
  emu::Board &late = *emu::fake_boards()[0];
  emu::Board &other = *emu::fake_boards()[1];
  // Reads the data back through the board's handle: its result, and how
  // many transfers the board saw.
  const auto read = [&](int i, bool *exact) {
    emu::Board &board = *emu::fake_boards()[i];
    // The counter runs on over the board's life, so the cost of one read is the difference around
    // it.
    const uint64_t before = board.counters().transfers;
    Bytes buffer(kSize);
    const int result =
        orvane_handle_readflash(handles[i], buffer.data(), kSize, kData);
    *exact =
        std::equal(buffer.begin(), buffer.end(), board.flash().begin() + kData);
    return std::make_pair(result, board.counters().transfers - before);
  };
  bool exact = false;
  // The first flash access of each resets the FPGA; after it, a read's
  // traffic is the same each time.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(read(i, &exact).first, 0);
  // The measure for a read with nothing in its way. Any wait or extra read for the other board's
  // late reply would add transfers to it.
  const uint64_t read_transfers = read(1, &exact).second;

  emu::Fault fault;
  fault.opcode = CMD_READ_BLOCK;
  // The count runs over the board's life, so adding 2 to the block reads made so far picks the
  // second of the four in the next read. One block has then arrived properly and the failure falls
  // in the middle.
  fault.nth = late.counters().by_opcode.at(CMD_READ_BLOCK) + 2;
  fault.on_reply = true;
  fault.kind = emu::FaultKind::Late;
  // Added to the running board's configuration, since the block count it depends on is known only
  // after the first read.
  late.config().faults.push_back(fault);
  ASSERT_EQ(read(0, &exact).first, -1);
  ASSERT_TRUE(late.reply_pending());

  const auto others = read(1, &exact);
  EXPECT_EQ(others.first, 0);
  EXPECT_TRUE(exact);
  EXPECT_EQ(others.second, read_transfers) << "the other board's link waited";
  EXPECT_TRUE(late.reply_pending()) << "taken off by the other board";
  EXPECT_FALSE(other.reply_pending());

  // The late reply carries the second block of the failed read. Had it been taken for an answer to
  // this read, a block would be wrong and `exact` false.
  EXPECT_EQ(read(0, &exact).first, 0);
  EXPECT_TRUE(exact) << "the late reply was taken for a later one";
  EXPECT_FALSE(late.reply_pending());
  EXPECT_EQ(lines[1].err, "");
  for (OrvaneHandle *handle : handles)
    orvane_handle_close(handle);
}

// ---- opening

TEST_F(HandlesTest, OpenChoosesByEachDeviceFormAndRefusesWithAMessage) {
  struct Case {
    const char *what;
    std::vector<std::string> serials; // one board each
    const char *device;
    int result;
    int address;         // of the board opened
    const char *message; // orvane_open_message's; null: not checked
  };
  // The bus numbers boards from device 2 and port 1-1, so the third board is 1:4 and 1-3. That is
  // why opening port 1-3 expects address 4.
  const Case cases[] = {
      {"the one board", {""}, "", 0, 2, nullptr},
      {"null is the one board", {"S1"}, nullptr, 0, 2, nullptr},
      {"by bus and device", {"", "", ""}, "1:3", 0, 3, nullptr},
      {"by port path", {"", "", ""}, "1-3", 0, 4, nullptr},
      {"by serial number", {"A-1", "B-2", ""}, "B-2", 0, 3, nullptr},
      {"no board",
       {},
       "",
       CHOOSE_NONE,
       0,
       "no board is attached, or none can be seen: check the cable and that "
       "the board shows up on the USB bus"},
      {"several boards",
       {"A-1", ""},
       "",
       CHOOSE_SEVERAL,
       0,
       "2 boards are attached; choose one by BUS:DEVICE, port path or serial "
       "number: bus 001 device 002 port 1-1 serial A-1; bus 001 device 003 "
       "port 1-2"},
      {"no such bus and device",
       {"", ""},
       "1:9",
       CHOOSE_NO_MATCH,
       0,
       "no board at 1:9; attached: bus 001 device 002 port 1-1; bus 001 "
       "device 003 port 1-2"},
      {"no such port", {""}, "1-7", CHOOSE_NO_MATCH, 0, nullptr},
      {"no such serial number",
       {"A-1"},
       "Z-9",
       CHOOSE_NO_MATCH,
       0,
       "no board with serial number Z-9; attached: bus 001 device 002 port "
       "1-1 serial A-1"},
      {"a board without a serial number",
       {""},
       "1",
       CHOOSE_NO_MATCH,
       0,
       nullptr},
      {"a serial number of two boards",
       {"TWIN", "", "TWIN"},
       "TWIN",
       CHOOSE_SEVERAL,
       0,
       "2 boards have the serial number TWIN; choose one by BUS:DEVICE or "
       "port path: bus 001 device 002 port 1-1 serial TWIN; bus 001 device "
       "004 port 1-3 serial TWIN"},
      {"no device text",
       {""},
       "1:\t5",
       ORVANE_OPEN_BAD_DEVICE,
       0,
       "bad device '1:?5': expected BUS:DEVICE (the numbers lsusb shows, e.g. "
       "1:5), a port path (e.g. 1-4.2) or a serial number (printable ASCII, "
       "at most 127 characters)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<emu::Config> configs;
    for (const std::string &serial : c.serials)
      configs.push_back(board_config(serial));
    fresh(configs);
    // Starts as a pointer that is not null and is not a handle, and is not used as one. The null
    // check after a refusal then proves that the function itself stored null.
    OrvaneHandle *handle = reinterpret_cast<OrvaneHandle *>(&configs);
    int result = -9;
    Output output =
        capture([&] { result = orvane_handle_open(c.device, 0, &handle); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // This check judges the text alone. A well-formed device that matches no board passes it, and
    // only the malformed text is refused.
    EXPECT_EQ(orvane_check_device(c.device),
              c.result == ORVANE_OPEN_BAD_DEVICE ? ORVANE_OPEN_BAD_DEVICE : 0);
    if (result != 0) {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(emu::fake_usb().open_handles, 0);
      EXPECT_EQ(emu::fake_usb().live_contexts, 0);
      char text[512];
      const int length =
          orvane_open_message(result, c.device, text, sizeof text);
      EXPECT_EQ(length, static_cast<int>(std::strlen(text)));
      if (c.message != nullptr) {
        EXPECT_STREQ(text, c.message);
      }
      continue;
    }
    ASSERT_NE(handle, nullptr);
    int bus = 0;
    int address = 0;
    EXPECT_EQ(orvane_handle_usb_location(handle, &bus, &address), 0);
    EXPECT_EQ(address, c.address);
    // Exactly the chosen board may be claimed. Addresses start at 2, so address 4 is the board at
    // index 2.
    for (const emu::Board *board : emu::fake_boards())
      EXPECT_EQ(
          board->claimed(),
          board == emu::fake_boards()[static_cast<std::size_t>(c.address - 2)]);
    orvane_handle_close(handle);
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    EXPECT_EQ(emu::fake_usb().live_contexts, 0);
  }
  // The text cut as snprintf cuts it.
  char text[8];
  // The result is the length of the whole message, 101, while the 8-byte buffer takes seven
  // characters and the zero byte. A caller can thus ask for the length first with a null buffer of
  // size 0.
  EXPECT_EQ(orvane_open_message(CHOOSE_NONE, "", text, sizeof text), 101);
  EXPECT_STREQ(text, "no boar");
  EXPECT_EQ(orvane_open_message(CHOOSE_NONE, "", nullptr, 0), 101);
  // Codes that are not refusals of opening have no message and give -1; 0 is success and 7 is no
  // result code.
  EXPECT_EQ(orvane_open_message(0, "", text, sizeof text), -1);
  EXPECT_EQ(orvane_open_message(7, "", text, sizeof text), -1);
  // SERIAL_SIZE includes the zero byte, so a text of that many characters is one too long, and one
  // character fewer is the longest accepted.
  std::string long_serial(SERIAL_SIZE, 'x');
  EXPECT_EQ(orvane_check_device(long_serial.c_str()), ORVANE_OPEN_BAD_DEVICE);
  long_serial.pop_back();
  EXPECT_EQ(orvane_check_device(long_serial.c_str()), 0);
}

TEST_F(HandlesTest, ABoardAlreadyOpenIsBusyAndOneThatCannotBeOpenedSaysSo) {
  fresh({board_config(), board_config()});
  // Held by the default board, then by a handle: a second opener is busy,
  // and says so as orvane_usb_open does, on its output.
  ASSERT_EQ(orvane_usb_open(0, 1, 2), 0);
  OrvaneHandle *first = nullptr;
  Lines lines;
  EXPECT_EQ(orvane_handle_open_output("1:2", 0, collect, &lines, &first),
            OPEN_BUSY);
  EXPECT_EQ(lines.err, "could not claim interface.\n");
  EXPECT_EQ(first, nullptr);
  ASSERT_EQ(orvane_handle_open("1:3", 0, &first), 0);
  OrvaneHandle *second = nullptr;
  EXPECT_EQ(capture([&] {
              EXPECT_EQ(orvane_handle_open("1-2", 0, &second), OPEN_BUSY);
            }).err,
            "could not claim interface.\n");
  char text[256];
  orvane_open_message(OPEN_BUSY, "1-2", text, sizeof text);
  EXPECT_STREQ(text, "the board (bus 001 device 003 port 1-2) is in use by "
                     "another program, or already open in this one; nothing "
                     "was sent to it. Try again when it is free.");
  // Each board answers through its own opener.
  EXPECT_EQ(orvane_handle_usb_check(first), 0);
  EXPECT_EQ(orvane_usb_check(), 0);
  // One version request on each board, the one its own opener just sent: the refused openers sent
  // nothing.
  EXPECT_EQ(emu::fake_boards()[0]->counters().by_opcode.at(CMD_GET_VERSION),
            1u);
  EXPECT_EQ(emu::fake_boards()[1]->counters().by_opcode.at(CMD_GET_VERSION),
            1u);
  orvane_handle_close(first);
  capture([] { orvane_usb_close(); });
  // Shows that the refusal lasted no longer than the claim: once the first holder has closed, the
  // same board opens.
  ASSERT_EQ(orvane_handle_open("1-2", 0, &second), 0);
  orvane_handle_close(second);

  // A board that cannot be opened: the lines of orvane_usb_open, and the
  // reason in the message.
  emu::fake_boards()[1]->config().link_faults.insert(emu::LinkFault::Open);
  Output output =
      capture([&] { EXPECT_EQ(orvane_handle_open("1:3", 1, &second), -1); });
  EXPECT_EQ(output.out, "searching for Orvane on USB bus\n");
  EXPECT_EQ(output.err, "No Orvane found on Bus\n");
  orvane_open_message(-1, "1:3", text, sizeof text);
  // Searching backwards from position 0 can match only at the start, so this checks how the
  // message begins and leaves the advice after it free.
  EXPECT_EQ(
      std::string(text).rfind(
          "the board (bus 001 device 003 port 1-2) could not be opened; ", 0),
      0u)
      << text;
}

TEST_F(HandlesTest, OpenNarratesAsTheDefaultBoardsOpenAtEachVerbosity) {
  const std::string found = "searching for Orvane on USB bus\n"
                            "Found Orvane on USB bus\n"
                            "Got Orvane device\n";
  // Each level adds to the one below: 0 is silent, 1 tells the search, and 2 puts the function's
  // name before it.
  const struct {
    int level;
    std::string out;
  } cases[] = {{0, ""}, {1, found}, {2, "orvane_handle_open\n" + found}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    fresh({board_config()});
    OrvaneHandle *handle = nullptr;
    Lines lines;
    Output output = capture([&] {
      orvane_handle_open_output("", c.level, collect, &lines, &handle);
    });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(lines.out, c.out);
    // 3 is libusb's info level, asked for as soon as the handle is at all verbose.
    EXPECT_EQ(emu::fake_usb().log_level, c.level > 0 ? 3 : -1);
    // Without an output, on standard output.
    orvane_handle_set_output(handle, nullptr, nullptr);
    // At level 2 closing a handle prints the name of the flat function, which shows here that the
    // text now goes to standard output.
    output = capture([&] { orvane_handle_close(handle); });
    EXPECT_EQ(output.out, c.level > 1 ? "orvane_usb_close\n" : "");
  }
  // The default board's verbosity is not a handle's.
  EXPECT_EQ(lib_verbosity, 0);
}

// ---- recording

TEST_F(HandlesTest, EachHandleRecordsItsOwnBoardsTransfers) {
  fresh({board_config(), board_config()});
  TempDir dir;
  OrvaneHandle *handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(orvane_handle_open(i == 0 ? "1:2" : "1:3", 0, &handles[i]), 0);
    const std::string path =
        dir.path() + "/board" + std::to_string(i) + ".pcapng";
    const char *argv[] = {"test"};
    ASSERT_EQ(
        orvane_handle_record_start(handles[i], path.c_str(), "test 1", 1, argv),
        0);
  }
  // One recording per board at once, none on the default board.
  const char *argv[] = {"test"};
  // The default board has no recording, so stopping it fails, and it must leave the two recordings
  // of the handles running.
  EXPECT_EQ(orvane_record_stop(), -1);
  const std::string again = dir.path() + "/again.pcapng";
  EXPECT_EQ(orvane_handle_record_start(handles[0], again.c_str(), "", 1, argv),
            -1);
  // Checked straight after the refused start, before another call can change errno.
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(orvane_handle_getversion(handles[0], nullptr, nullptr), 0);
  uint8_t block[BLOCK_SIZE];
  EXPECT_EQ(orvane_handle_set_read_addr(handles[1], 0), 0);
  EXPECT_EQ(orvane_handle_read_block(handles[1], block), 0);
  EXPECT_EQ(orvane_handle_read_block(handles[1], block), 0);
  // The first stopped by hand, the second by closing its handle.
  EXPECT_EQ(orvane_handle_record_stop(handles[0]), 0);
  EXPECT_EQ(orvane_handle_record_stop(handles[0]), -1);
  orvane_handle_close(handles[0]);
  orvane_handle_close(handles[1]);
  // Getting the version takes a request and a reply, so 2. Setting the read address is one
  // transfer and each of the two block reads is a request and a reply, so 1 + 2 + 2 = 5.
  const int transfers[2] = {2, 5};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string file = dir.read("board" + std::to_string(i) + ".pcapng");
    int events = 0;
    std::string error;
    EXPECT_TRUE(emu::walk_capture(
        reinterpret_cast<const uint8_t *>(file.data()), file.size(),
        [&](const emu::CaptureEvent &event) {
          EXPECT_EQ(event.bus, 1);
          // A transfer of the other board in this file would carry the other device number, so
          // this keeps the two recordings apart.
          EXPECT_EQ(event.device, 2 + i);
          ++events;
          return true;
        },
        &error))
        << error;
    // Each transfer is recorded twice, when it is submitted and when it completes, which gives 4
    // events for the first board and 10 for the second.
    EXPECT_EQ(events, 2 * transfers[i]);
  }
}

} // namespace

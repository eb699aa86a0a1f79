// A fault at every transfer of each library operation that the program does
// not use: each must return -1 and never write outside its buffer, and do
// so alike in both of the link's forms. The transfers are named by what
// they are (the n-th request of an opcode, or its reply), as the board's
// log tells them; an IN transfer that found no reply carries nothing of
// the operation's and is left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "orvane.h"

namespace {

using emu::FaultKind;

const uint8_t kCanary = 0xA5;
const std::size_t kGuard = 64;

// A buffer with guard bytes on both sides.
struct Guarded {
  explicit Guarded(std::size_t size)
      : bytes(size + 2 * kGuard, kCanary), size(size) {}
  uint8_t *data() { return bytes.data() + kGuard; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != kCanary || bytes[kGuard + size + i] != kCanary)
        return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  std::size_t size;
};

struct Operation {
  const char *name;
  std::size_t buffer_size;
  std::function<int(uint8_t *)> run;
};

const struct {
  const char *name;
  FaultKind kind;
  int code;
  bool out;
} kKinds[] = {
    {"time-out", FaultKind::Timeout, 0, true},
    {"I/O error", FaultKind::Error, emu::kErrorIo, true},
    {"pipe error", FaultKind::Error, emu::kErrorPipe, true},
    {"device gone", FaultKind::Gone, 0, true},
    {"short transfer", FaultKind::Short, 0, true},
    {"late reply", FaultKind::Late, 0, false},
};

// The board for every run: slot 1 holds a valid record, so that reading it
// back takes all of its block reads.
emu::Config board_config() {
  emu::Config config;
  std::vector<uint8_t> image(2 * SLOT_SIZE, 0xFF);
  std::vector<uint8_t> core(300, 0x3C);
  CoreInfo info{};
  std::strcpy(info.name, "sweep");
  info.core_length = static_cast<uint32_t>(core.size());
  info.rom_length = 16;
  build_core_image(image.data() + SLOT_SIZE, core.data(), &info);
  config.flash_image = image;
  config.record = false;
  return config;
}

// Leaves an FPGA reset pending, as after a core start, so that the flash
// operations send theirs and it is swept too.
void make_reset_pending() {
  emu::fake_reset(emu::Config());
  ASSERT_EQ(orvane_usb_init(0), 0);
  ::testing::internal::CaptureStdout();
  orvane_startcore(0);
  ::testing::internal::GetCapturedStdout();
  orvane_usb_close();
}

std::vector<Operation> operations() {
  static uint8_t source[70];
  for (std::size_t i = 0; i < sizeof source; ++i)
    source[i] = static_cast<uint8_t>(i * 7);
  return {
      {"orvane_readflash", 100,
       [](uint8_t *buffer) { return orvane_readflash(buffer, 100, 0x100010); }},
      {"orvane_readcoreinfo", sizeof(CoreInfo),
       [](uint8_t *buffer) {
         return orvane_readcoreinfo(1, reinterpret_cast<CoreInfo *>(buffer));
       }},
      {"readMemory", 70,
       [](uint8_t *buffer) { return readMemory(buffer, 70, 0x2000); }},
      {"writeMemory", 0,
       [](uint8_t *) { return writeMemory(source, sizeof source, 0x2000); }},
      {"orvane_getstatus", 5 * sizeof(int32_t),
       [](uint8_t *buffer) {
         int32_t *out = reinterpret_cast<int32_t *>(buffer);
         return orvane_getstatus(out, out + 1, out + 2, out + 3, out + 4);
       }},
      {"orvane_setjtagslot", 0,
       [](uint8_t *) { return orvane_setjtagslot(3); }},
      {"cmd_start_bootloader", 0,
       [](uint8_t *) { return cmd_start_bootloader(); }},
      {"orvane_usb_check", 0, [](uint8_t *) { return orvane_usb_check(); }},
      {"orvane_getversion", 2 * sizeof(int32_t),
       [](uint8_t *buffer) {
         int32_t *out = reinterpret_cast<int32_t *>(buffer);
         return orvane_getversion(out, out + 1);
       }},
  };
}

struct Result {
  int status;
  bool guards;
  uint64_t opened; // the transfers of opening the link, before the operation
  uint64_t transfers;
  std::vector<uint8_t> buffer;
  std::string out;
  std::string err;
};

// The link's error lines name the handles by address, which differ from
// run to run.
std::string without_addresses(const std::string &text) {
  static const std::regex address("(ctx|dev|hdl):[^ ]+");
  return std::regex_replace(text, address, "$1:ADDRESS");
}

Result run(const Operation &op, const std::vector<emu::Fault> &faults, int form,
           const std::string &log_path = "") {
  orvane_set_link_form(ORVANE_LINK_PLAIN);
  make_reset_pending();
  orvane_set_link_form(form);
  emu::Config config = board_config();
  config.faults = faults;
  config.log_path = log_path;
  emu::fake_reset(config);
  EXPECT_EQ(orvane_usb_init(0), 0);
  const uint64_t opened = emu::fake_board().counters().transfers;
  Guarded buffer(op.buffer_size);
  // The operations' own messages are expected; keep them off the report.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int status = op.run(buffer.data());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  uint64_t transfers = emu::fake_board().counters().transfers;
  orvane_usb_close();
  orvane_set_link_form(ORVANE_LINK_PLAIN);
  return {status,
          buffer.guards_intact(),
          opened,
          transfers,
          buffer.bytes,
          without_addresses(out),
          without_addresses(err)};
}

// The posted form must end as the plain one does: result, the caller's
// buffer, the transfers the board saw, and every line printed.
void expect_same(const Result &plain, const Result &posted) {
  EXPECT_EQ(posted.status, plain.status) << "posted form";
  EXPECT_EQ(posted.transfers, plain.transfers) << "posted form";
  EXPECT_TRUE(posted.buffer == plain.buffer) << "posted form: buffer";
  EXPECT_EQ(posted.out, plain.out) << "posted form";
  EXPECT_EQ(posted.err, plain.err) << "posted form";
}

// The transfers of a logged run that carried a request or its reply, as
// faults to place on them (the kind left to fill in).
std::vector<emu::Fault> transfers_of(const std::string &log_path) {
  std::vector<emu::Fault> found;
  FILE *log = std::fopen(log_path.c_str(), "r");
  if (log == nullptr)
    return found;
  char line[512];
  while (std::fgets(line, sizeof line, log) != nullptr) {
    unsigned long long number = 0;
    unsigned long long nth = 0;
    unsigned opcode = 0;
    char direction = 0;
    if (std::sscanf(line, "%llu %c status=%*d op=%x#%llu", &number, &direction,
                    &opcode, &nth) != 4)
      continue;
    emu::Fault fault;
    fault.opcode = static_cast<int>(opcode);
    fault.nth = nth;
    fault.on_reply = direction == '<';
    found.push_back(fault);
  }
  std::fclose(log);
  return found;
}

std::string name_of(const emu::Fault &fault) {
  char name[48];
  std::snprintf(name, sizeof name, "%s 0x%02x#%llu",
                fault.on_reply ? "reply to" : "request", fault.opcode,
                static_cast<unsigned long long>(fault.nth));
  return name;
}

TEST(LibrarySweep, EveryOperationFailsOnAFaultAtEveryTransfer) {
  int runs = 0;
  std::map<std::string, int> per_kind;
  for (const Operation &op : operations()) {
    SCOPED_TRACE(op.name);
    const std::string log_path =
        ::testing::TempDir() + "library_sweep_" + op.name + ".log";
    Result clean = run(op, {}, ORVANE_LINK_PLAIN, log_path);
    expect_same(clean, run(op, {}, ORVANE_LINK_POSTED));
    ASSERT_EQ(clean.status, 0);
    ASSERT_TRUE(clean.guards);
    ASSERT_GT(clean.transfers, clean.opened);
    const std::vector<emu::Fault> transfers = transfers_of(log_path);
    std::remove(log_path.c_str());
    ASSERT_FALSE(transfers.empty());
    for (const emu::Fault &at : transfers) {
      for (const auto &kind : kKinds) {
        if (!at.on_reply && !kind.out)
          continue;
        emu::Fault fault = at;
        fault.kind = kind.kind;
        fault.code = kind.code;
        fault.length = 10;
        SCOPED_TRACE(std::string(kind.name) + " at the " + name_of(at));
        Result result = run(op, {fault}, ORVANE_LINK_PLAIN);
        ++runs;
        ++per_kind[kind.name];
        EXPECT_EQ(result.status, -1);
        EXPECT_TRUE(result.guards) << "wrote outside its buffer";
        expect_same(result, run(op, {fault}, ORVANE_LINK_POSTED));
      }
    }
    std::printf("library sweep: %-22s %zu transfers faulted of %llu\n", op.name,
                transfers.size(),
                static_cast<unsigned long long>(clean.transfers));
  }
  for (const auto &kind : per_kind)
    std::printf("library sweep: %-16s %d runs\n", kind.first.c_str(),
                kind.second);
  std::printf("library sweep: %d runs in all, each in both link forms\n", runs);
}

} // namespace

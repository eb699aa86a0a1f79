// Device memory transfers against the emulated board: exact reports,
// progress, what moves, and each failure path.
#include "flash_fixture.h"

namespace flashtests {
namespace {

// Transfers blocks of several sizes to and from the emulated board's memory and compares the
// requests sent, the bytes moved, the printed lines and the progress calls with lists built by
// hand. Tables of cases drive most of it: each case restarts the board, prepares its memory, runs
// one transfer under capture and then checks all the traces it left. A read is a series of
// independent addressed requests, while a write is a sequence that sets the address once, sends
// chunks and is then closed. The last test checks the address range arithmetic alone, with no
// board.
constexpr uint32_t kAddress = 0x12345678;
// Fills the places a transfer must leave alone, so that a stray write shows.
constexpr uint8_t kGuard = 0x5A;

class MemoryTest : public BoardTest {
protected:
  Request read_request(uint32_t address) const {
    return address_request(CMD_MEM_READ, address);
  }
};

// The progress pairs are thousandths done and bytes done, starting with the reset.
struct TransferCase {
  uint32_t size;
  std::vector<ProgressCall> progress;
};

// No bytes, a chunk and one byte more, and two full chunks. For 33 bytes the first chunk gives 32
// * 1000 / 33 = 969, truncated.
const TransferCase kTransfers[] = {
    {0, {{0, 0}}},
    {33, {{0, 0}, {969, 32}, {1000, 33}}},
    {64, {{0, 0}, {500, 32}, {1000, 64}}},
};

TEST_F(MemoryTest, ReadSendsOneRequestPerChunk) {
  for (const TransferCase &c : kTransfers) {
    SCOPED_TRACE(c.size);
    restart();
    lib_verbosity = 1;
    Bytes memory = random_bytes(96, c.size);
    board().set_memory(kAddress, memory);
    // The guard is one chunk long: if the second reply for 33 bytes were copied whole, it would
    // end at 64, 31 bytes into the guard.
    Bytes destination(c.size + 32, kGuard);
    int result = -1;
    Output output = capture(
        [&] { result = readMemory(destination.data(), c.size, kAddress); });
    EXPECT_EQ(result, 0);
    char line[64];
    std::snprintf(line, sizeof line, "reading %08x bytes from %08x...\n",
                  c.size, kAddress);
    EXPECT_EQ(output.out, line);
    EXPECT_EQ(output.err, "");
    std::vector<Request> expected;
    // Size 33 gives requests at offsets 0 and 32; size 0 gives none.
    for (uint32_t at = 0; at < c.size; at += BLOCK_SIZE)
      expected.push_back(read_request(kAddress + at));
    EXPECT_TRUE(same_requests(sent(), expected));
    // Only the chunk's bytes of each reply are kept.
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + c.size),
              Bytes(memory.begin(), memory.begin() + c.size));
    EXPECT_EQ(Bytes(destination.begin() + c.size, destination.end()),
              Bytes(32, kGuard));
    EXPECT_EQ(progress_calls(), c.progress);
  }
}

TEST_F(MemoryTest, WriteSendsAddressChunksAndEnd) {
  for (const TransferCase &c : kTransfers) {
    SCOPED_TRACE(c.size);
    restart();
    lib_verbosity = 1;
    board().set_memory(kAddress, Bytes(96, kGuard));
    Bytes source = random_bytes(c.size, c.size + 1);
    int result = -1;
    Output output =
        capture([&] { result = writeMemory(source.data(), c.size, kAddress); });
    EXPECT_EQ(result, 0);
    char line[64];
    std::snprintf(line, sizeof line, "writing %08x bytes to %08x...\n", c.size,
                  kAddress);
    EXPECT_EQ(output.out, line);
    EXPECT_EQ(output.err, "");
    // The address goes out even when there are no bytes to write, and the closing request follows
    // it directly.
    std::vector<Request> expected{
        address_request(CMD_MEM_WRITE_ADDR, kAddress)};
    for (uint32_t at = 0; at < c.size; at += BLOCK_SIZE) {
      // The last chunk carries just what is left, 33 - 32 = 1 byte, and its request states that
      // length.
      uint32_t chunk = std::min<uint32_t>(BLOCK_SIZE, c.size - at);
      expected.push_back(payload_request(CMD_MEM_WRITE_DATA,
                                         static_cast<uint8_t>(chunk),
                                         source.data() + at, chunk));
    }
    expected.push_back(request(CMD_MEM_WRITE_END));
    EXPECT_TRUE(same_requests(sent(), expected));
    Bytes stored = source;
    // Memory after the written bytes must still hold the guard set before the transfer.
    stored.resize(96, kGuard);
    EXPECT_EQ(board().memory(kAddress, 96), stored);
    EXPECT_EQ(progress_calls(), c.progress);
  }
}

TEST_F(MemoryTest, WrittenBytesReadBack) {
  // The first chunk straddles 0x80000000, with 16 bytes on each side, so an address handled as
  // signed would show here too.
  const uint32_t address = 0x7FFFFFF0; // crosses a page of the model
  Bytes source = random_bytes(1000, 8);
  ASSERT_EQ(writeMemory(source.data(), 1000, address), 0);
  Bytes back(1000, 0);
  ASSERT_EQ(readMemory(back.data(), 1000, address), 0);
  EXPECT_EQ(back, source);
  // 1000 bytes are 31 full chunks, 992 bytes, and one of 8.
  EXPECT_EQ(opcode_count(CMD_MEM_WRITE_DATA), 32u);
  EXPECT_EQ(opcode_count(CMD_MEM_READ), 32u);
}

TEST_F(MemoryTest, QuietWithoutVerbosity) {
  Bytes bytes(40, 1);
  Output output = capture([&] {
    EXPECT_EQ(writeMemory(bytes.data(), 40, 0), 0);
    EXPECT_EQ(readMemory(bytes.data(), 40, 0), 0);
  });
  EXPECT_EQ(output.out + output.err, "");
}

TEST_F(MemoryTest, MissingRepliesEndTheTransfer) {
  struct Case {
    const char *what;
    bool write;
    int opcode;
    // Counted from 1 among the requests with this opcode.
    uint64_t nth;
    const char *message; // after the transport's line
    std::vector<int> sent;
    uint64_t clock_ms;
    // For a write this may exceed the bytes reported: when the second 0x93 loses its reply, the
    // board has stored 64 bytes but the meter stays at 32.
    uint32_t moved; // bytes that reached the destination
    ProgressCall last_progress;
  };
  // The last row loses only the reply to the closing request: all bytes are stored and the meter
  // is at 1000, yet the write must still fail.
  const Case cases[] = {
      {"no reply to the second 0x90",
       false,
       CMD_MEM_READ,
       2,
       "readMemory timeout 1!\n",
       {0x90, 0x90},
       4000,
       32,
       {500, 32}},
      {"no reply to the first 0x90",
       false,
       CMD_MEM_READ,
       1,
       "readMemory timeout 1!\n",
       {0x90},
       4000,
       0,
       {0, 0}},
      {"no reply to 0x92",
       true,
       CMD_MEM_WRITE_ADDR,
       1,
       "Receive timeout\n",
       {0x92},
       2000,
       0,
       {0, 0}},
      {"no reply to the second 0x93",
       true,
       CMD_MEM_WRITE_DATA,
       2,
       "Receive timeout\n",
       {0x92, 0x93, 0x93},
       2000,
       64,
       {500, 32}},
      {"no reply to 0x9F",
       true,
       CMD_MEM_WRITE_END,
       1,
       "",
       {0x92, 0x93, 0x93, 0x9F},
       2000,
       64,
       {1000, 64}},
  };
  const uint32_t size = 64;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    Bytes memory = random_bytes(size, 2);
    Bytes source = random_bytes(size, 3);
    Bytes destination(size, kGuard);
    board().set_memory(kAddress, memory);
    fail(c.opcode, c.nth, true);
    // Starts as success, so the -1 expected below can only come from the transfer.
    int result = 0;
    Output output = capture([&] {
      result = c.write ? writeMemory(source.data(), size, kAddress)
                       : readMemory(destination.data(), size, kAddress);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(without_handles(output.err), read_timeout_line() + c.message);
    EXPECT_EQ(output.out, "");
    std::vector<int> opcodes;
    for (const Request &r : sent())
      opcodes.push_back(r[0]);
    EXPECT_EQ(opcodes, c.sent);
    // The waiting is done on the emulator's clock, so the timeouts cost the test no real seconds.
    EXPECT_EQ(emu::virtual_ms(), c.clock_ms);
    EXPECT_EQ(progress_calls().back(), c.last_progress);
    if (c.write) {
      // The board stored what it received, the lost reply aside.
      Bytes stored = memory;
      std::copy_n(source.begin(), c.moved, stored.begin());
      EXPECT_EQ(board().memory(kAddress, size), stored);
    } else {
      // A chunk whose reply never came must leave its part of the destination as it was.
      Bytes expected(size, kGuard);
      std::copy_n(memory.begin(), c.moved, expected.begin());
      EXPECT_EQ(destination, expected);
    }
  }
}

TEST(MemorySpan, StaysInsideTheAddressSpace) {
  struct Case {
    uint32_t address;
    uint64_t size;
    int result;
  };
  // A span may end exactly at 2^32, so one byte at 0xFFFFFFFF passes and two do not. In the last
  // row address plus size wraps to 0 in 64 bits, which a check of the sum alone would accept.
  const Case cases[] = {
      {0, 0, 0},
      {0, uint64_t{1} << 32, 0},
      {0xFFFFFFFF, 1, 0},
      {0xFFFFFFFF, 2, -1},
      {0x80000000, 0x80000000, 0},
      {0x80000000, 0x80000001, -1},
      {0, UINT64_MAX, -1},
      {1, UINT64_MAX, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(orvane_check_memory(c.address, c.size), c.result)
        << c.address << " " << c.size;
}

} // namespace
} // namespace flashtests

// orvane-emu's URB server without umockdev, against a program's memory of
// the test's own: what the program asks for is held to the memory it
// gave (a request on endpoint 0 that asks for more than its buffer holds,
// a reply transfer shorter than a report, a buffer that is not there), and
// nothing is written past it (each block the server fetches is a heap copy
// of exactly its size, for the sanitizers).
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "program_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

class UrbServerTest : public testing::Test {
protected:
  emu::IoctlAnswer ioctl(unsigned long request, uint64_t argument) {
    auto arg = memory_.argument(argument);
    return server_.ioctl(&client_, 0, request, *arg, now_us_);
  }

  static constexpr int kWhole = INT32_MIN;
  // A URB of `type` for `endpoint` whose buffer holds `buffer`, or, with
  // a buffer_length of its own, claims to hold that many bytes.
  uint64_t place_urb(unsigned char type, unsigned char endpoint,
                     const Bytes &buffer, int buffer_length = kWhole) {
    usbdevfs_urb urb{};
    urb.type = type;
    urb.endpoint = endpoint;
    urb.buffer = reinterpret_cast<void *>(memory_.place(buffer));
    urb.buffer_length = buffer_length != kWhole
                            ? buffer_length
                            : static_cast<int>(buffer.size());
    const auto *raw = reinterpret_cast<const uint8_t *>(&urb);
    return memory_.place(Bytes(raw, raw + sizeof urb));
  }
  usbdevfs_urb urb_at(uint64_t address) {
    usbdevfs_urb urb;
    std::memcpy(&urb, memory_.region(address).data(), sizeof urb);
    return urb;
  }
  Bytes buffer_of(uint64_t urb_address) {
    return memory_.region(
        reinterpret_cast<uint64_t>(urb_at(urb_address).buffer));
  }

  // Submits the URB and reaps it; the reaped URB's address is the one
  // submitted. What the server wrote reaches the memory once it lets go.
  usbdevfs_urb round(uint64_t address) {
    EXPECT_EQ(ioctl(USBDEVFS_SUBMITURB, address).result, 0);
    const uint64_t slot = memory_.place(Bytes(sizeof(void *), 0));
    EXPECT_EQ(ioctl(USBDEVFS_REAPURBNDELAY, slot).result, 0);
    uint64_t pointer = 0;
    std::memcpy(&pointer, memory_.region(slot).data(), sizeof pointer);
    EXPECT_EQ(pointer, address);
    return urb_at(address);
  }

  emu::Board board_;
  emu::UrbServer server_{board_, ORVANE_VID, ORVANE_PID};
  ProgramMemory memory_;
  int client_ = 0;
  uint64_t now_us_ = 1000;
};

Bytes setup(uint8_t type, uint8_t request, uint16_t value, uint16_t length) {
  return {type,
          request,
          static_cast<uint8_t>(value & 0xFF),
          static_cast<uint8_t>(value >> 8),
          0,
          0,
          static_cast<uint8_t>(length & 0xFF),
          static_cast<uint8_t>(length >> 8)};
}

TEST_F(UrbServerTest, ControlAnswerIsHeldToItsBuffer) {
  const struct {
    const char *name;
    uint16_t value;  // descriptor type and index
    uint16_t wanted; // wLength
    int room;        // the buffer's bytes after the setup packet
  } cases[] = {
      {"device, asked for more than the buffer holds", 0x0100, 0xFF, 10},
      {"device, asked for less than the buffer holds", 0x0100, 8, 64},
      {"device, a buffer with the setup packet alone", 0x0100, 18, 0},
      {"configuration, asked for all there is", 0x0200, 0xFFFF, 20},
      {"language list, exactly", 0x0300, 4, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = setup(0x80, 6, c.value, c.wanted);
    buffer.resize(buffer.size() + static_cast<std::size_t>(c.room), 0xEE);
    const uint64_t address = place_urb(USBDEVFS_URB_TYPE_CONTROL, 0, buffer);
    const usbdevfs_urb reaped = round(address);
    const Bytes whole = emu::descriptor_request(board_.config(), ORVANE_VID,
                                                ORVANE_PID, 0x80, 6, c.value);
    const std::size_t expected =
        std::min({whole.size(), std::size_t(c.wanted), std::size_t(c.room)});
    EXPECT_EQ(reaped.status, 0);
    EXPECT_EQ(reaped.actual_length, static_cast<int>(expected));
    const Bytes after = buffer_of(address);
    ASSERT_EQ(after.size(), buffer.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + long(expected),
                           after.begin() + 8));
  }
}

TEST_F(UrbServerTest, ReplyIsHeldToItsBuffer) {
  Bytes request(emu::kReportSize, 0);
  request[0] = 0xF0; // version
  EXPECT_EQ(round(place_urb(USBDEVFS_URB_TYPE_INTERRUPT, emu::kRequestEndpoint,
                            request))
                .actual_length,
            emu::kReportSize);
  const uint64_t address = place_urb(USBDEVFS_URB_TYPE_INTERRUPT,
                                     emu::kReplyEndpoint, Bytes(4, 0xEE));
  const usbdevfs_urb reaped = round(address);
  EXPECT_EQ(reaped.status, 0);
  EXPECT_EQ(reaped.actual_length, 4);
  EXPECT_EQ(buffer_of(address), (Bytes{0xF0, 0x00, 0x01, 0x25}));
}

TEST_F(UrbServerTest, BufferThatIsNotThereIsRefused) {
  const struct {
    const char *name;
    unsigned char type;
    unsigned char endpoint;
    Bytes buffer;
    int claimed_length;
    int error;
  } cases[] = {
      {"request longer than its memory", USBDEVFS_URB_TYPE_INTERRUPT,
       emu::kRequestEndpoint, Bytes(34, 0xF0), 40000, EFAULT},
      {"control buffer longer than its memory", USBDEVFS_URB_TYPE_CONTROL, 0,
       setup(0x80, 6, 0x0100, 18), 26, EFAULT},
      {"negative length", USBDEVFS_URB_TYPE_INTERRUPT, emu::kReplyEndpoint,
       Bytes(34, 0), -1, EINVAL},
      {"bulk", USBDEVFS_URB_TYPE_BULK, emu::kReplyEndpoint, Bytes(34, 0), 34,
       EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t address =
        place_urb(c.type, c.endpoint, c.buffer, c.claimed_length);
    const emu::IoctlAnswer answer = ioctl(USBDEVFS_SUBMITURB, address);
    EXPECT_EQ(answer.result, -1);
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(board_.counters().transfers, 0u);
  // The URB's own memory too.
  EXPECT_EQ(ioctl(USBDEVFS_SUBMITURB, 0x7).error, EFAULT);
}

} // namespace

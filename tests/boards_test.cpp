// Several boards against the in-process bus: listing them, opening a chosen
// one, waiting for one to be plugged in, one pulled out in the middle of a
// write, and one that another opener holds.
#include <libusb.h>

#include <cstring>
#include <functional>

#include "link_support.h"

namespace {

using linktest::capture;
using linktest::Output;

const char kSearching[] = "searching for Orvane on USB bus\n";
const char kFound[] = "Found Orvane on USB bus\n";
const char kGot[] = "Got Orvane device\n";

emu::Config board_config(const std::string &serial = "",
                         uint32_t appear_ms = 0) {
  emu::Config config;
  config.serial = serial;
  config.appear_ms = appear_ms;
  return config;
}

class BoardsTest : public testing::Test {
protected:
  void SetUp() override { fresh({board_config()}); }
  void TearDown() override {
    capture([] { orvane_usb_close(); });
  }

  void fresh(std::vector<emu::Config> configs) {
    capture([] { orvane_usb_close(); });
    emu::fake_reset(std::move(configs));
    emu::reset_virtual_ms();
  }

  static std::vector<OrvaneBoard> list(int *count = nullptr) {
    std::vector<OrvaneBoard> boards(8);
    int n = orvane_usb_list(boards.data(), static_cast<int>(boards.size()));
    if (count != nullptr)
      *count = n;
    boards.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return boards;
  }

  static int calls(const char *name) {
    const auto &all = emu::fake_usb().calls;
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
};

OrvaneBoardMatch any_board() {
  OrvaneBoardMatch match;
  std::memset(&match, 0, sizeof match);
  return match;
}

OrvaneBoardMatch at_port(const char *path) {
  OrvaneBoardMatch match = any_board();
  std::snprintf(match.port_path, sizeof match.port_path, "%s", path);
  return match;
}

OrvaneBoardMatch at_address(int bus, int address) {
  OrvaneBoardMatch match = any_board();
  match.bus = bus;
  match.address = address;
  return match;
}

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

bool erased(const emu::Board &board) {
  return std::all_of(board.flash().begin(), board.flash().end(),
                     [](uint8_t byte) { return byte == 0xFF; });
}

TEST_F(BoardsTest, ListShowsEveryAttachedBoardAndNothingElse) {
  // The second board comes later, the fourth was pulled out.
  std::vector<emu::Config> configs = {board_config("A-1"),
                                      board_config("", 5000), board_config(),
                                      board_config("serial with blanks")};
  configs[3].unplug_after = 1;
  fresh(configs);
  emu::fake_boards()[3]->request(nullptr, 0);
  emu::fake_boards()[3]->request(nullptr, 0);
  ASSERT_TRUE(emu::fake_boards()[3]->unplugged());

  int count = 0;
  std::vector<OrvaneBoard> boards = list(&count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(boards[0].bus, 1);
  EXPECT_EQ(boards[0].address, 2);
  EXPECT_STREQ(boards[0].port_path, "1-1");
  EXPECT_STREQ(boards[0].serial, "A-1");
  EXPECT_EQ(boards[1].address, 4);
  EXPECT_STREQ(boards[1].port_path, "1-3");
  EXPECT_STREQ(boards[1].serial, "");
  // Listing opens only boards that have a serial, and closes them again.
  EXPECT_EQ(calls("libusb_open"), 1);
  EXPECT_EQ(emu::fake_usb().open_handles, 0);
  EXPECT_EQ(emu::fake_usb().device_lists, 0);
  EXPECT_FALSE(emu::fake_boards()[0]->claimed());

  emu::advance_virtual_ms(5000);
  boards = list(&count);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(boards[1].port_path, "1-2");

  // Fewer entries than boards: the count is still all of them.
  OrvaneBoard one;
  EXPECT_EQ(orvane_usb_list(&one, 1), 3);
  EXPECT_STREQ(one.port_path, "1-1");
  EXPECT_EQ(orvane_usb_list(nullptr, 0), 3);
}

TEST_F(BoardsTest, ListingNeedsNoBoardAndPrintsNothing) {
  fresh({});
  int count = -1;
  Output output = capture([&] { list(&count); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(emu::fake_usb().live_contexts, 1);
  capture([] { orvane_usb_close(); });
  EXPECT_EQ(emu::fake_usb().live_contexts, 0);
}

TEST_F(BoardsTest, MatchTakesBusAndAddressFirstThenThePortPath) {
  OrvaneBoard board;
  std::memset(&board, 0, sizeof board);
  board.bus = 3;
  board.address = 7;
  std::snprintf(board.port_path, sizeof board.port_path, "3-4.2");
  const struct {
    OrvaneBoardMatch match;
    int expected;
  } cases[] = {
      {any_board(), 1},        {at_address(3, 7), 1}, {at_address(3, 8), 0},
      {at_address(2, 7), 0},   {at_port("3-4.2"), 1}, {at_port("3-4"), 0},
      {at_port("3-4.2.1"), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.match.bus) + ":" +
                 std::to_string(c.match.address) + " " + c.match.port_path);
    EXPECT_EQ(orvane_board_matches(&board, &c.match), c.expected);
  }
  EXPECT_EQ(orvane_board_matches(&board, nullptr), 1);
}

TEST_F(BoardsTest, OpenTalksToTheChosenBoardOnly) {
  for (int chosen = 0; chosen < 3; ++chosen) {
    SCOPED_TRACE("board " + std::to_string(chosen));
    fresh({board_config(), board_config(), board_config()});
    OrvaneBoard target = list()[static_cast<std::size_t>(chosen)];
    Output output;
    int opened = 0;
    output = capture([&] { opened = orvane_usb_open(0, 1, target.address); });
    ASSERT_EQ(opened, 0) << output.err;
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    const std::vector<uint8_t> image = pattern(SECTOR_SIZE, 3);
    int wrote = 0;
    capture([&] { wrote = orvane_writeflash(image.data(), SECTOR_SIZE, 0); });
    ASSERT_EQ(wrote, 0);
    for (int i = 0; i < 3; ++i) {
      const emu::Board &board =
          *emu::fake_boards()[static_cast<std::size_t>(i)];
      if (i == chosen) {
        EXPECT_TRUE(board.claimed());
        EXPECT_TRUE(
            std::equal(image.begin(), image.end(), board.flash().begin()));
      } else {
        EXPECT_FALSE(board.claimed());
        EXPECT_EQ(board.counters().transfers, 0u);
        EXPECT_TRUE(erased(board));
      }
    }
    capture([] { orvane_usb_close(); });
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    EXPECT_EQ(emu::fake_usb().live_contexts, 0);
  }
}

TEST_F(BoardsTest, OpenSpeaksLikeInitAtEachLevel) {
  const std::string found = std::string(kSearching) + kFound + kGot;
  const struct {
    int level;
    std::string out;
  } cases[] = {{0, ""}, {1, found}, {2, "orvane_usb_open\n" + found}};
  for (const auto &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    fresh({board_config()});
    int opened = 0;
    Output output = capture([&] { opened = orvane_usb_open(c.level, 1, 2); });
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(emu::fake_usb().log_level, c.level > 0 ? 3 : -1);
  }
  // A context made by a listing still gets its log level when opening.
  fresh({board_config()});
  list();
  EXPECT_EQ(emu::fake_usb().log_level, -1);
  Output output = capture([&] { orvane_usb_open(1, 1, 2); });
  EXPECT_EQ(output.out, found);
  EXPECT_EQ(emu::fake_usb().log_level, 3);
  EXPECT_EQ(emu::fake_usb().live_contexts, 1);
}

TEST_F(BoardsTest, OpenFailuresSayWhichStep) {
  fresh({board_config(), board_config()});
  int opened = 0;
  // No board there: the bus's hub of another maker, then an empty place.
  for (int address : {1, 9}) {
    SCOPED_TRACE(address);
    Output output = capture([&] { opened = orvane_usb_open(0, 1, address); });
    EXPECT_EQ(opened, -1);
    EXPECT_EQ(output.err, "No Orvane found on Bus\n");
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
  }
  EXPECT_EQ(emu::fake_usb().device_lists, 0);

  // Another opener holds the second board: busy, and it keeps its claim.
  libusb_device **devices = nullptr;
  ssize_t count = libusb_get_device_list(nullptr, &devices);
  ASSERT_EQ(count, 3);
  libusb_device_handle *other = nullptr;
  ASSERT_EQ(libusb_open(devices[2], &other), 0);
  libusb_free_device_list(devices, 1);
  ASSERT_EQ(libusb_claim_interface(other, 0), 0);
  Output output = capture([&] { opened = orvane_usb_open(0, 1, 3); });
  EXPECT_EQ(opened, OPEN_BUSY);
  EXPECT_EQ(output.err, "could not claim interface.\n");
  EXPECT_TRUE(emu::fake_boards()[1]->claimed_by(other));
  // The refused handle is closed at once: only the other opener's is left,
  // and the link can be opened again without a close in between.
  EXPECT_EQ(emu::fake_usb().open_handles, 1);
  EXPECT_EQ(orvane_usb_location(nullptr, nullptr), -1);
  capture([&] { opened = orvane_usb_open(0, 1, 3); });
  EXPECT_EQ(opened, OPEN_BUSY);
  capture([] { orvane_usb_close(); });
  EXPECT_TRUE(emu::fake_boards()[1]->claimed_by(other));

  // Once it lets go, the board opens.
  libusb_close(other);
  EXPECT_EQ(orvane_usb_open(0, 1, 3), 0);
  // And an open link is not opened twice.
  output = capture([&] { opened = orvane_usb_open(0, 1, 2); });
  EXPECT_EQ(opened, -1);
  EXPECT_NE(output.err, "");
  EXPECT_FALSE(emu::fake_boards()[0]->claimed());
}

TEST_F(BoardsTest, WaitReturnsAtOnceForABoardThatIsThere) {
  fresh({board_config(), board_config()});
  OrvaneBoard found;
  for (bool hotplug : {true, false}) {
    SCOPED_TRACE(hotplug ? "hot-plug" : "polling");
    emu::fake_usb().hotplug = hotplug;
    OrvaneBoardMatch second = at_port("1-2");
    EXPECT_EQ(orvane_usb_wait(&second, 0, nullptr, &found), 0);
    EXPECT_EQ(found.address, 3);
    EXPECT_EQ(emu::virtual_ms(), 0u);
  }
}

// A board plugged in after 2.5 s, waited for with and without hot-plug
// events: found when it arrives, after a bounded number of looks.
TEST_F(BoardsTest, WaitFindsABoardPluggedInLater) {
  const struct {
    bool hotplug;
    OrvaneBoardMatch match;
    int max_lists;
  } cases[] = {
      // An arrival wakes the wait: one look before, one after.
      {true, any_board(), 2},
      {true, at_port("1-2"), 2},
      {true, at_address(1, 3), 2},
      // Once a second: at 0, 1, 2 and 3 s.
      {false, any_board(), 4},
      {false, at_port("1-2"), 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hotplug ? "hot-plug " : "polling ") +
                 c.match.port_path + " " + std::to_string(c.match.bus));
    // The first board stays away when a port or address picks the second.
    const bool any = c.match.bus == 0 && c.match.port_path[0] == '\0';
    fresh({board_config("", any ? 2500 : 0), board_config("", 2500)});
    emu::fake_usb().hotplug = c.hotplug;
    OrvaneBoard found;
    std::memset(&found, 0, sizeof found);
    int result = -9;
    Output output = capture(
        [&] { result = orvane_usb_wait(&c.match, -1, nullptr, &found); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(found.address, any ? 2 : 3);
    EXPECT_GE(emu::virtual_ms(), 2500u);
    EXPECT_LE(emu::virtual_ms(), c.hotplug ? 2500u : 3000u);
    EXPECT_LE(calls("libusb_get_device_list"), c.max_lists);
    EXPECT_EQ(emu::fake_usb().hotplug_callbacks, 0);
    EXPECT_EQ(calls("libusb_hotplug_register_callback"), c.hotplug ? 1 : 0);
    EXPECT_EQ(emu::fake_usb().device_lists, 0);
  }
}

TEST_F(BoardsTest, WaitEndsAtItsTimeOutOrWhenStopped) {
  for (bool hotplug : {true, false}) {
    SCOPED_TRACE(hotplug ? "hot-plug" : "polling");
    fresh({board_config("", 60000)});
    emu::fake_usb().hotplug = hotplug;
    OrvaneBoardMatch match = any_board();
    EXPECT_EQ(orvane_usb_wait(&match, 2500, nullptr, nullptr), WAIT_EXPIRED);
    EXPECT_EQ(emu::virtual_ms(), 2500u);
    // Waits of a second at most, so that the stop flag is seen: 1000,
    // 1000 and 500 ms. Polling looks after each; hot-plug only once.
    const int lists = calls("libusb_get_device_list");
    EXPECT_EQ(hotplug ? emu::fake_usb().event_waits : uint64_t(lists - 1), 3u);
    EXPECT_EQ(lists, hotplug ? 1 : 4);
    EXPECT_EQ(emu::fake_usb().hotplug_callbacks, 0);

    emu::reset_virtual_ms();
    volatile sig_atomic_t stop = 1;
    EXPECT_EQ(orvane_usb_wait(&match, -1, &stop, nullptr), WAIT_STOPPED);
    EXPECT_EQ(emu::virtual_ms(), 0u);
  }
}

TEST_F(BoardsTest, BoardPulledOutMidWriteFailsAtOnceAndIsTold) {
  std::vector<emu::Config> configs = {board_config(), board_config()};
  configs[0].unplug_after = 100;
  fresh(configs);
  ASSERT_EQ(capture([] { orvane_usb_open(0, 1, 2); }).err, "");
  EXPECT_EQ(orvane_usb_lost(), 0);
  const std::vector<uint8_t> image = pattern(SECTOR_SIZE, 9);
  int wrote = 0;
  Output output =
      capture([&] { wrote = orvane_writeflash(image.data(), SECTOR_SIZE, 0); });
  EXPECT_EQ(wrote, -1);
  EXPECT_NE(output.err.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos)
      << output.err;
  EXPECT_EQ(orvane_usb_lost(), 1);
  // It ended right after the pull, without waiting out a time-out (the
  // shortest is longer than the pauses of a reset and an erase).
  EXPECT_LE(emu::fake_boards()[0]->counters().transfers, 102u);
  EXPECT_LT(emu::virtual_ms(), 1000u);
  EXPECT_TRUE(erased(*emu::fake_boards()[1]));
  EXPECT_EQ(emu::fake_boards()[1]->counters().transfers, 0u);
  capture([] { orvane_usb_close(); });
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0].address, 3);

  // A transfer that fails otherwise is not a lost board, and a new link
  // starts afresh.
  emu::fake_boards()[1]->config().faults.push_back(
      linktest::fault_at(1, emu::FaultKind::Error, emu::kErrorIo));
  ASSERT_EQ(orvane_usb_open(0, 1, 3), 0);
  EXPECT_EQ(orvane_usb_lost(), 0);
  capture([] { orvane_getversion(nullptr, nullptr); });
  EXPECT_EQ(orvane_usb_lost(), 0);
}

// Pulled out part-way and plugged in again 1.5 s later, in the same port
// with the same serial, as a new device: a wait for its port takes it with
// the next device number, the device number it had opens nothing, and the
// new one opens and answers.
TEST_F(BoardsTest, BoardThatComesBackIsANewDeviceTheWaitTakes) {
  for (bool hotplug : {true, false}) {
    SCOPED_TRACE(hotplug ? "hot-plug" : "polling");
    std::vector<emu::Config> configs = {board_config("B-1"), board_config()};
    configs[0].unplug_after = 100;
    configs[0].replug = true;
    configs[0].replug_ms = 1500;
    fresh(configs);
    emu::fake_usb().hotplug = hotplug;
    ASSERT_EQ(capture([] { orvane_usb_open(0, 1, 2); }).err, "");
    const std::vector<uint8_t> image = pattern(SECTOR_SIZE, 3);
    capture([&] { orvane_writeflash(image.data(), SECTOR_SIZE, 0); });
    ASSERT_EQ(orvane_usb_lost(), 1);
    capture([] { orvane_usb_close(); });
    const uint64_t pulled_ms = emu::virtual_ms();
    ASSERT_EQ(list().size(), 1u);

    OrvaneBoardMatch port = at_port("1-1");
    OrvaneBoard found;
    std::memset(&found, 0, sizeof found);
    ASSERT_EQ(orvane_usb_wait(&port, -1, nullptr, &found), 0);
    EXPECT_EQ(found.address, 4);
    EXPECT_STREQ(found.port_path, "1-1");
    EXPECT_STREQ(found.serial, "B-1");
    EXPECT_GE(emu::virtual_ms(), pulled_ms + 1500);
    EXPECT_LE(emu::virtual_ms(), pulled_ms + (hotplug ? 1501 : 2501));
    EXPECT_EQ(list().size(), 2u);

    EXPECT_NE(capture([] { orvane_usb_open(0, 1, 2); }).err, "");
    ASSERT_EQ(capture([] { orvane_usb_open(0, 1, 4); }).err, "");
    EXPECT_EQ(orvane_usb_lost(), 0);
    int32_t version = 0;
    int result = -1;
    capture([&] { result = orvane_getversion(&version, nullptr); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(version, 0x25);
    EXPECT_FALSE(emu::fake_boards()[0]->unplugged());
  }
  // Only a board pulled out comes back.
  std::vector<emu::Config> configs;
  std::string error;
  EXPECT_FALSE(emu::parse_board_text("--replug-after 500", &configs, &error));
  EXPECT_NE(error.find("--replug-after needs --unplug-after"),
            std::string::npos)
      << error;
}

TEST_F(BoardsTest, DeviceTextsAsUsersWriteThem) {
  struct Case {
    const char *text;
    int result;
    int bus;
    int address;
    const char *port_path;
  };
  const Case cases[] = {
      {"", 0, 0, 0, ""},
      {"1:5", 0, 1, 5, ""},
      {"001:005", 0, 1, 5, ""},
      {"255:127", 0, 255, 127, ""},
      {"1-4", 0, 0, 0, "1-4"},
      {"3-1.2.10", 0, 0, 0, "3-1.2.10"},
      {"0:5", -1, 0, 0, ""},
      {"1:0", -1, 0, 0, ""},
      {"256:1", -1, 0, 0, ""},
      {"1:128", -1, 0, 0, ""},
      {"1:5:6", -1, 0, 0, ""},
      {"1234:1", -1, 0, 0, ""},
      {"1-", -1, 0, 0, ""},
      {"-1", -1, 0, 0, ""},
      {"1-2.", -1, 0, 0, ""},
      {"1-2..3", -1, 0, 0, ""},
      {"1-1234", -1, 0, 0, ""},
      {"1-2 ", -1, 0, 0, ""},
      {"a:1", -1, 0, 0, ""},
      // One character more than a port path holds.
      {"1-1.1.1.1.1.1.1.1.1.1.1.1.1.1.11", -1, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    OrvaneBoardMatch match;
    std::memset(&match, 0x55, sizeof match);
    ASSERT_EQ(orvane_parse_device(c.text, &match), c.result);
    if (c.result != 0)
      continue;
    EXPECT_EQ(match.bus, c.bus);
    EXPECT_EQ(match.address, c.address);
    EXPECT_STREQ(match.port_path, c.port_path);
  }
  OrvaneBoardMatch any;
  EXPECT_EQ(orvane_parse_device(nullptr, &any), 0);
  EXPECT_EQ(any.bus, 0);
  EXPECT_STREQ(any.port_path, "");
}

TEST_F(BoardsTest, ChooseNeverGuessesAmongSeveral) {
  struct Case {
    std::size_t boards;
    const char *device;
    int result;
    int address; // of the chosen board
  };
  const Case cases[] = {
      {1, "", 0, 2},
      {1, "1:2", 0, 2},
      {1, "1-1", 0, 2},
      {3, "", CHOOSE_SEVERAL, 0},
      {3, "1:4", 0, 4},
      {3, "1-2", 0, 3},
      {3, "1:9", CHOOSE_NO_MATCH, 0},
      {3, "2-1", CHOOSE_NO_MATCH, 0},
      {0, "", CHOOSE_NONE, 0},
      {0, "1:2", CHOOSE_NO_MATCH, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.boards) + " boards, '" + c.device + "'");
    // No board: one that is not plugged in yet.
    fresh(std::vector<emu::Config>(c.boards == 0 ? 1 : c.boards,
                                   board_config("", c.boards == 0 ? 5000 : 0)));
    OrvaneBoardMatch match;
    ASSERT_EQ(orvane_parse_device(c.device, &match), 0);
    OrvaneBoard chosen;
    std::memset(&chosen, 0, sizeof chosen);
    Output output = capture(
        [&] { EXPECT_EQ(orvane_choose_board(&match, &chosen), c.result); });
    EXPECT_EQ(output.out + output.err, "");
    if (c.result == 0) {
      EXPECT_EQ(chosen.address, c.address);
    }
    // Looking opened nothing and kept no list.
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    EXPECT_EQ(emu::fake_usb().device_lists, 0);
  }
  // Without a match at all: any board.
  fresh({board_config()});
  EXPECT_EQ(orvane_choose_board(nullptr, nullptr), 0);
}

TEST_F(BoardsTest, SortedListIsInBusAndAddressOrder) {
  fresh({board_config("A"), board_config("B"), board_config("C")});
  std::vector<OrvaneBoard> boards(3);
  ASSERT_EQ(orvane_usb_list_sorted(boards.data(), 3), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(boards[i].address, i + 2);
  // Too little room: the count, for a second call with enough.
  EXPECT_EQ(orvane_usb_list_sorted(boards.data(), 2), 3);
}

// A look at a board goes as far as it can and leaves the board, the host's
// driver and the library's state as it found them: nothing open, nothing
// claimed, no device held, a detached driver bound again, and no request
// sent but the version query.
TEST_F(BoardsTest, InspectLooksAndLeavesEverythingAsItWas) {
  struct Case {
    const char *what;
    std::function<void(emu::Config &)> set_up;
    int open, kernel_driver, detach, claim, attach, version, card;
  };
  const int kNot = INSPECT_NOT_TRIED;
  const std::vector<Case> cases = {
      {"a ready board", [](emu::Config &) {}, 0, 0, kNot, 0, kNot, 0, 1},
      {"no rights to the node",
       [](emu::Config &c) { c.link_faults.insert(emu::LinkFault::Open); }, -3,
       kNot, kNot, kNot, kNot, kNot, 0},
      {"a kernel driver", [](emu::Config &c) { c.kernel_driver = true; }, 0, 1,
       0, 0, 0, 0, 1},
      {"claimed by another program",
       [](emu::Config &c) { c.link_faults.insert(emu::LinkFault::Claim); }, 0,
       0, kNot, -6, kNot, kNot, 0},
      {"no reply to the version query",
       [](emu::Config &c) {
         c.faults.push_back(linktest::fault_on(CMD_GET_VERSION, 1, true,
                                               emu::FaultKind::Timeout));
       },
       0, 0, kNot, 0, kNot, -1, 0},
      {"an SD card", [](emu::Config &c) { c.sd_states = {0}; }, 0, 0, kNot, 0,
       kNot, 0, 0},
  };
  for (const Case &one : cases) {
    SCOPED_TRACE(one.what);
    emu::Config config = board_config();
    one.set_up(config);
    fresh({config, board_config()});
    OrvaneInspection found;
    Output output;
    int result = 0;
    output = capture([&] { result = orvane_usb_inspect(1, 2, &found); });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(found.open, one.open);
    EXPECT_EQ(found.kernel_driver, one.kernel_driver);
    EXPECT_EQ(found.detach, one.detach);
    EXPECT_EQ(found.claim, one.claim);
    EXPECT_EQ(found.attach, one.attach);
    EXPECT_EQ(found.version, one.version);
    if (found.version == 0) {
      EXPECT_EQ(found.firmware, 0x25);
      EXPECT_EQ(found.card, one.card);
    }
    // The look itself is silent; a failed query says so as it always does.
    EXPECT_EQ(output.err.empty(), found.version != -1) << output.err;
    EXPECT_EQ(output.out, "");
    const emu::Board &board = *emu::fake_boards()[0];
    EXPECT_FALSE(board.claimed());
    EXPECT_EQ(board.driver_bound(), config.kernel_driver);
    // Only the version query went out, to the board looked at.
    for (const auto &report : board.received())
      EXPECT_EQ(report[0], CMD_GET_VERSION);
    EXPECT_EQ(board.received().size(), found.claim == 0 ? 1u : 0u);
    EXPECT_EQ(emu::fake_boards()[1]->counters().transfers, 0u);
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    EXPECT_EQ(emu::fake_usb().device_refs, 0);
    EXPECT_EQ(emu::fake_usb().device_lists, 0);
    EXPECT_EQ(orvane_usb_location(nullptr, nullptr), -1);
    // The link opens afterwards as if nothing had happened.
    EXPECT_EQ(capture([] { orvane_usb_open(0, 1, 3); }).err, "");
    EXPECT_EQ(orvane_usb_location(nullptr, nullptr), 0);
  }
}

TEST_F(BoardsTest, InspectRefusesAnOpenLinkAndAnAbsentBoard) {
  OrvaneInspection found;
  EXPECT_EQ(orvane_usb_inspect(1, 3, &found), -1);
  ASSERT_EQ(capture([] { orvane_usb_open(0, 1, 2); }).err, "");
  const uint64_t opened = emu::fake_board().counters().transfers;
  EXPECT_EQ(orvane_usb_inspect(1, 2, &found), -1);
  EXPECT_TRUE(emu::fake_board().claimed());
  EXPECT_EQ(emu::fake_board().counters().transfers, opened);
  EXPECT_NE(std::string(orvane_libusb_version()), "");
}

} // namespace

// The USB link against the in-process board: opening at each verbosity, the
// state after each failure, closing, and the exchange of reports.
#include <climits>
#include <cstring>

#include "link.h"
#include "link_support.h"

namespace {

using emu::FaultKind;
using emu::LinkFault;
using linktest::capture;
using linktest::Handles;
using linktest::link_handles;
using linktest::Output;
using linktest::usb_error_line;

// The tests compare printed text whole, newlines included. This line and the next two are expected
// on standard output, while kNotFound is expected on standard error even at level 0.
const char kSearching[] = "searching for Orvane on USB bus\n";
const char kFound[] = "Found Orvane on USB bus\n";
const char kGot[] = "Got Orvane device\n";
const char kNotFound[] = "No Orvane found on Bus\n";

// The link under test is kept by the library, not by the fixture, so a handle or context left open
// would carry over into the next test. That is why the link is closed both before a new board is
// set up and after the test body.
class LinkTest : public testing::Test {
protected:
  void SetUp() override { fresh_board(); }
  void TearDown() override {
    // Running the close inside capture keeps what it prints, such as its own name at level 2, out
    // of the test log.
    capture([] { orvane_usb_close(); });
  }

  // Closes whatever an earlier test left open and starts a new board.
  void fresh_board(emu::Config config = emu::Config()) {
    // The close has to come before fake_reset, while the board that the open handle belongs to is
    // still there.
    capture([] { orvane_usb_close(); });
    emu::fake_reset(std::move(config));
    // Tests compare the virtual clock with absolute values, so it must start from 0 for every new
    // board.
    emu::reset_virtual_ms();
  }

  // Returns the result of orvane_usb_init and puts what it printed into *output, replacing the
  // text of an earlier call. A caller that needs the earlier text must check it first.
  int init(int level, Output *output) {
    int result = 0;
    *output = capture([&] { result = orvane_usb_init(level); });
    return result;
  }

  // The calls made, without the one that sets the log level (libusb has two
  // ways to do that).
  static std::vector<std::string> calls_without_log_level() {
    // The order of the remaining calls is kept, so callers can compare the whole sequence and not
    // just which calls were made.
    std::vector<std::string> calls;
    for (const std::string &call : emu::fake_usb().calls)
      if (call != "libusb_set_debug" && call != "libusb_set_option")
        calls.push_back(call);
    return calls;
  }
};

// The expected result of an init at one verbosity: the exact standard output, and whether libusb's
// log level gets set.
struct LevelCase {
  int level;
  std::string out;
  bool log_level_set;
};

TEST_F(LinkTest, InitWithBoardPrintsByLevelAndClaims) {
  const std::string found = std::string(kSearching) + kFound + kGot;
  const LevelCase cases[] = {
      {-1, "", false},
      {0, "", false},
      {1, found, true},
      {2, "orvane_usb_init\n" + found, true},
      {3, "orvane_usb_init\n" + found, true},
  };
  // The order matters as well as the names: the kernel driver is asked about before the interface
  // is claimed, and the first transfer follows the claim.
  const std::vector<std::string> expected_calls = {
      "libusb_init", "libusb_open_device_with_vid_pid", "libusb_get_device",
      "libusb_get_device_descriptor", "libusb_kernel_driver_active",
      "libusb_claim_interface",
      // What a program before may have left on the IN endpoint is read off.
      "libusb_interrupt_transfer"};
  for (const LevelCase &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    // Without a new board for each level, the second init would meet an open link and be refused.
    fresh_board();
    Output output;
    EXPECT_EQ(init(c.level, &output), 0);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(calls_without_log_level(), expected_calls);
    // The filtered list above hides the log-level call, so the total shows whether it was made
    // exactly once: 7 calls at level 0, 8 at level 1.
    EXPECT_EQ(emu::fake_usb().calls.size(),
              expected_calls.size() + (c.log_level_set ? 1 : 0));
    // The library's level is not passed on as it is: levels 1, 2 and 3 each set libusb's to 3. A
    // value of -1 means that nothing was set on this board.
    EXPECT_EQ(emu::fake_usb().log_level, c.log_level_set ? 3 : -1);
    EXPECT_EQ(emu::fake_usb().live_contexts, 1);
    EXPECT_EQ(emu::fake_usb().open_handles, 1);
    EXPECT_TRUE(emu::fake_board().claimed());
    // That read found nothing and ended at its own time-out, on the clock
    // the board's model keeps.
    EXPECT_EQ(emu::virtual_ms(), usb_link::kDrainWaitMs);
    // The read counts as a transfer though it brought no data. ExchangeTest::open relies on this
    // count when it renumbers faults.
    EXPECT_EQ(emu::fake_board().counters().transfers, 1u);
    Handles handles = link_handles();
    EXPECT_TRUE(Handles::set(handles.ctx));
    EXPECT_TRUE(Handles::set(handles.dev));
    EXPECT_TRUE(Handles::set(handles.hdl));
  }
}

TEST_F(LinkTest, InitWithoutBoardLeavesContextOnly) {
  const LevelCase cases[] = {
      {0, "", false},
      {1, kSearching, true},
      {2, std::string("orvane_usb_init\n") + kSearching, true},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    emu::Config config;
    // The Open fault makes the lookup by vendor and product ID find nothing, which stands for a
    // board that is not plugged in.
    config.link_faults = {LinkFault::Open};
    fresh_board(config);
    Output output;
    EXPECT_EQ(init(c.level, &output), -1);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, kNotFound);
    // A failed find returns -1 but keeps the context, so a caller still has to close the link or
    // call init again.
    EXPECT_EQ(emu::fake_usb().live_contexts, 1);
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    Handles handles = link_handles();
    EXPECT_TRUE(Handles::set(handles.ctx));
    EXPECT_FALSE(Handles::set(handles.hdl));
  }
}

TEST_F(LinkTest, InitAfterFailedFindReusesTheContext) {
  emu::Config config;
  config.link_faults = {LinkFault::Open};
  fresh_board(config);
  Output output;
  ASSERT_EQ(init(0, &output), -1);
  // Kept to show at the end that the successful init worked on this very context and not on a new
  // one.
  const std::string context = link_handles().ctx;
  // From here the list holds only what the second init calls.
  emu::fake_usb().calls.clear();

  EXPECT_EQ(init(1, &output), -1);
  EXPECT_EQ(output.out,
            std::string("libusb already initialized.\n") + kSearching);
  EXPECT_EQ(output.err, kNotFound);
  // The single call shows that neither libusb_init nor the log-level call is repeated. The log
  // level therefore stays at -1 although this init asks for level 1, because the context was made
  // by an init at level 0.
  EXPECT_EQ(emu::fake_usb().calls,
            std::vector<std::string>{"libusb_open_device_with_vid_pid"});
  EXPECT_EQ(emu::fake_usb().log_level, -1);
  EXPECT_EQ(emu::fake_usb().live_contexts, 1);

  // The board turns up: the same context finds it.
  emu::fake_board().config().link_faults.clear();
  // The fault is removed on the running board because fresh_board would close the link, and with
  // it the context that this test wants reused.
  emu::fake_usb().calls.clear();
  EXPECT_EQ(init(0, &output), 0);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(std::count(emu::fake_usb().calls.begin(),
                       emu::fake_usb().calls.end(), "libusb_init"),
            0);
  EXPECT_EQ(emu::fake_usb().live_contexts, 1);
  EXPECT_EQ(link_handles().ctx, context);
  EXPECT_TRUE(emu::fake_board().claimed());
}

// One fault in the opening or closing sequence, with the state it leaves after init and the libusb
// calls that the following close must then make.
struct FailureRow {
  const char *name;
  LinkFault fault;
  int result;
  const char *err;
  // Which of the three handles are set after init. They can differ from what is really open: after
  // a descriptor failure dev is still set, though its handle has been closed and hdl is empty.
  bool ctx, dev, hdl;
  int open_handles;
  std::vector<std::string> close_calls;
  bool close_prints_release_error;
};

TEST_F(LinkTest, EachFailingStepLeavesItsState) {
  // The order is fixed by libusb: the interface is released through an open handle, and handles
  // are closed before their context is ended.
  const std::vector<std::string> release_close_exit = {
      "libusb_release_interface", "libusb_close", "libusb_exit"};
  // The later the step that fails, the more is left for close to undo. A failed claim returns -1
  // but leaves the handle open, so close tries to release an interface that was never claimed,
  // reports NOT_FOUND, and still goes on to close and exit. In the last row init succeeds and the
  // fault strikes only during the close.
  const FailureRow rows[] = {
      {"init",
       LinkFault::Init,
       -1,
       "Can't initialize libusb\nUSB Init failed\n",
       false,
       false,
       false,
       0,
       {},
       false},
      {"open",
       LinkFault::Open,
       -1,
       kNotFound,
       true,
       false,
       false,
       0,
       {"libusb_exit"},
       false},
      {"get-device",
       LinkFault::GetDevice,
       -1,
       "Can't get Orvane device\nNo Orvane found on Bus\n",
       true,
       false,
       false,
       0,
       {"libusb_exit"},
       false},
      {"descriptor",
       LinkFault::Descriptor,
       -1,
       "failed to get device descriptor\nNo Orvane found on Bus\n",
       true,
       true,
       false,
       0,
       {"libusb_exit"},
       false},
      {"claim", LinkFault::Claim, -1, "could not claim interface.\n", true,
       true, true, 1, release_close_exit, true},
      {"release", LinkFault::Release, 0, "", true, true, true, 1,
       release_close_exit, true},
  };
  for (const FailureRow &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Config config;
    config.link_faults = {row.fault};
    fresh_board(config);
    Output output;
    EXPECT_EQ(init(0, &output), row.result);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, row.err);
    Handles handles = link_handles();
    EXPECT_EQ(Handles::set(handles.ctx), row.ctx);
    EXPECT_EQ(Handles::set(handles.dev), row.dev);
    EXPECT_EQ(Handles::set(handles.hdl), row.hdl);
    EXPECT_EQ(emu::fake_usb().live_contexts, row.ctx ? 1 : 0);
    // A handle given up on is closed at once, not left open.
    EXPECT_EQ(emu::fake_usb().open_handles, row.open_handles);

    // The printed line contains the handle values, so the expected text is built now, while the
    // link still has them; the close below clears them.
    const std::string release_error =
        row.close_prints_release_error
            ? usb_error_line("orvane_usb_close", emu::kErrorNotFound,
                             "LIBUSB_ERROR_NOT_FOUND - Entity not found")
            : "";
    // Drops the calls made by init, so that the comparison below sees only those of the close.
    emu::fake_usb().calls.clear();
    // Starts at -2, which no check here expects, so a 0 below can only come from the call itself.
    int closed = -2;
    output = capture([&] { closed = orvane_usb_close(); });
    // Close reports success even when the release failed; the printed line is the only sign of it.
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, release_error);
    EXPECT_EQ(emu::fake_usb().calls, row.close_calls);
    EXPECT_EQ(emu::fake_usb().live_contexts, 0);
    EXPECT_EQ(emu::fake_usb().open_handles, 0);
    handles = link_handles();
    EXPECT_FALSE(Handles::set(handles.ctx));
    EXPECT_FALSE(Handles::set(handles.hdl));
  }
}

TEST_F(LinkTest, BoundKernelDriverIsDetachedBeforeTheClaim) {
  // The bound column tells whether a driver holds the interface when init looks, and so whether a
  // detach must come between the question and the claim.
  const struct {
    const char *what;
    bool driver;
    emu::InterfaceClass interface_class;
    bool bound;
  } rows[] = {
      {"no driver", false, emu::InterfaceClass::Vendor, false},
      {"driver bound", true, emu::InterfaceClass::Vendor, true},
      // The HID class driver takes an HID interface by itself.
      {"HID class", false, emu::InterfaceClass::Hid, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const bool bound = row.bound;
    emu::Config config;
    config.kernel_driver = row.driver;
    config.interface_class = row.interface_class;
    fresh_board(config);
    Output output;
    EXPECT_EQ(init(0, &output), 0);
    EXPECT_EQ(output.out + output.err, "");
    // Only the end of the call list is compared, as the calls before it do not depend on the
    // driver. With a bound driver the tail has four names, without one it has three.
    std::vector<std::string> tail = {"libusb_kernel_driver_active"};
    if (bound)
      tail.push_back("libusb_detach_kernel_driver");
    tail.push_back("libusb_claim_interface");
    tail.push_back("libusb_interrupt_transfer");
    const auto &calls = emu::fake_usb().calls;
    // Stepping back further than the start of the list would be undefined, so a list that is too
    // short must end the test here.
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - tail.size(), calls.end()),
              tail);
    EXPECT_FALSE(emu::fake_board().driver_bound());
    EXPECT_TRUE(emu::fake_board().claimed());
  }
}

TEST_F(LinkTest, CloseWithoutOpenLinkCallsNothing) {
  for (int level : {0, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    fresh_board();
    // No init has run on this board yet to set the level, so it is set directly.
    lib_verbosity = level;
    int result = -2;
    Output output = capture([&] { result = orvane_usb_close(); });
    EXPECT_EQ(result, 0);
    // The function name is printed from level 2 on, even when there is nothing to close.
    EXPECT_EQ(output.out, level > 1 ? "orvane_usb_close\n" : "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(emu::fake_usb().calls.empty());

    // A second close after a real one does the same.
    ASSERT_EQ(init(level, &output), 0);
    capture([] { orvane_usb_close(); });
    EXPECT_FALSE(emu::fake_board().claimed());
    // Removes the calls of the opening and of the real close, leaving the list to the second close
    // alone.
    emu::fake_usb().calls.clear();
    output = capture([&] { result = orvane_usb_close(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, level > 1 ? "orvane_usb_close\n" : "");
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(emu::fake_usb().calls.empty());
  }
}

TEST_F(LinkTest, ExchangesOnLinkWithoutHandleCallNoLibusb) {
  for (bool with_context : {false, true}) {
    SCOPED_TRACE(with_context ? "context only" : "closed");
    emu::Config config;
    // With this fault an init leaves a context but no handle. In the closed case no init runs, so
    // the fault is never reached.
    config.link_faults = {LinkFault::Open};
    fresh_board(config);
    Output output;
    if (with_context) {
      ASSERT_EQ(init(0, &output), -1);
    }
    emu::fake_usb().calls.clear();
    // The bytes after the opcode are zero, as the initializer names only the first one.
    Report report = {CMD_GET_VERSION};
    int wrote = 0, read = 0, claimed = 0;
    capture([&] {
      wrote = orvane_writedata(report);
      read = orvane_readdata(report, 100);
      claimed = orvane_usb_claim();
    });
    EXPECT_EQ(wrote, -1);
    EXPECT_EQ(read, -1);
    EXPECT_EQ(claimed, -1);
    EXPECT_TRUE(emu::fake_usb().calls.empty());
    // The read must return at once instead of waiting out its 100 ms. The failed init does not
    // move the clock either, since it ends before the read that empties the IN endpoint.
    EXPECT_EQ(emu::virtual_ms(), 0u);
  }
}

TEST_F(LinkTest, InitOnOpenLinkIsRefusedAndKeepsTheLink) {
  Output output;
  ASSERT_EQ(init(0, &output), 0);
  // Holds the handle values from before the refused init, to be compared with those after it.
  const Handles before = link_handles();
  emu::fake_usb().calls.clear();

  EXPECT_EQ(init(0, &output), -1);
  EXPECT_NE(output.err, "");
  EXPECT_TRUE(emu::fake_usb().calls.empty());
  EXPECT_EQ(emu::fake_usb().open_handles, 1);
  const Handles after = link_handles();
  EXPECT_EQ(after.ctx, before.ctx);
  EXPECT_EQ(after.hdl, before.hdl);

  // Unchanged handle values alone would not show that the link works, so a full exchange is made
  // over it. 0x25 is the firmware version that the board reports by default.
  int32_t version = 0;
  capture([&] { EXPECT_EQ(orvane_getversion(&version, nullptr), 0); });
  EXPECT_EQ(version, 0x25);
}

TEST_F(LinkTest, PrintUsbErrorTextTable) {
  // Besides the known codes, the table tries both edges of the gap between -12 and -99, the value
  // just below -99, a positive code and the two extremes of int. INT_MIN has no positive
  // counterpart, so a lookup must not simply negate the code.
  const struct {
    int code;
    const char *text;
  } table[] = {
      {0, "OK"},
      {-1, "LIBUSB_ERROR_IO - Input/output error"},
      {-2, "LIBUSB_ERROR_INVALID_PARAM - Invalid parameter"},
      {-3, "LIBUSB_ERROR_ACCESS - Access denied (insufficient permissions)"},
      {-4, "LIBUSB_ERROR_NO_DEVICE - No such device (it may have been "
           "disconnected)"},
      {-5, "LIBUSB_ERROR_NOT_FOUND - Entity not found"},
      {-6, "LIBUSB_ERROR_BUSY - Resource busy"},
      {-7, "LIBUSB_ERROR_TIMEOUT - Operation timed out"},
      {-8, "LIBUSB_ERROR_OVERFLOW"},
      {-9, "LIBUSB_ERROR_PIPE - Pipe error"},
      {-10, "LIBUSB_ERROR_INTERRUPTED - System call interrupted (perhaps due "
            "to signal)"},
      {-11, "LIBUSB_ERROR_NO_MEM - Insufficient memory"},
      {-12, "LIBUSB_ERROR_NOT_SUPPORTED - Operation not supported or "
            "unimplemented on this platform"},
      {-99, "LIBUSB_ERROR_OTHER"},
      {-13, "Unknown"},
      {-50, "Unknown"},
      {-98, "Unknown"},
      {-100, "Unknown"},
      {INT_MIN, "Unknown"},
      {1, "Unknown"},
      {INT_MAX, "Unknown"},
  };
  // A failed libusb_init leaves all three handles empty.
  emu::Config config;
  config.link_faults = {LinkFault::Init};
  fresh_board(config);
  Output output;
  ASSERT_EQ(init(0, &output), -1);
  // How a null pointer is printed can differ between C libraries, so the text comes from the
  // helper and is not written out here.
  const std::string null = linktest::pointer_text(nullptr);
  for (const auto &row : table) {
    SCOPED_TRACE(row.code);
    output = capture([&] { print_usb_error("some_label", row.code); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "some_label: ctx:" + null + " dev:" + null +
                              " hdl:" + null + " (" + std::to_string(row.code) +
                              ") " + row.text + "\n");
  }
}

TEST_F(LinkTest, PrintUsbErrorShowsTheOpenHandles) {
  Output output;
  ASSERT_EQ(init(0, &output), 0);
  output = capture([] { print_usb_error("orvane_readdata", -7); });
  EXPECT_EQ(output.out, "");
  // The addresses change from run to run, so only their form is checked. regex_match must cover
  // the whole text, so an extra line before or after would fail too.
  EXPECT_TRUE(std::regex_match(
      output.err,
      std::regex("orvane_readdata: ctx:0x[0-9a-f]+ dev:0x[0-9a-f]+ "
                 "hdl:0x[0-9a-f]+ \\(-7\\) LIBUSB_ERROR_TIMEOUT - Operation "
                 "timed out\n")))
      << output.err;
}

// A request reports its failure through the transport's line; a short one
// counts as failed too, though libusb calls it a success (the Linux rule).
struct RequestFailure {
  // The code and text are those expected in the printed line, not the return value, which is -1 in
  // each case. For a short request they are 0 and OK. The wait is measured on the virtual clock
  // from the end of the opening.
  const char *name;
  emu::Fault fault;
  int code;
  const char *text;
  uint64_t waited_ms;
};

class ExchangeTest : public LinkTest {
protected:
  // An open link, the clock at 0; config's faults strike from the first
  // transfer after the opening, whose read of the IN endpoint they spare.
  void open(emu::Config config = emu::Config()) {
    // The faults are held back while the link opens, since the read made by init would otherwise
    // use up a fault meant for transfer 1.
    std::vector<emu::Fault> faults = std::move(config.faults);
    config.faults.clear();
    fresh_board(std::move(config));
    Output output;
    ASSERT_EQ(init(0, &output), 0);
    // The board goes on counting from the opening. With one transfer made there, a fault given for
    // transfer 1 is moved to transfer 2, the first one the test itself makes.
    const uint64_t opened = emu::fake_board().counters().transfers;
    for (emu::Fault &fault : faults) {
      // A fault with transfer 0 is not tied to a position in the count, so there is nothing to
      // shift.
      if (fault.transfer != 0)
        fault.transfer += opened;
      emu::fake_board().config().faults.push_back(fault);
    }
    emu::fake_usb().calls.clear();
    // The read during the opening ran the clock forward to its time-out; tests count their waiting
    // time from 0.
    emu::reset_virtual_ms();
  }

  void expect_request_failures(const std::vector<RequestFailure> &rows) {
    for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      emu::Config config;
      config.faults = {row.fault};
      open(config);
      // Has to follow open, because the line shows the handles of the link that was just opened.
      const std::string line =
          usb_error_line("orvane_writedata", row.code, row.text);
      Report report = {CMD_GET_VERSION};
      int result = -2;
      Output output = capture([&] { result = orvane_writedata(report); });
      EXPECT_EQ(result, -1);
      EXPECT_EQ(output.out, "");
      EXPECT_EQ(output.err, line);
      // A request that fails or is cut short must not reach the board as a report.
      EXPECT_TRUE(linktest::received().empty());
      EXPECT_EQ(emu::virtual_ms(), row.waited_ms);
    }
  }
};

TEST_F(ExchangeTest, WholeRequestGoesOutUnchanged) {
  open();
  // Each byte gets a value of its own, from 0xB0 up to 0xD1 in a report of 34 bytes, so a byte
  // that is lost, moved or changed shows up in the comparison.
  linktest::Bytes sent{};
  for (int i = 0; i < REPORT_SIZE; ++i)
    sent[i] = static_cast<uint8_t>(0xB0 + i); // 0xB0: an opcode without reply
  int result = -2;
  Output output = capture([&] { result = orvane_writedata(sent.data()); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(linktest::received(), std::vector<linktest::Bytes>{sent});
  // The list of calls was cleared by open, so the read during the opening is not counted here.
  EXPECT_EQ(linktest::transfer_calls(), 1);
  EXPECT_EQ(emu::virtual_ms(), 0u);
}

TEST_F(ExchangeTest, FailedRequestIsReported) {
  // Position 1 is the request itself, the first transfer after the opening. Only the time-out row
  // moves the clock; the other failures come back at once.
  expect_request_failures({
      {"pipe", linktest::fault_at(1, FaultKind::Error, emu::kErrorPipe), -9,
       "LIBUSB_ERROR_PIPE - Pipe error", 0},
      {"gone", linktest::fault_at(1, FaultKind::Gone), -4,
       "LIBUSB_ERROR_NO_DEVICE - No such device (it may have been "
       "disconnected)",
       0},
      // The request's own time-out is 1000 ms.
      {"timeout", linktest::fault_at(1, FaultKind::Timeout), -7,
       "LIBUSB_ERROR_TIMEOUT - Operation timed out", 1000},
  });
}

TEST_F(ExchangeTest, ShortRequestIsReported) {
  // The lengths cover a partial report, one that lacks just its last byte, and one of which
  // nothing was sent.
  expect_request_failures({
      {"short 16", linktest::fault_at(1, FaultKind::Short, 0, 16), 0, "OK", 0},
      {"short 33", linktest::fault_at(1, FaultKind::Short, 0, 33), 0, "OK", 0},
      {"short 0", linktest::fault_at(1, FaultKind::Short, 0, 0), 0, "OK", 0},
  });
}

TEST_F(ExchangeTest, ShortReplyIsReported) {
  emu::Config config;
  // Values that differ from the board's defaults, so that bytes 2 and 3 of the first reply can be
  // recognised as this board's answer.
  config.sd_states = {0x5A};
  config.firmware = 0x37;
  // The second version reply arrives with only 3 of its 34 bytes: what the
  // caller would read past them is the request's own bytes, not a reply.
  config.faults = {
      linktest::fault_on(CMD_GET_VERSION, 2, true, FaultKind::Short)};
  config.faults.back().length = 3;
  open(config);
  Report report = {CMD_GET_VERSION};
  int wrote = -2, read = -2;
  Output output = capture([&] {
    wrote = orvane_writedata(report);
    // Overwrites the request that is still in the buffer, so the values checked below can only
    // have come from the reply.
    std::memset(report, 0xEE, sizeof report);
    read = orvane_readdata(report, 2000);
  });
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(output.out + output.err, "");
  EXPECT_EQ(report[2], 0x5A);
  EXPECT_EQ(report[3], 0x37);

  // This is the second version request, the one whose reply the fault cuts to 3 bytes. The
  // transfer itself succeeds, so the error line shows code 0 and OK while the read returns -1.
  Report again = {CMD_GET_VERSION};
  output = capture([&] {
    wrote = orvane_writedata(again);
    read = orvane_readdata(again, 2000);
  });
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(read, -1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, usb_error_line("orvane_readdata", 0, "OK"));
  // A short reply ends the read at once; the 2000 ms are not waited out.
  EXPECT_EQ(emu::virtual_ms(), 0u);
}

TEST_F(ExchangeTest, FailedReplyIsReportedAndLinkStaysReady) {
  // Each reply fault strikes only the first version reply, so the exchange at the end of the loop
  // runs without one. The expected wait is 1234 ms where no reply comes, and 0 where the transfer
  // fails at once.
  const struct {
    const char *name;
    std::vector<emu::Fault> faults;
    bool request_first;
    int code;
    const char *text;
    uint64_t waited_ms;
  } rows[] = {
      // Nothing was asked, so nothing comes: the caller's time-out runs out.
      {"no reply",
       {},
       false,
       -7,
       "LIBUSB_ERROR_TIMEOUT - Operation timed out",
       1234},
      {"lost reply",
       {linktest::fault_on(CMD_GET_VERSION, 1, true, FaultKind::Timeout)},
       true,
       -7,
       "LIBUSB_ERROR_TIMEOUT - Operation timed out",
       1234},
      {"io error",
       {linktest::fault_on(CMD_GET_VERSION, 1, true, FaultKind::Error,
                           emu::kErrorIo)},
       true,
       -1,
       "LIBUSB_ERROR_IO - Input/output error",
       0},
      {"overflow",
       {linktest::fault_on(CMD_GET_VERSION, 1, true, FaultKind::Error,
                           emu::kErrorOverflow)},
       true,
       -8,
       "LIBUSB_ERROR_OVERFLOW",
       0},
      {"other",
       {linktest::fault_on(CMD_GET_VERSION, 1, true, FaultKind::Error,
                           emu::kErrorOther)},
       true,
       -99,
       "LIBUSB_ERROR_OTHER",
       0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    emu::Config config;
    config.faults = row.faults;
    open(config);
    Report report = {CMD_GET_VERSION};
    if (row.request_first) {
      Output sent = capture([&] { EXPECT_EQ(orvane_writedata(report), 0); });
      EXPECT_EQ(sent.err, "");
    }
    const std::string line =
        usb_error_line("orvane_readdata", row.code, row.text);
    int result = -2;
    // A time-out of 1234 ms is used nowhere else, so finding it on the clock shows that the
    // caller's value was passed on.
    Output output = capture([&] { result = orvane_readdata(report, 1234); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, line);
    EXPECT_EQ(emu::virtual_ms(), row.waited_ms);

    // The link is still usable.
    Report next = {CMD_GET_VERSION};
    output = capture([&] {
      EXPECT_EQ(orvane_writedata(next), 0);
      EXPECT_EQ(orvane_readdata(next, 2000), 0);
    });
    EXPECT_EQ(output.err, "");
    // This byte was zero in the request, so 0x25 shows that a new reply really arrived.
    EXPECT_EQ(next[3], 0x25);
  }
}

} // namespace

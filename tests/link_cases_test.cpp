// One table of link cases run against both attachments of the board: the
// same script of transfers (link_script.h) through the in-process
// stand-in, and through the system's libusb under orvane-emu (link_probe).
// Each case must come out the same in both, step for step and in the
// board's own log, and as the case says: this table is where a difference
// between the two shows first.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "link_script.h"
#include "run_process.h"
#include "test_bytes.h"

namespace {

struct LinkCase {
  const char *name;
  const char *options; // board options
  const char *script;
  const char *outcome;
};

const LinkCase kCases[] = {
    {"round trips, plain and posted", "", "out 1; in; post; out 2; posted",
     "out 1: 0 34\nin: 0 34 f0 01\npost: 0\nout 2: 0 34\n"
     "posted: completed 34 f0 02\n"},
    {"request stalls", "--fault 1:error=-9", "out 1; in; out 2; in",
     "out 1: -9 0\nin: -7 0\nout 2: 0 34\nin: 0 34 f0 02\n"},
    {"request times out", "--fault 1:timeout", "out 1; in; out 2; in",
     "out 1: -7 0\nin: -7 0\nout 2: 0 34\nin: 0 34 f0 02\n"},
    {"reply fails", "--fault 2:error=-1", "out 1; in; out 2; in",
     "out 1: 0 34\nin: -1 0\nout 2: 0 34\nin: 0 34 f0 02\n"},
    {"reply lost", "--fault 0xf0#1/reply:timeout", "out 1; in; out 2; in",
     "out 1: 0 34\nin: -7 0\nout 2: 0 34\nin: 0 34 f0 02\n"},
    // The board keeps its reply in its IN endpoint: the next reply
    // transfer takes it, whatever request came in between.
    {"late reply", "--fault 0xf0#1/reply:late", "out 1; in; out 2; in; in",
     "out 1: 0 34\nin: -7 0\nout 2: 0 34\nin: 0 34 f0 01\nin: 0 34 f0 02\n"},
    {"late reply to a reply transfer posted ahead", "--fault 0xf0#1/reply:late",
     "post; out 1; cancel; posted; post; out 2; "
     "posted; in",
     "post: 0\nout 1: 0 34\ncancel: 0\nposted: cancelled 0\npost: 0\n"
     "out 2: 0 34\nposted: completed 34 f0 01\nin: 0 34 f0 02\n"},
    // A short read, as a program makes when it opens the board, takes off
    // what the board kept, and one that finds nothing ends at its time-out.
    {"short reads after a late reply", "--fault 0xf0#1/reply:late",
     "out 1; in; in 10; in 10; out 2; in",
     "out 1: 0 34\nin: -7 0\nin 10: 0 34 f0 01\nin 10: -7 0\nout 2: 0 34\n"
     "in: 0 34 f0 02\n"},
    // Nor does a reply that is not ready when its transfer gives up go
    // anywhere but to the next one.
    {"reply not ready before its transfer's time-out",
     "--frames --reply-delay 1500", "out 1; in; in 3000",
     "out 1: 0 34\nin: -7 0\nin 3000: 0 34 f0 01\n"},
    // A request served meanwhile does not put off the reply kept.
    {"reply kept past its transfer, then another request",
     "--frames --reply-delay 1500", "out 1; in 1000; out 2; in 1000; in 3000",
     "out 1: 0 34\nin 1000: -7 0\nout 2: 0 34\nin 1000: 0 34 f0 01\n"
     "in 3000: 0 34 f0 02\n"},
    {"time-out with nothing to take", "", "in; out 1; in",
     "in: -7 0\nout 1: 0 34\nin: 0 34 f0 01\n"},
    {"cancel of a reply transfer that waits", "",
     "post; cancel; posted; out 1; in",
     "post: 0\ncancel: 0\nposted: cancelled 0\nout 1: 0 34\n"
     "in: 0 34 f0 01\n"},
    {"cancel after the reply came", "", "post; out 1; cancel; posted",
     "post: 0\nout 1: 0 34\ncancel: -5\nposted: completed 34 f0 01\n"},
    // Giving the interface up ends the transfers on it, as the kernel
    // kills them: one left outstanding takes no later reply.
    {"reply transfer outstanding when the interface is given up", "",
     "post; release; claim; out 1; in",
     "post: 0\nrelease: 0\nclaim: 0\nout 1: 0 34\nin: 0 34 f0 01\n"},
    {"board gone at the request", "--fault 1:gone", "out 1; in",
     "out 1: -4 0\nin: -4 0\n"},
    {"board pulled out with a reply transfer outstanding", "--unplug-after 2",
     "out 1; in; post; out 2; posted",
     "out 1: 0 34\nin: 0 34 f0 01\npost: 0\nout 2: -4 0\n"
     "posted: no-device 0\n"},
};

std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    all.push_back(word);
  return all;
}

class LinkCases : public testing::Test {
protected:
  std::string log_path() const { return dir_.path() + "/board.log"; }

  std::string in_process(const LinkCase &c) {
    std::vector<emu::Config> configs;
    std::string error;
    const std::string options = std::string(c.options) + " --log " + log_path();
    EXPECT_TRUE(emu::parse_board_text(options.c_str(), &configs, &error))
        << error;
    emu::fake_reset(std::move(configs));
    emu::reset_virtual_ms();
    libusb_context *ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *handle =
        libusb_open_device_with_vid_pid(ctx, ORVANE_VID, ORVANE_PID);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr)
      return "";
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    const std::string outcome = link_script::run(ctx, handle, c.script);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(ctx);
    EXPECT_EQ(emu::fake_usb().transfers, 0);
    // The log is the board's to close.
    emu::fake_reset(emu::Config());
    return outcome;
  }

  std::string under_emulator(const LinkCase &c) {
    std::vector<std::string> args = words(c.options);
    for (const char *arg : {"--log", ""})
      args.push_back(*arg != 0 ? arg : log_path());
    for (const char *arg : {"--", LINK_PROBE_PATH, "script"})
      args.push_back(arg);
    args.push_back(c.script);
    ProcessOptions options;
    options.env["ASAN_OPTIONS"] = testbytes::asan_options();
    const ProcessResult result = run_process(ORVANE_EMU_PATH, args, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  TempDir dir_;
};

TEST_F(LinkCases, EachComesOutAlikeInBothAttachments) {
  for (const LinkCase &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string inproc = in_process(c);
    const std::string inproc_log = dir_.read("board.log");
    EXPECT_EQ(inproc, c.outcome);
    const std::string emulated = under_emulator(c);
    EXPECT_EQ(emulated, inproc) << "the attachments differ";
    EXPECT_EQ(dir_.read("board.log"), inproc_log) << "the board saw otherwise";
  }
}

} // namespace

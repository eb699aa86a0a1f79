// Helpers for in-process tests of the device library against the emulated
// board: output capture, the link's handles as print_usb_error shows them,
// and the reports the board received.
#ifndef ORVANE_TESTS_LINK_SUPPORT_H
#define ORVANE_TESTS_LINK_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "orvane.h"

namespace linktest {

struct Output {
  std::string out;
  std::string err;
};

// Runs `call` with both standard streams captured.
template <typename Call> Output capture(Call &&call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  call();
  Output output;
  output.out = testing::internal::GetCapturedStdout();
  output.err = testing::internal::GetCapturedStderr();
  return output;
}

inline std::string pointer_text(const void *pointer) {
  char text[64];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

// The link's three handles, each in the notation print_usb_error uses.
struct Handles {
  std::string ctx, dev, hdl;
  static bool set(const std::string &text) {
    return text != pointer_text(nullptr);
  }
};

inline Handles link_handles() {
  testing::internal::CaptureStderr();
  print_usb_error("probe", 0);
  std::string line = testing::internal::GetCapturedStderr();
  static const std::regex shape("probe: ctx:(\\S+) dev:(\\S+) hdl:(\\S+) "
                                "\\(0\\) OK\n");
  std::smatch match;
  if (!std::regex_match(line, match, shape)) {
    ADD_FAILURE() << "unexpected print_usb_error line: " << line;
    return Handles();
  }
  return Handles{match[1], match[2], match[3]};
}

// The line print_usb_error prints in the link's present state.
inline std::string usb_error_line(const std::string &label, int code,
                                  const std::string &text) {
  Handles handles = link_handles();
  return label + ": ctx:" + handles.ctx + " dev:" + handles.dev +
         " hdl:" + handles.hdl + " (" + std::to_string(code) + ") " + text +
         "\n";
}

using Bytes = std::array<uint8_t, REPORT_SIZE>;

// A report with the given leading bytes, zero after them.
inline Bytes report_of(std::initializer_list<uint8_t> head) {
  Bytes bytes{};
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

inline std::vector<Bytes> received() {
  const auto &reports = emu::fake_board().received();
  return std::vector<Bytes>(reports.begin(), reports.end());
}

inline int transfer_calls() {
  const auto &calls = emu::fake_usb().calls;
  return static_cast<int>(
      std::count(calls.begin(), calls.end(), "libusb_interrupt_transfer"));
}

inline emu::Fault fault_at(uint64_t transfer, emu::FaultKind kind,
                           int code = emu::kErrorIo, int length = 16) {
  emu::Fault fault;
  fault.transfer = transfer;
  fault.kind = kind;
  fault.code = code;
  fault.length = length;
  return fault;
}

// A fault on the n-th request with `opcode`, or on the read of its reply.
inline emu::Fault fault_on(int opcode, uint64_t nth, bool on_reply,
                           emu::FaultKind kind, int code = emu::kErrorIo) {
  emu::Fault fault;
  fault.opcode = opcode;
  fault.nth = nth;
  fault.on_reply = on_reply;
  fault.kind = kind;
  fault.code = code;
  return fault;
}

} // namespace linktest

#endif

// orvane.dll as a program loads it at run time, the way the Python module
// does: by name, the header's functions found by name, libusb inside it and
// working, nothing of libusb's or the library's insides exported.
#include <windows.h>

#include <gtest/gtest.h>

#include "orvane.h"

namespace {

// GetProcAddress gives every function one type; the cast goes through the
// generic function pointer, which any function pointer converts to.
template <class Function> Function *find(HMODULE dll, const char *name) {
  FARPROC found = GetProcAddress(dll, name);
  return reinterpret_cast<Function *>(reinterpret_cast<void (*)()>(found));
}

TEST(WindowsDll, LoadsByNameAndAnswers) {
  HMODULE dll = LoadLibraryA(ORVANE_DLL);
  ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();

  auto *check_image = find<int(uint32_t, uint32_t)>(dll, "orvane_check_image");
  ASSERT_NE(check_image, nullptr);
  EXPECT_EQ(check_image(MIN_CORE_SIZE, 0), IMAGE_OK);
  EXPECT_EQ(check_image(MIN_CORE_SIZE - 1, 0), IMAGE_CORE_TOO_SMALL);

  auto *parse =
      find<int(const char *, OrvaneBoardMatch *)>(dll, "orvane_parse_device");
  ASSERT_NE(parse, nullptr);
  OrvaneBoardMatch match;
  EXPECT_EQ(parse("3:7", &match), 0);
  EXPECT_EQ(match.bus, 3);
  EXPECT_EQ(match.address, 7);

  // libusb, linked in, starts and finds no board on wine's empty bus.
  auto *list = find<int(OrvaneBoard *, int)>(dll, "orvane_usb_list");
  auto *close = find<int()>(dll, "orvane_usb_close");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(list(nullptr, 0), 0);
  EXPECT_EQ(close(), 0);

  EXPECT_NE(GetProcAddress(dll, "lib_verbosity"), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "libusb_init"), nullptr);
  FreeLibrary(dll);
}

} // namespace

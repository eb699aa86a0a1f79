// orvane.h compiles as C and its calls link from C.
#include <gtest/gtest.h>

extern "C" int c_api_layout_prefix(void);
extern "C" int c_api_check_closed_link(void);
extern "C" int c_api_handle_firmware(void);

TEST(CApi, HeaderAndCallsWorkFromC) {
  EXPECT_EQ(c_api_layout_prefix(), 3 + 64 + 96);
  EXPECT_EQ(c_api_check_closed_link(), -1);
  EXPECT_EQ(c_api_handle_firmware(), 0x25);
}

/* The library's header and calls as a C program sees them. */
#include <string.h>

#include "orvane.h"

int c_api_layout_prefix(void) {
  static uint8_t image[3 + 64 + CORE_INFO_SIZE];
  uint8_t bitstream[64];
  CoreInfo info;
  memset(bitstream, 0x01, sizeof bitstream);
  memset(&info, 0, sizeof info);
  info.core_length = sizeof bitstream;
  strcpy(info.name, "c");
  if (build_core_image(image, bitstream, &info) != 3 + 64 + CORE_INFO_SIZE)
    return -1;
  if (image[3] != 0x80 || get_be32(image + 3 + 64 + 4) != 1)
    return -1;
  return (int)(image[0] << 16 | image[1] << 8 | image[2]);
}

int c_api_check_closed_link(void) {
  ProgressCallback callback = progress_store;
  progress_set_callback(100, callback);
  return orvane_usb_check();
}

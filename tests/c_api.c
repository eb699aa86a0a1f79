/* The library's header and calls as a C program sees them. */
#include <string.h>

#include "orvane.h"

/* Returns the image's three-byte prefix read as a big-endian number. It counts itself too: with a
   96-byte info block, 3 + 64 + 96 = 163, stored as 00 00 a3. */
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
  /* Each bitstream byte comes out bit-reversed, 0x01 as 0x80. The 1 in the info block is not set
     here, so build_core_image has to supply it. */
  if (image[3] != 0x80 || get_be32(image + 3 + 64 + 4) != 1)
    return -1;
  return (int)(image[0] << 16 | image[1] << 8 | image[2]);
}

int c_api_check_closed_link(void) {
  ProgressCallback callback = progress_store;
  progress_set_callback(100, callback);
  return orvane_usb_check();
}

/* Its address also serves as the user pointer that both callbacks must get back unchanged. */
static int c_api_lines;

static void c_api_output(void *user, int stream, const char *text) {
  (void)stream;
  (void)text;
  ++*(int *)user;
}

static int c_api_progress(void *user, uint32_t fraction, uint32_t position) {
  (void)fraction;
  (void)position;
  return user == &c_api_lines ? 0 : -1;
}

/* The one attached board through a handle: its firmware version, or -1. */
int c_api_handle_firmware(void) {
  OrvaneHandle *handle = NULL;
  int32_t version = -1;
  char message[256];
  int result =
      orvane_handle_open_output(NULL, 1, c_api_output, &c_api_lines, &handle);
  if (result != 0) {
    orvane_open_message(result, NULL, message, (int)sizeof message);
    return -1;
  }
  orvane_handle_set_progress(handle, 100, c_api_progress, &c_api_lines);
  /* A version read without one output callback counts as failure, since the callback would then be
     untested. */
  if (orvane_handle_getversion(handle, &version, NULL) != 0 || c_api_lines == 0)
    version = -1;
  orvane_handle_close(handle);
  return (int)version;
}

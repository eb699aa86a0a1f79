/* A program of a board owner's own, built against the installed library:
 * prints the attached board's firmware version. */
#include <stdio.h>

#include <orvane.h>

int main(void) {
  int32_t version = 0;
  int32_t card = 0;
  if (orvane_usb_init(0) != 0)
    return 1;
  int status = orvane_getversion(&version, &card);
  orvane_usb_close();
  if (status != 0)
    return 1;
  printf("firmware %d\n", (int)version);
  return 0;
}

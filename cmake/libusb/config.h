/* libusb's build settings for a MinGW host: what its configure script
 * defines there, for building its sources without running it. */
#ifndef ORVANE_LIBUSB_CONFIG_H
#define ORVANE_LIBUSB_CONFIG_H

#define _GNU_SOURCE 1
#define DEFAULT_VISIBILITY __attribute__((visibility("default")))
#define PRINTF_FORMAT(a, b) __attribute__((__format__(__printf__, a, b)))
#define ENABLE_LOGGING 1
#define PLATFORM_WINDOWS 1
/* MinGW's <time.h> declares struct timespec. */
#define HAVE_STRUCT_TIMESPEC 1
#define _WIN32_WINNT 0x0600 /* Vista, the oldest version libusb supports */

#endif

/* Device library for the Orvane FPGA board: USB link, command set, flash
 * programming and the core image format. Usable from C and C++.
 *
 * Every operation returns 0 on success and -1 on failure unless said
 * otherwise. One thread at a time; replies are matched to requests by order.
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The shared library is built with hidden visibility: what this header
 * declares is its interface, and nothing else is exported. */
#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility push(default)
#endif

#define REPORT_SIZE 34
#define BLOCK_SIZE 32
#define SECTOR_SIZE 0x10000u
#define SLOT_SIZE 0x100000u
#define FLASH_SIZE 0x1000000u
#define MAX_RUN 512
#define INPUT_LIMIT 0x100000
#define CORE_INFO_SIZE 96
/* The record reader refuses a core shorter than this. */
#define MIN_CORE_SIZE 42
/* A core name holds at most CORE_NAME_SIZE - 1 characters. */
#define CORE_NAME_SIZE 64

/* Opcodes carried in byte 0 of a request report. */
#define CMD_READ_BLOCK 0x01
#define CMD_WRITE_BLOCK 0x02
#define CMD_ERASE_SECTOR 0x03
#define CMD_GET_STATUS 0x04
#define CMD_START_CORE 0x06
#define CMD_FPGA_RESET 0x07
#define CMD_SET_JTAG_SLOT 0x08
#define CMD_MEM_READ 0x90
#define CMD_MEM_WRITE_ADDR 0x92
#define CMD_MEM_WRITE_DATA 0x93
#define CMD_MEM_WRITE_END 0x9F
#define CMD_SET_READ_ADDR 0xB0
#define CMD_SET_WRITE_ADDR 0xB1
#define CMD_GET_VERSION 0xF0
#define CMD_START_BOOTLOADER 0xF1

/* One 34-byte exchange unit: opcode, argument, 32 bytes of payload. */
typedef uint8_t Report[REPORT_SIZE];

typedef struct CoreInfo {
  uint8_t magic[4];
  uint32_t version;
  uint32_t core_length;
  uint32_t core_offset;
  uint32_t rom_length;
  uint32_t rom_offset;
  char name[64];
  uint32_t record_length;
  uint32_t record_offset;
} CoreInfo;

typedef int (*ProgressCallback)(uint32_t fraction, uint32_t position);

/* Verbosity of the whole library: 0 quiet, 1 verbose, 2 debug. */
extern int lib_verbosity;

/* USB link */
int orvane_usb_init(int verbosity);
int orvane_usb_close(void);
int orvane_usb_find(void);
int orvane_usb_claim(void);
int orvane_writedata(const uint8_t *report);
int orvane_readdata(uint8_t *report, unsigned int timeout_ms);
void print_usb_error(const char *label, int code);
/* Bus number and device address of the open board; -1 when the link is
 * closed. Either pointer may be null. */
int orvane_usb_location(int *bus, int *address);

/* Several boards (not in the web build, where the browser grants the page
 * one board). The functions below open the library's context on first use,
 * as orvane_usb_init does; orvane_usb_close ends it. */

/* Room for a port path: the bus, then up to seven ports ("1-4.2"). */
#define PORT_PATH_SIZE 32
/* Room for a serial number, zero-terminated. */
#define SERIAL_SIZE 128

/* An attached board as the bus shows it. */
typedef struct OrvaneBoard {
  int bus;
  int address; /* the device number on its bus */
  /* "BUS-PORT[.PORT]...", the same as long as the board stays in the same
   * port; empty when the platform cannot tell. */
  char port_path[PORT_PATH_SIZE];
  /* Empty when the board has none or it cannot be read. */
  char serial[SERIAL_SIZE];
} OrvaneBoard;

/* Which boards a caller means: the one at bus and address when bus > 0,
 * else the one in port_path when that is not empty, else any board. */
typedef struct OrvaneBoardMatch {
  int bus;
  int address;
  char port_path[PORT_PATH_SIZE];
} OrvaneBoardMatch;

/* Fills up to max entries of boards with the attached boards, in the
 * order of libusb's device list. Returns how many are attached (possibly
 * more than max), or -1 when the bus cannot be listed. */
int orvane_usb_list(OrvaneBoard *boards, int max);
/* 1 when board is one of those match means, else 0. */
int orvane_board_matches(const OrvaneBoard *board,
                         const OrvaneBoardMatch *match);

/* Result of orvane_usb_open when another program has claimed the board. */
#define OPEN_BUSY (-2)

/* Opens and claims the board at bus and address like orvane_usb_init
 * opens the first one, with the same messages. Returns 0, -1, or OPEN_BUSY
 * (after "could not claim interface.") when another program holds it. */
int orvane_usb_open(int verbosity, int bus, int address);

/* Results of orvane_usb_wait besides 0 and -1. */
#define WAIT_EXPIRED 1 /* timeout_ms went by */
#define WAIT_STOPPED 2 /* *stop became non-zero */

/* Waits until a board that match means is attached: with libusb's
 * hot-plug notification where the platform has it, otherwise looking once
 * a second. A negative timeout_ms waits without end; stop, when not null,
 * is looked at at least once a second (a signal handler may set it).
 * Returns 0 with the first matching board in *board (when not null). */
int orvane_usb_wait(const OrvaneBoardMatch *match, int timeout_ms,
                    const volatile sig_atomic_t *stop, OrvaneBoard *board);

/* 1 when a transfer since the link was opened failed because the board
 * was no longer attached, else 0. */
int orvane_usb_lost(void);

/* Single commands */
int cmd_set_read_addr(uint32_t address);
int cmd_set_write_addr(uint32_t address);
int cmd_read_block(uint8_t *block);
int cmd_fpga_reset(void);
int cmd_set_jtagslot(int32_t slot);
int cmd_start_bootloader(void);
int orvane_setjtagslot(int32_t slot);
int orvane_getstatus(int32_t *first, int32_t *second, int32_t *third,
                     int32_t *fourth, int32_t *fifth);
int orvane_startcore(int32_t slot);
int orvane_getversion(int32_t *version, int32_t *card);
int orvane_usb_check(void);

/* Device memory */
int readMemory(uint8_t *destination, uint32_t size, uint32_t address);
int writeMemory(const uint8_t *source, uint32_t size, uint32_t address);

/* Progress meter */
void progress_set_callback(uint32_t scale, ProgressCallback callback);
void progress_update(uint32_t position, uint32_t total);
int progress_store(uint32_t fraction, uint32_t position);
uint32_t progress_get_fraction(void);
uint32_t progress_get_position(void);

/* Flash */
int orvane_writeflash(const uint8_t *data, uint32_t size, uint32_t address);
int orvane_writeflash_slot(const uint8_t *data, uint32_t slot);
int orvane_writeflash_all(const uint8_t *data);
int orvane_readflash(uint8_t *buffer, uint32_t count, uint32_t address);
int orvane_readflash_slot(uint8_t *buffer, uint32_t slot);
int orvane_readflash_all(uint8_t *buffer);
/* Reads count bytes of flash from address and compares them with expected,
 * reporting progress like the reader. Returns 0 when equal, 1 when not
 * (first_difference gets the first differing flash address, differing the
 * number of differing bytes; either may be null), -1 when a read failed. */
int orvane_verifyflash(const uint8_t *expected, uint32_t count,
                       uint32_t address, uint32_t *first_difference,
                       uint32_t *differing);

/* Core image format */
uint32_t get_be32(const uint8_t *bytes);
void put_be32(uint8_t *bytes, uint32_t value);
uint32_t build_core_image(uint8_t *image, const uint8_t *bitstream,
                          CoreInfo *info);
int orvane_readcoreinfo(uint32_t slot, CoreInfo *info);

/* Slot images as the programs build them. */

/* Results of orvane_check_image. */
#define IMAGE_OK 0
#define IMAGE_CORE_TOO_SMALL 1 /* the record reader would refuse the core */
#define IMAGE_TOO_LARGE 2      /* prefix, core, record and ROM exceed a slot */

/* Whether a core and a ROM of these lengths make an image that fits a slot
 * and reads back as a valid record. */
int orvane_check_image(uint32_t core_length, uint32_t rom_length);
/* Bytes the image takes on the flash: prefix, core, record and ROM rounded
 * up to whole sectors. */
uint32_t orvane_image_length(uint32_t core_length, uint32_t rom_length);
/* The core's name from its file's path: the file name after the last '/'
 * or '\\', up to its first '.', with blanks for '_', at most
 * CORE_NAME_SIZE - 1 characters, zero-terminated (name holds
 * CORE_NAME_SIZE bytes). */
void orvane_core_name(const char *path, char *name);
/* Lays out a whole slot image: prefix, bit-reversed core, record named
 * `name` (at most CORE_NAME_SIZE - 1 characters are taken, the rest of the
 * field is zero), ROM, and erased bytes up to the end of the last sector.
 * image needs room for SLOT_SIZE bytes. Returns the image length on the
 * flash, or 0 (nothing written) when orvane_check_image refuses the
 * lengths. */
uint32_t orvane_build_slot_image(uint8_t *image, const uint8_t *core,
                                 uint32_t core_length, const uint8_t *rom,
                                 uint32_t rom_length, const char *name);
/* Reverses the bit order of each of count bytes from in into out (the two
 * may be the same); turns an image's core back into its bitstream. */
void orvane_reverse_bits(uint8_t *out, const uint8_t *in, uint32_t count);

/* Results of orvane_readslotinfo. */
#define SLOT_VALID 0
#define SLOT_EMPTY 1   /* the slot's first block is erased */
#define SLOT_INVALID 2 /* no valid record */

/* Reads a slot's record like orvane_readcoreinfo, telling an erased slot
 * and an invalid record apart from a failed transfer (-1). Prints only the
 * transport's error lines. */
int orvane_readslotinfo(uint32_t slot, CoreInfo *info);

/* Whether the core and the ROM of a record that orvane_readslotinfo found
 * valid lie inside its slot: 1 when they do, else 0. The record is the
 * board's, and its fields may point anywhere; an image read by them must
 * not reach into the next slot. */
int orvane_record_in_slot(const CoreInfo *info);

/* Room for orvane_file_stem's result: a record name's CORE_NAME_SIZE bytes
 * and a terminating zero. */
#define FILE_STEM_SIZE (CORE_NAME_SIZE + 1)

/* The stem of the file names for a slot's bitstream and ROM (".rbf" and
 * ".bin" after it): the record's name (its CORE_NAME_SIZE bytes up to the
 * first zero) with every byte other than an ASCII letter, digit, '-' or '_'
 * turned into '_', or "slotN" for an empty name. An untrusted name so
 * makes the name of a file in the chosen folder and nothing else. stem
 * holds FILE_STEM_SIZE bytes. */
void orvane_file_stem(const char *name, uint32_t slot, char *stem);

/* Host: suspends the caller for the given number of milliseconds. */
void sleep_ms(unsigned int milliseconds);

#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

/* Device library for the Orvane FPGA board: USB link, command set, flash
 * programming and the core image format. Usable from C and C++.
 *
 * Every operation returns 0 on success and -1 on failure unless said
 * otherwise. The functions that act on the default board, from one thread
 * at a time; several boards, each from a thread of its own, through
 * handles (at the end). Replies are matched to requests by order.
 *
 * Names: every name declared here is kept word for word, because programs
 * and callers are built against it; the older ones keep the style they were
 * first published in (readMemory, writeMemory, the cmd_* commands,
 * sleep_ms, lib_verbosity, print_usb_error, get_be32, build_core_image,
 * the progress_* meter, the CMD_* opcodes, the sizes such as BLOCK_SIZE,
 * Report and CoreInfo). New names take the prefix: orvane_ for functions
 * and variables, ORVANE_ for macros, Orvane for types.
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
#define SLOT_COUNT (FLASH_SIZE / SLOT_SIZE)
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

/* Verbosity of the default board: 0 quiet, 1 verbose, 2 debug (a handle has
 * its own, given when it is opened).
 *
 * What the library prints, on standard output as this asks and on standard
 * error when something fails, keeps its texts word for word on purpose,
 * odd spelling and capitals included ("Usb ERROR", "readMemory timeout
 * 1!"): update's output, which must not change, is partly made of them,
 * and callers may match them. */
extern int lib_verbosity;

/* USB link */
int orvane_usb_init(int verbosity);
int orvane_usb_close(void);
int orvane_usb_find(void);
int orvane_usb_claim(void);
int orvane_writedata(const uint8_t *report);
int orvane_readdata(uint8_t *report, unsigned int timeout_ms);
void print_usb_error(const char *label, int code);
/* A libusb result code as print_usb_error names it, e.g.
 * "LIBUSB_ERROR_ACCESS - Access denied (insufficient permissions)". */
const char *orvane_usb_error_text(int code);
/* Bus number and device address of the open board; -1 when the link is
 * closed. Either pointer may be null. */
int orvane_usb_location(int *bus, int *address);

/* How the link carries a request that the board answers. Plain: the
 * request goes out, and then the reply is asked for. Posted: the reply's
 * transfer is submitted before the request goes out, so that the host can
 * take the reply in the frame the board has it ready; it is awaited once
 * the request has gone. Either way one request is in flight, the same
 * reports go out in the same order, and the results and messages are the
 * same. A posted reply that does not come within its time-out is cancelled,
 * and the cancellation finished, before anything else is sent. The status
 * query (two requests, one reply) goes plain in both forms, and so do
 * orvane_writedata and orvane_readdata. */
#define ORVANE_LINK_PLAIN 0
#define ORVANE_LINK_POSTED 1
/* Sets the form of the requests that follow: 0, or -1 (and nothing
 * changes) for a value that is no form. Plain until set: the library does
 * not read the environment, so that a program that never sets it keeps its
 * transfers as they are. */
int orvane_set_link_form(int form);
int orvane_link_form(void);
/* "plain" or "posted" as its form, else -1. */
int orvane_parse_link_form(const char *text);
/* "plain" or "posted"; null for a value that is no form. */
const char *orvane_link_form_name(int form);
/* Microseconds on a clock that only goes forward, the one the link's
 * time-outs run on (virtual against the in-process board, as the pauses
 * are); its zero is arbitrary. */
uint64_t orvane_clock_us(void);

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
/* Like orvane_usb_list, in the order of bus and device number when all the
 * attached boards fit in max; call again with more room when the result
 * is above max. */
int orvane_usb_list_sorted(OrvaneBoard *boards, int max);

/* Reads which board a user means: "BUS:DEVICE" (the numbers lsusb shows,
 * bus 1-255, device 1-127) or a port path "BUS-PORT[.PORT]..." (at most
 * three digits a number). Null or empty text means any board. Returns 0
 * with *match filled, or -1 for any other text. */
int orvane_parse_device(const char *text, OrvaneBoardMatch *match);

/* Results of orvane_choose_board besides 0 and -1. */
#define CHOOSE_NONE 1     /* match means any board, and none is attached */
#define CHOOSE_NO_MATCH 2 /* match names a board that is not attached */
#define CHOOSE_SEVERAL 3  /* match means any board, and several are attached */

/* The board a command talks to: the one match names, or the one attached
 * when match means any board (match may be null). Never picks one of
 * several. Returns 0 with it in *board (when not null). */
int orvane_choose_board(const OrvaneBoardMatch *match, OrvaneBoard *board);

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
 * and orvane_request_stop are looked at at least once a second (a signal
 * handler may set either). Returns 0 with the first matching board in
 * *board (when not null). */
int orvane_usb_wait(const OrvaneBoardMatch *match, int timeout_ms,
                    const volatile sig_atomic_t *stop, OrvaneBoard *board);

/* 1 when a transfer since the link was opened failed because the board
 * was no longer attached, else 0. */
int orvane_usb_lost(void);

/* Recording of the session: every transfer of the link, in a pcapng file
 * that Wireshark and tshark read (one interface of link type 220, Linux
 * usbmon with the 64-byte header: each transfer a submission and a
 * completion event). */

/* Creates the file at path (an existing one is emptied) and from then on
 * writes each transfer into it as the transfer completes, flushed at once,
 * so that a session that ends abruptly leaves a readable file. application
 * names the program and its version ("orvane 0.1.0"); it, the command line
 * (argc words of argv) and the system go into the file's header. Returns
 * 0, or -1 with errno set when the file cannot be created or written (a
 * recording already under way: EBUSY). Should a later write fail, the
 * recording stops with one line on standard error. */
int orvane_record_start(const char *path, const char *application, int argc,
                        const char *const *argv);
/* Ends the recording and closes its file. Returns 0, or -1 when a write
 * into it failed (also one before this call) or none was under way. */
int orvane_record_stop(void);

/* The version of the libusb the library runs on, as "1.0.26.11724"; the
 * text is the library's. */
const char *orvane_libusb_version(void);

/* What orvane_usb_inspect found, step by step. The results are libusb's
 * codes (0, or a LIBUSB_ERROR value); INSPECT_NOT_TRIED for a step that an
 * earlier one ruled out. */
#define INSPECT_NOT_TRIED 1
typedef struct OrvaneInspection {
  /* Opening the device: -3 (access denied) without the rights to its node;
   * on Windows -12 (not supported) while no driver libusb can use is bound
   * to it, and -3 while another program has it open. */
  int open;
  /* A kernel driver bound to interface 0: 1, 0 none, or a code (-12 where
   * the platform has no such thing). */
  int kernel_driver;
  int detach;  /* detaching that driver for the query */
  int claim;   /* claiming interface 0: -6 (busy) while another program has */
  int attach;  /* binding the detached driver again */
  int version; /* the version query: 0 answered, -1 not */
  int firmware;
  int card; /* as orvane_getversion gives it: 0 when a card is inserted */
} OrvaneInspection;

/* Looks at the attached board at bus and address as far as a program gets
 * with it: opens it, looks for a kernel driver on interface 0 and detaches
 * it, claims the interface and asks for the firmware version (the one
 * request sent; it resets nothing and leaves the running core alone), then
 * leaves things as they were: the interface released, a detached driver
 * bound again, the board closed. Returns 0 with the findings in
 * *inspection, or -1 when no board is at bus and address or the link is
 * open. Prints only what the version query prints when it fails. */
int orvane_usb_inspect(int bus, int address, OrvaneInspection *inspection);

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

/* Device memory. On a stop request both end between two chunks with
 * OP_STOPPED; a write then closes its sequence on the board. */
int readMemory(uint8_t *destination, uint32_t size, uint32_t address);
int writeMemory(const uint8_t *source, uint32_t size, uint32_t address);
/* 0 when size bytes from address stay inside the board's 32-bit address
 * space, -1 when they would run past its end. */
int orvane_check_memory(uint32_t address, uint64_t size);

/* Progress meter */
void progress_set_callback(uint32_t scale, ProgressCallback callback);
void progress_update(uint32_t position, uint32_t total);
int progress_store(uint32_t fraction, uint32_t position);
uint32_t progress_get_fraction(void);
uint32_t progress_get_position(void);

/* Phases of the long operations, as progress_get_phase tells them. */
#define PHASE_NONE 0
#define PHASE_ERASE 1  /* erasing the sectors of a flash write */
#define PHASE_WRITE 2  /* programming the flash, or writing device memory */
#define PHASE_READ 3   /* reading the flash or device memory */
#define PHASE_VERIFY 4 /* reading the flash back to compare it */
/* The phase of the long operation under way, or of the last one, with the
 * bytes it has done and the bytes it covers (while erasing, the bytes of
 * the sectors erased); either pointer may be null. A progress callback may
 * call it; a failed operation leaves the phase it failed in. */
int progress_get_phase(uint32_t *done, uint32_t *total);

/* Stopping a long operation */

/* Result of an operation that a stop request ended early: between two
 * commands, with every reply read, so the link is ready for the next. */
#define OP_STOPPED (-2)

/* Asks the long operation under way to stop at the next point where that
 * is safe: between two blocks of a flash read or verify and two chunks of
 * a memory transfer, between two slots of orvane_writeflash_slots, and in
 * orvane_usb_wait; never inside an erase and write. The request stays until
 * orvane_clear_stop, so one made before an operation stops it before it
 * sends anything. Safe in a signal handler, in a progress callback and
 * from another thread. */
void orvane_request_stop(void);
/* 1 while a stop is requested, else 0. */
int orvane_stop_requested(void);
/* Withdraws a stop request: 1 when one had been made, else 0. */
int orvane_clear_stop(void);

/* Flash. A stop request ends a read between two blocks with OP_STOPPED;
 * an erase and write always runs to its end. */
int orvane_writeflash(const uint8_t *data, uint32_t size, uint32_t address);
/* Writes a backup of a region back, as orvane_writeflash writes data but
 * with fewer requests: each run of erased blocks, however long, is passed
 * over with one address command, and none is sent for the region's last
 * run, where orvane_writeflash sends one per MAX_RUN bytes. The flash ends
 * up the same. orvane_writeflash keeps its traffic: the updater's is not
 * to change. */
int orvane_restoreflash(const uint8_t *data, uint32_t size, uint32_t address);
int orvane_writeflash_slot(const uint8_t *data, uint32_t slot);
int orvane_writeflash_all(const uint8_t *data);
int orvane_readflash(uint8_t *buffer, uint32_t count, uint32_t address);
int orvane_readflash_slot(uint8_t *buffer, uint32_t slot);
int orvane_readflash_all(uint8_t *buffer);
/* Reads count bytes of flash from address and compares them with expected,
 * reporting progress like the reader. Returns 0 when equal, 1 when not
 * (first_difference gets the first differing flash address, differing the
 * number of differing bytes; either may be null), -1 when a read failed,
 * OP_STOPPED on a stop request. */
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
/* 0 when a name of length bytes fits a record whole: at most
 * CORE_NAME_SIZE - 1 bytes and no zero byte; else -1. */
int orvane_check_name(const char *name, uint32_t length);
/* Room for a record's name as orvane_escape_name writes it. */
#define ESCAPED_NAME_SIZE (4 * CORE_NAME_SIZE + 1)
/* A record's name (its CORE_NAME_SIZE bytes up to the first zero byte) as
 * printable ASCII for showing: '\\' and '"' preceded by a backslash, bytes
 * outside 0x20-0x7e as \xNN with lower-case hex; zero-terminated. */
void orvane_escape_name(const char *name, char *text);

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

/* Reading a slot's image back into its bitstream and ROM. */

/* Result of the two below for a valid record whose bitstream or ROM lies
 * (partly) outside the slot. */
#define SLOT_OUTSIDE 3

/* Reads a slot's record like orvane_readslotinfo, and SLOT_OUTSIDE when
 * it is valid but points outside the slot (orvane_record_in_slot). */
int orvane_extract_info(uint32_t slot, CoreInfo *info);
/* Reads the image of slot that *info describes (from orvane_extract_info)
 * up to the end of its ROM into image, and its bitstream, bit order
 * restored, into core; each needs room for SLOT_SIZE bytes. The ROM is
 * then the info->rom_length bytes at image + info->rom_offset. Returns 0,
 * -1 when a read failed, OP_STOPPED, or SLOT_OUTSIDE (nothing read) when
 * *info points outside the slot or slot is not one of the 16. */
int orvane_extract(uint32_t slot, const CoreInfo *info, uint8_t *image,
                   uint8_t *core);

/* Backups: a slot or the whole flash, raw, as a file holds it. */

/* Every slot at once, where a slot is asked for. */
#define ALL_SLOTS (-1)

/* Results of orvane_check_backup. */
#define BACKUP_OK 0
#define BACKUP_NO_SLOT 1    /* slot is neither 0-15 nor ALL_SLOTS */
#define BACKUP_WRONG_SIZE 2 /* length is not the size of the slot or flash */

/* Whether length bytes are a backup of slot (ALL_SLOTS: of the flash). */
int orvane_check_backup(int32_t slot, uint64_t length);
/* Writes count whole slots from slot first, data holding them one after
 * the other, each as orvane_restoreflash writes it: each slot's erase and
 * write runs to its end, and a stop request is honoured before each slot
 * (OP_STOPPED). Returns 0 or -1;
 * *written (when not null) gets the number of slots written whole. */
int orvane_writeflash_slots(const uint8_t *data, uint32_t first, uint32_t count,
                            uint32_t *written);

/* Host: suspends the caller for the given number of milliseconds. */
void sleep_ms(unsigned int milliseconds);

/* Several boards in one process: a handle per open board.
 *
 * Everything above that talks to a board acts on one default board, which
 * orvane_usb_init or orvane_usb_open opens and orvane_usb_close closes. A
 * handle is a board of its own beside it: its own libusb context, device,
 * verbosity, link form, progress meter, recording and output, none shared
 * with the default board or another handle. Several handles may be open at
 * once; each is used by one thread at a time, and different handles from
 * different threads at the same time. A board's traffic goes only through
 * its own handle. What stays shared: the stop request (it reaches every
 * open board), and the listing and waiting above, which use the default
 * board's context and so belong with the default board's functions.
 *
 * Each operation on a handle is named orvane_handle_ and the name of the
 * function it mirrors without its orvane_ or cmd_ prefix, and behaves as
 * that function does: the same results, the same traffic, the same
 * messages (printed to the handle's output, orvane_handle_set_output).
 * A null handle gives -1. Not in the web build, where the browser grants
 * the page one board, reached through the functions above. */

typedef struct OrvaneHandle OrvaneHandle;

/* Where a handle's lines go: stream 1 for what the library prints on
 * standard output, 2 for standard error; text is one printed piece (a
 * line, with its newline) that the call may not keep. */
typedef void (*OrvaneOutput)(void *user, int stream, const char *text);
/* A handle's progress callback, with the user pointer it was given. */
typedef int (*OrvaneProgress)(void *user, uint32_t fraction, uint32_t position);

/* Results of orvane_handle_open besides 0, CHOOSE_NONE (no board is
 * attached), CHOOSE_NO_MATCH (none is at device), CHOOSE_SEVERAL (device
 * means several boards: it is empty, or a serial number several boards
 * have), OPEN_BUSY (another opener holds the board) and -1 (the chosen
 * board could not be opened: no rights to it, or a failed step). */
#define ORVANE_OPEN_BAD_DEVICE (-3) /* device is no device text */
#define ORVANE_OPEN_NO_BUS (-4)     /* the USB devices cannot be listed */

/* 0 when device is a device text orvane_handle_open takes, else
 * ORVANE_OPEN_BAD_DEVICE: "BUS:DEVICE" or a port path as
 * orvane_parse_device reads them, null or empty for the one attached
 * board, and any other text of printable ASCII shorter than SERIAL_SIZE
 * is a serial number (a board without one never matches it). */
int orvane_check_device(const char *device);
/* Whether board is the one device names, in the forms above (null or
 * empty names any board): 1 when it is, 0 when not, and
 * ORVANE_OPEN_BAD_DEVICE for a text of none of the forms. */
int orvane_device_names(const char *device, const OrvaneBoard *board);
/* Chooses the attached board device names as orvane_handle_open does,
 * without opening it: 0 with it in *board, else one of the results above
 * (CHOOSE_NONE, CHOOSE_NO_MATCH, CHOOSE_SEVERAL, ORVANE_OPEN_BAD_DEVICE,
 * ORVANE_OPEN_NO_BUS), whose line orvane_open_message gives. */
int orvane_choose_device(const char *device, OrvaneBoard *board);
/* Opens the board device names, as orvane_usb_open opens one (it narrates
 * alike at each verbosity, on the handle's output; a choice that fails
 * prints nothing, while a board found but not opened or claimed gets
 * orvane_usb_open's line there too), and claims it. Returns 0 with the handle
 * in *handle, else one of the results above with *handle null. The same board
 * opened twice is refused as OPEN_BUSY. */
int orvane_handle_open(const char *device, int verbosity,
                       OrvaneHandle **handle);
/* The same, with the handle's output set before the open narrates. */
int orvane_handle_open_output(const char *device, int verbosity,
                              OrvaneOutput output, void *user,
                              OrvaneHandle **handle);
/* What a result of orvane_handle_open for device means, as one line for a
 * person (without a newline), e.g. "the board (bus 001 device 003) is in
 * use by another program; ...". It looks at the bus again to name the
 * boards attached or the one chosen. Written into text as snprintf writes
 * (size may be 0); returns its length, or -1 for the result 0 or one that
 * orvane_handle_open does not give. */
int orvane_open_message(int result, const char *device, char *text, int size);
/* Ends a recording the handle still makes, releases the board and frees
 * the handle; a null handle is left alone. Returns 0. */
int orvane_handle_close(OrvaneHandle *handle);

/* Output, progress and the link */
void orvane_handle_set_output(OrvaneHandle *handle, OrvaneOutput output,
                              void *user);
void orvane_handle_set_progress(OrvaneHandle *handle, uint32_t scale,
                                OrvaneProgress callback, void *user);
int orvane_handle_progress_get_phase(OrvaneHandle *handle, uint32_t *done,
                                     uint32_t *total);
int orvane_handle_set_link_form(OrvaneHandle *handle, int form);
int orvane_handle_link_form(OrvaneHandle *handle);
int orvane_handle_usb_location(OrvaneHandle *handle, int *bus, int *address);
int orvane_handle_usb_lost(OrvaneHandle *handle);
int orvane_handle_usb_check(OrvaneHandle *handle);
int orvane_handle_writedata(OrvaneHandle *handle, const uint8_t *report);
int orvane_handle_readdata(OrvaneHandle *handle, uint8_t *report,
                           unsigned int timeout_ms);
int orvane_handle_record_start(OrvaneHandle *handle, const char *path,
                               const char *application, int argc,
                               const char *const *argv);
int orvane_handle_record_stop(OrvaneHandle *handle);

/* A stop request for the handle's board alone: its long operation stops
 * where orvane_request_stop would stop it, while other boards go on. It
 * stays until orvane_handle_clear_stop; orvane_request_stop still reaches
 * every board. Safe in the handle's progress callback and from another
 * thread. */
void orvane_handle_request_stop(OrvaneHandle *handle);
/* Withdraws the handle's own request: 1 when one had been made, else 0
 * (-1 for a null handle). */
int orvane_handle_clear_stop(OrvaneHandle *handle);

/* Single commands */
int orvane_handle_set_read_addr(OrvaneHandle *handle, uint32_t address);
int orvane_handle_set_write_addr(OrvaneHandle *handle, uint32_t address);
int orvane_handle_read_block(OrvaneHandle *handle, uint8_t *block);
int orvane_handle_fpga_reset(OrvaneHandle *handle);
int orvane_handle_set_jtagslot(OrvaneHandle *handle, int32_t slot);
int orvane_handle_start_bootloader(OrvaneHandle *handle);
int orvane_handle_setjtagslot(OrvaneHandle *handle, int32_t slot);
int orvane_handle_getstatus(OrvaneHandle *handle, int32_t *first,
                            int32_t *second, int32_t *third, int32_t *fourth,
                            int32_t *fifth);
int orvane_handle_startcore(OrvaneHandle *handle, int32_t slot);
int orvane_handle_getversion(OrvaneHandle *handle, int32_t *version,
                             int32_t *card);

/* Device memory */
int orvane_handle_read_memory(OrvaneHandle *handle, uint8_t *destination,
                              uint32_t size, uint32_t address);
int orvane_handle_write_memory(OrvaneHandle *handle, const uint8_t *source,
                               uint32_t size, uint32_t address);

/* Flash, slot records and backups */
int orvane_handle_writeflash(OrvaneHandle *handle, const uint8_t *data,
                             uint32_t size, uint32_t address);
int orvane_handle_restoreflash(OrvaneHandle *handle, const uint8_t *data,
                               uint32_t size, uint32_t address);
int orvane_handle_writeflash_slot(OrvaneHandle *handle, const uint8_t *data,
                                  uint32_t slot);
int orvane_handle_writeflash_all(OrvaneHandle *handle, const uint8_t *data);
int orvane_handle_writeflash_slots(OrvaneHandle *handle, const uint8_t *data,
                                   uint32_t first, uint32_t count,
                                   uint32_t *written);
int orvane_handle_readflash(OrvaneHandle *handle, uint8_t *buffer,
                            uint32_t count, uint32_t address);
int orvane_handle_readflash_slot(OrvaneHandle *handle, uint8_t *buffer,
                                 uint32_t slot);
int orvane_handle_readflash_all(OrvaneHandle *handle, uint8_t *buffer);
int orvane_handle_verifyflash(OrvaneHandle *handle, const uint8_t *expected,
                              uint32_t count, uint32_t address,
                              uint32_t *first_difference, uint32_t *differing);
int orvane_handle_readcoreinfo(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info);
int orvane_handle_readslotinfo(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info);
int orvane_handle_extract_info(OrvaneHandle *handle, uint32_t slot,
                               CoreInfo *info);
int orvane_handle_extract(OrvaneHandle *handle, uint32_t slot,
                          const CoreInfo *info, uint8_t *image, uint8_t *core);

#if defined(__GNUC__) && !defined(_WIN32)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif

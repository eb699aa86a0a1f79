/* Writes two boards at once, each from a thread of its own, through a
 * handle per board: each board's file into the same slot, then read back
 * to compare.
 *
 *   two_boards SLOT DEVICE FILE DEVICE FILE
 *
 * DEVICE names a board as the tool's --device does: BUS:DEVICE, a port
 * path or a serial number. FILE is what the slot is to hold, at most a
 * slot's 1 MiB (a slot's backup, say); the rest of the slot is erased.
 * Every line a board's handle prints comes out with the board's DEVICE in
 * front, its progress among them. Exits with 0 when both boards hold their
 * images, else 1.
 *
 * Build against the installed library: cc two_boards.c -lorvane -pthread */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <orvane.h>

struct board {
  const char *device;
  const char *file;
  uint32_t slot;
  uint8_t *image;  /* the slot as it is to be */
  uint32_t length; /* of the file, at its start */
  OrvaneHandle *handle;
  int written; /* 1 once written and read back alike */
};

/* The two threads print on the same streams: one line at a time. */
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;

/* The library's lines of one board's handle. */
static void print_line(void *user, int stream, const char *text) {
  const struct board *board = user;
  pthread_mutex_lock(&print_lock);
  fprintf(stream == 2 ? stderr : stdout, "[%s] %s", board->device, text);
  pthread_mutex_unlock(&print_lock);
}

/* Called with fraction 1 to 4 in each phase of the write and the check. */
static int show_progress(void *user, uint32_t fraction, uint32_t position) {
  const struct board *board = user;
  static const char *const phases[] = {"", "erase", "write", "read", "check"};
  int phase = orvane_handle_progress_get_phase(board->handle, NULL, NULL);
  (void)position;
  if (fraction == 0 || phase < 1 || phase > 4)
    return 0;
  pthread_mutex_lock(&print_lock);
  printf("[%s] %s %u%%\n", board->device, phases[phase],
         (unsigned)fraction * 25);
  pthread_mutex_unlock(&print_lock);
  return 0;
}

static void *write_board(void *user) {
  struct board *board = user;
  board->written =
      orvane_handle_writeflash_slot(board->handle, board->image, board->slot) ==
          0 &&
      orvane_handle_verifyflash(board->handle, board->image, board->length,
                                board->slot * SLOT_SIZE, NULL, NULL) == 0;
  return NULL;
}

/* The file, erased bytes after it up to the slot's end; its length into
 * *length. */
static uint8_t *read_image(const char *path, uint32_t *length_read) {
  FILE *file = fopen(path, "rb");
  uint8_t *image = malloc(SLOT_SIZE + 1);
  size_t length = 0;
  if (file != NULL && image != NULL) {
    memset(image, 0xFF, SLOT_SIZE);
    length = fread(image, 1, SLOT_SIZE + 1, file);
  }
  if (file == NULL || image == NULL || ferror(file) || length > SLOT_SIZE) {
    fprintf(stderr, "%s: cannot read it, or it is larger than a slot\n", path);
    free(image);
    image = NULL;
  }
  if (file != NULL)
    fclose(file);
  *length_read = (uint32_t)length;
  return image;
}

int main(int argc, char **argv) {
  struct board boards[2];
  pthread_t threads[2];
  int opened = 0;
  int status = 0;
  int i;
  if (argc != 6 || atoi(argv[1]) < 0 || atoi(argv[1]) >= (int)SLOT_COUNT) {
    fprintf(stderr, "usage: two_boards SLOT DEVICE FILE DEVICE FILE\n");
    return 2;
  }
  memset(boards, 0, sizeof boards);
  for (i = 0; i < 2; ++i) {
    struct board *board = &boards[i];
    int result;
    board->device = argv[2 + 2 * i];
    board->file = argv[3 + 2 * i];
    board->slot = (uint32_t)atoi(argv[1]);
    board->image = read_image(board->file, &board->length);
    if (board->image == NULL) {
      status = 1;
      break;
    }
    /* The output is set before the open, which may already print. */
    result = orvane_handle_open_output(board->device, 0, print_line, board,
                                       &board->handle);
    if (result != 0) {
      char message[512];
      orvane_open_message(result, board->device, message, sizeof message);
      fprintf(stderr, "[%s] %s\n", board->device, message);
      status = 1;
      break;
    }
    orvane_handle_set_progress(board->handle, 4, show_progress, board);
    ++opened;
  }
  if (status == 0) {
    for (i = 0; i < 2; ++i)
      pthread_create(&threads[i], NULL, write_board, &boards[i]);
    for (i = 0; i < 2; ++i)
      pthread_join(threads[i], NULL);
    for (i = 0; i < 2; ++i) {
      printf("[%s] %s slot %u\n", boards[i].device,
             boards[i].written ? "wrote" : "failed to write",
             (unsigned)boards[i].slot);
      if (!boards[i].written)
        status = 1;
    }
  }
  for (i = 0; i < opened; ++i)
    orvane_handle_close(boards[i].handle);
  for (i = 0; i < 2; ++i)
    free(boards[i].image);
  return status;
}

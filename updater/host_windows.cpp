#include <conio.h>
#include <stdio.h>

#include "host.h"

// Without a console _getch returns -1 at once, which reads as end of input.
int read_key(void) {
  fflush(stdout);
  return _getch();
}

// Windows programs have no separate file-system identity.
int use_real_file_identity(void) { return 0; }

int use_own_file_identity(void) { return 0; }

void keep_real_file_identity(void) {}

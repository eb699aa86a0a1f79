// Host layer of the updater: what differs between the Linux and the Windows
// console program. Each platform has its own source file beside this one.
#ifndef UPDATE_HOST_H
#define UPDATE_HOST_H

// One key press from the console, unechoed and without waiting for Enter;
// -1 (EOF) when there is no more input.
int read_key(void);

// Switches the identity used for file access to the invoking user, or back
// to the program's own (which may hold the right to open the board). Each
// returns 0 only when the switch took effect.
int use_real_file_identity(void);
int use_own_file_identity(void);

// From here on, files are read as the invoking user.
void keep_real_file_identity(void);

#endif

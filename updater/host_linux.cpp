#include <stdio.h>
#include <sys/fsuid.h>
#include <termios.h>
#include <unistd.h>

#include "host.h"

int read_key(void) {
  fflush(stdout);
  struct termios saved;
  tcgetattr(0, &saved);
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  tcsetattr(0, TCSANOW, &raw);
  int key = getchar();
  tcsetattr(0, TCSANOW, &saved);
  return key;
}

namespace {

// setfsuid and setfsgid report only the previous value; asking again with
// an invalid id changes nothing and tells the value in force.
bool switch_to(uid_t uid, gid_t gid) {
  setfsgid(gid);
  setfsuid(uid);
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
         static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

} // namespace

int use_real_file_identity(void) {
  return switch_to(getuid(), getgid()) ? 0 : -1;
}

int use_own_file_identity(void) {
  return switch_to(geteuid(), getegid()) ? 0 : -1;
}

void keep_real_file_identity(void) {
  setfsuid(getuid());
  setfsgid(getgid());
}

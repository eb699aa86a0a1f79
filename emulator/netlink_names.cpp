// Preloaded by orvane-emu into the program it runs, ahead of umockdev's
// preload. umockdev stands in for the kernel's uevent socket with a Unix
// socket named after the descriptor's number alone ($UMOCKDEV_DIR/eventN),
// so two programs on one emulated bus that get the same number take each
// other's name: the later bind fails while the other program holds it
// (libusb cannot start its hotplug monitor and libusb_init fails), or
// succeeds after unlinking the other's, which then hears of no board
// plugged in or pulled out. Several programs starting at once, as the
// workers for several boards do, get the same number as a rule. Here each
// program's socket has a name of its own, which umockdev's sender still
// finds: it sends each event to every socket named eventN...
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Bind = int (*)(int, const sockaddr *, socklen_t);

// umockdev's stand-in: an AF_UNIX socket that the program binds as the
// netlink socket it asked for.
bool uevent_stand_in(int fd, const sockaddr *address, socklen_t length) {
  if (address == nullptr || length < sizeof(sa_family_t) ||
      address->sa_family != AF_NETLINK)
    return false;
  int domain = 0;
  socklen_t size = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
         domain == AF_UNIX;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
bind(int fd, const sockaddr *address, socklen_t length) {
  static const Bind next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
  const char *dir = std::getenv("UMOCKDEV_DIR");
  if (dir != nullptr && uevent_stand_in(fd, address, length)) {
    static void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    static const Bind system_bind =
        libc != nullptr ? reinterpret_cast<Bind>(dlsym(libc, "bind")) : nullptr;
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    int size =
        std::snprintf(name.sun_path, sizeof name.sun_path, "%s/event%d-%ld",
                      dir, fd, static_cast<long>(getpid()));
    if (system_bind != nullptr && size > 0 &&
        static_cast<std::size_t>(size) < sizeof name.sun_path) {
      // Left by an earlier program with this process number.
      unlink(name.sun_path);
      return system_bind(fd, reinterpret_cast<const sockaddr *>(&name),
                         sizeof name);
    }
  }
  return next(fd, address, length);
}

// The forged side of the bus: umockdev serves the board's node, but the
// device record and the events a real kernel and udev would make for it
// are written here.
#include "udev_device.h"

#include <arpa/inet.h>
#include <glob.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace emu {

namespace {

// MurmurHash2 of a string, as udev puts it into a message's header so that
// a listener's socket filter can pick its subsystem and device type.
uint32_t udev_hash(const std::string &text) {
  const uint32_t m = 0x5bd1e995;
  uint32_t h = static_cast<uint32_t>(text.size());
  const auto *data = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t len = text.size();
  for (; len >= 4; data += 4, len -= 4) {
    uint32_t k;
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  switch (len) {
  case 3:
    h ^= static_cast<uint32_t>(data[2]) << 16;
    [[fallthrough]];
  case 2:
    h ^= static_cast<uint32_t>(data[1]) << 8;
    [[fallthrough]];
  case 1:
    h ^= data[0];
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// A udev event to every listener of the testbed (the sockets umockdev's
// preload library makes for each monitor). umockdev's own sender looks the
// device up through a preloaded libudev, which this process is not.
void send_uevent(const std::string &root,
                 const std::vector<std::string> &properties) {
  std::string text;
  for (const std::string &property : properties)
    text += property + '\0';
  struct Header {
    char prefix[8];
    uint32_t magic;
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t subsystem_hash;
    uint32_t devtype_hash;
    uint32_t bloom_hi;
    uint32_t bloom_lo;
  } header{};
  std::memcpy(header.prefix, "libudev", 8);
  header.magic = htonl(0xfeedcafe);
  header.header_size = sizeof header;
  header.properties_off = sizeof header;
  header.properties_len = static_cast<uint32_t>(text.size());
  header.subsystem_hash = htonl(udev_hash("usb"));
  header.devtype_hash = htonl(udev_hash("usb_device"));
  iovec parts[2] = {{&header, sizeof header}, {text.data(), text.size()}};

  glob_t found;
  if (glob((root + "/event[0-9]*").c_str(), GLOB_NOSORT, nullptr, &found) != 0)
    return;
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  found.gl_pathv[i]);
    int fd = socket(AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      continue;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
        0) {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      if (sendmsg(fd, &message, 0) < 0)
        std::fprintf(stderr, "orvane-emu: cannot send a udev event\n");
    }
    close(fd);
  }
  globfree(&found);
}

} // namespace

std::string usb_device_node(int port) {
  char text[64];
  std::snprintf(text, sizeof text, "/dev/bus/usb/001/%03d", port + 1);
  return text;
}

std::string usb_device_syspath(int port) {
  char text[128];
  std::snprintf(text, sizeof text,
                "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", port);
  return text;
}

void announce_device(UMockdevTestbed *testbed, const char *action, int port) {
  static unsigned long long sequence = 0;
  const std::string syspath = usb_device_syspath(port);
  const std::string node = usb_device_node(port);
  gchar *root = umockdev_testbed_get_root_dir(testbed);
  send_uevent(root,
              {std::string("ACTION=") + action, "DEVPATH=" + syspath.substr(4),
               "SUBSYSTEM=usb", "SEQNUM=" + std::to_string(++sequence),
               "DEVNAME=" + node, "DEVTYPE=usb_device", "BUSNUM=001",
               "DEVNUM=" + node.substr(node.size() - 3)});
  g_free(root);
}

bool add_device_record(UMockdevTestbed *testbed, const Config &config,
                       uint16_t vid, uint16_t pid, int port,
                       std::string *error) {
  const int devnum = port + 1;
  const std::string syspath = usb_device_syspath(port);
  std::string descriptors;
  for (uint8_t byte : usb_descriptors(config, vid, pid)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    descriptors += hex;
  }
  char record[1024];
  std::snprintf(record, sizeof record,
                "P: %s\n"
                "N: bus/usb/001/%03d\n"
                "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                "E: DEVTYPE=usb_device\n"
                "E: DRIVER=usb\n"
                "E: SUBSYSTEM=usb\n"
                "E: BUSNUM=001\n"
                "E: DEVNUM=%03d\n"
                "E: MAJOR=189\n"
                "E: MINOR=%d\n"
                "E: PRODUCT=%x/%x/100\n"
                "A: busnum=1\n"
                "A: devnum=%d\n"
                "A: speed=12\n"
                "A: bConfigurationValue=1\n"
                "A: bNumInterfaces= 1\n"
                "H: descriptors=%s\n",
                syspath.c_str() + 4, devnum, devnum, devnum, devnum - 1, vid,
                pid, devnum, descriptors.c_str());
  GError *failure = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record, &failure)) {
    *error = std::string("cannot add the board: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  return true;
}

} // namespace emu

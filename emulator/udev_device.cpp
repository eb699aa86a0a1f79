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

// Where the emulated bus's host controller sits: in the board's sysfs path
// and in the path udev names from it.
const char kHostController[] = "0000:00:14.0";

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

// ":CCSSPP:" with each interface's class, subclass and protocol, as udev's
// usb_id names a device's interfaces; read from the descriptors the board
// presents, device descriptor first.
std::string usb_interfaces(const std::vector<uint8_t> &descriptors) {
  std::string text = ":";
  for (std::size_t at = 0; at + 1 < descriptors.size() && descriptors[at] > 0;
       at += descriptors[at]) {
    if (descriptors[at + 1] != 0x04 || at + 8 > descriptors.size())
      continue;
    char part[8];
    std::snprintf(part, sizeof part, "%02x%02x%02x:", descriptors[at + 5],
                  descriptors[at + 6], descriptors[at + 7]);
    text += part;
  }
  return text;
}

// A serial number as udev's ID_SERIAL_SHORT has it: white space and what
// is not printable ASCII become '_'.
std::string udev_serial(const std::string &serial) {
  std::string text = serial;
  for (char &c : text)
    if (c <= ' ' || c > '~')
      c = '_';
  return text;
}

// The board's udev properties: the kernel's (device node, numbers, product)
// and those udev adds for a real board (ids, serial number, path,
// interfaces), alike in its record and in its events.
std::vector<std::string> device_properties(const Config &config, uint16_t vid,
                                           uint16_t pid, int port, int devnum) {
  const std::vector<uint8_t> descriptors = usb_descriptors(config, vid, pid);
  const unsigned release = descriptors[12] | descriptors[13] << 8;
  char product[32];
  std::snprintf(product, sizeof product, "%x/%x/%x", vid, pid, release);
  char number[16];
  std::snprintf(number, sizeof number, "%03d", devnum);
  const std::string path =
      std::string("pci-") + kHostController + "-usb-0:" + std::to_string(port);
  std::string tag = path;
  for (char &c : tag)
    if (c == ':' || c == '.')
      c = '_';
  std::vector<std::string> properties = {
      "DEVNAME=" + usb_device_node(devnum),
      "DEVTYPE=usb_device",
      "DRIVER=usb",
      "SUBSYSTEM=usb",
      "BUSNUM=001",
      std::string("DEVNUM=") + number,
      "MAJOR=189",
      "MINOR=" + std::to_string(devnum - 1),
      std::string("PRODUCT=") + product,
      "ID_VENDOR_ID=" + hex4(vid),
      "ID_MODEL_ID=" + hex4(pid),
      "ID_REVISION=" + hex4(release),
      "ID_BUS=usb",
      "ID_PATH=" + path,
      "ID_PATH_TAG=" + tag,
      "ID_USB_INTERFACES=" + usb_interfaces(descriptors),
  };
  if (!config.serial.empty())
    properties.push_back("ID_SERIAL_SHORT=" + udev_serial(config.serial));
  return properties;
}

} // namespace

std::string usb_device_node(int devnum) {
  char text[64];
  std::snprintf(text, sizeof text, "/dev/bus/usb/001/%03d", devnum);
  return text;
}

std::string usb_device_syspath(int port) {
  return std::string("/sys/devices/pci0000:00/") + kHostController +
         "/usb1/1-" + std::to_string(port);
}

void announce_device(UMockdevTestbed *testbed, const char *action,
                     const Config &config, uint16_t vid, uint16_t pid, int port,
                     int devnum) {
  static unsigned long long sequence = 0;
  std::vector<std::string> properties = {
      std::string("ACTION=") + action,
      "DEVPATH=" + usb_device_syspath(port).substr(4),
      "SEQNUM=" + std::to_string(++sequence)};
  for (std::string &property :
       device_properties(config, vid, pid, port, devnum))
    properties.push_back(std::move(property));
  gchar *root = umockdev_testbed_get_root_dir(testbed);
  send_uevent(root, properties);
  g_free(root);
}

bool add_device_record(UMockdevTestbed *testbed, const Config &config,
                       uint16_t vid, uint16_t pid, int port, int devnum,
                       std::string *error) {
  const std::vector<uint8_t> descriptors = usb_descriptors(config, vid, pid);
  std::string record = "P: " + usb_device_syspath(port).substr(4) + "\n";
  record += "N: " + usb_device_node(devnum).substr(5) + "\n";
  for (const std::string &property :
       device_properties(config, vid, pid, port, devnum))
    record += "E: " + property + "\n";
  // The sysfs attributes that libusb and udev's matching read.
  record += "A: idVendor=" + hex4(vid) + "\n";
  record += "A: idProduct=" + hex4(pid) + "\n";
  record +=
      "A: bcdDevice=" + hex4(descriptors[12] | descriptors[13] << 8) + "\n";
  record += "A: busnum=1\n";
  record += "A: devnum=" + std::to_string(devnum) + "\n";
  if (!config.serial.empty())
    record += "A: serial=" + config.serial + "\n";
  record += "A: speed=12\n";
  record += "A: bConfigurationValue=1\n";
  record += "A: bNumInterfaces= 1\n";
  record += "H: descriptors=";
  for (uint8_t byte : descriptors) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    record += hex;
  }
  record += "\n";
  GError *failure = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &failure)) {
    *error = std::string("cannot add the board: ") + failure->message;
    g_error_free(failure);
    return false;
  }
  return true;
}

} // namespace emu

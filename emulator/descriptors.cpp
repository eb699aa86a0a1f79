// The board's USB descriptors, for the attachments that show them (the
// launcher's device record and control transfers, the browser stand-in).
#include "board.h"

namespace emu {

namespace {

const uint8_t kClassVendor = 0xFF;
const uint8_t kClassHid = 0x03;
const uint8_t kInEndpoint = 0x81;
const uint8_t kOutEndpoint = 0x02;
const uint16_t kMaxPacket = 64;

void put16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_endpoint(std::vector<uint8_t> &out, uint8_t address) {
  // Interrupt, 64 bytes at most per packet, polled every frame (1 ms).
  out.insert(out.end(), {7, 0x05, address, 0x03});
  put16(out, kMaxPacket);
  out.push_back(1);
}

} // namespace

const std::vector<uint8_t> &hid_report_descriptor() {
  // Items: a vendor-defined usage page and usage, an application
  // collection of 34 one-byte fields (0 to 255) read as the input report
  // and 34 written as the output report. Without a Report ID item every
  // report is the 34 bytes alone, as on the vendor-class board.
  // clang-format off
  static const std::vector<uint8_t> descriptor = {
      0x06, 0x00, 0xFF,  // Usage Page (vendor-defined 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8 bits)
      0x95, kReportSize, //   Report Count (34)
      0x09, 0x01,        //   Usage (1)
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x09, 0x02,        //   Usage (2)
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
  // clang-format on
  return descriptor;
}

std::vector<uint8_t> hid_descriptor() {
  std::vector<uint8_t> out = {9, 0x21};
  put16(out, 0x0111); // HID 1.11
  out.push_back(0);   // no country
  out.push_back(1);   // one class descriptor: the report descriptor
  out.push_back(0x22);
  put16(out, static_cast<uint16_t>(hid_report_descriptor().size()));
  return out;
}

std::vector<uint8_t> configuration_descriptor(const Config &config) {
  const bool hid = config.interface_class == InterfaceClass::Hid;
  std::vector<uint8_t> body;
  // Interface 0, alternate setting 0, two endpoints; subclass and protocol
  // 0 (for HID: no boot device).
  body.insert(body.end(),
              {9, 0x04, 0, 0, 2, hid ? kClassHid : kClassVendor, 0, 0, 0});
  if (hid) {
    std::vector<uint8_t> extra = hid_descriptor();
    body.insert(body.end(), extra.begin(), extra.end());
  }
  put_endpoint(body, kInEndpoint);
  put_endpoint(body, kOutEndpoint);

  // One configuration (value 1), bus-powered, 100 mA.
  std::vector<uint8_t> out = {9, 0x02};
  put16(out, static_cast<uint16_t>(9 + body.size()));
  out.insert(out.end(), {1, 1, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> usb_descriptors(const Config &config, uint16_t vid,
                                     uint16_t pid, uint8_t serial_index) {
  // USB 2.0, class given per interface, 64-byte control endpoint, device
  // release 1.00, no manufacturer or product string.
  std::vector<uint8_t> out = {18, 0x01};
  put16(out, 0x0200);
  out.insert(out.end(), {0, 0, 0, 64});
  put16(out, vid);
  put16(out, pid);
  put16(out, 0x0100);
  out.insert(out.end(), {0, 0, serial_index, 1});
  std::vector<uint8_t> configuration = configuration_descriptor(config);
  out.insert(out.end(), configuration.begin(), configuration.end());
  return out;
}

} // namespace emu

// The board's USB descriptors, for the attachments that show them (the
// launcher's device record and control transfers, the in-process stand-in's
// descriptor calls).
#include "board.h"

namespace emu {

namespace {

const uint8_t kClassVendor = 0xFF;
const uint8_t kClassHid = 0x03;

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
  put_endpoint(body, kReplyEndpoint);
  put_endpoint(body, kRequestEndpoint);

  // One configuration (value 1), bus-powered, 100 mA.
  std::vector<uint8_t> out = {9, 0x02};
  put16(out, static_cast<uint16_t>(9 + body.size()));
  out.insert(out.end(), {1, 1, 0, 0x80, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> usb_descriptors(const Config &config, uint16_t vid,
                                     uint16_t pid) {
  // USB 2.0, class given per interface, 64-byte control endpoint, device
  // release 1.00, no manufacturer or product string.
  std::vector<uint8_t> out = {18, 0x01};
  put16(out, 0x0200);
  out.insert(out.end(), {0, 0, 0, 64});
  put16(out, vid);
  put16(out, pid);
  put16(out, 0x0100);
  const uint8_t serial_index = config.serial.empty() ? 0 : kSerialIndex;
  out.insert(out.end(), {0, 0, serial_index, 1});
  std::vector<uint8_t> configuration = configuration_descriptor(config);
  out.insert(out.end(), configuration.begin(), configuration.end());
  return out;
}

std::vector<uint8_t> descriptor_request(const Config &config, uint16_t vid,
                                        uint16_t pid, uint8_t request_type,
                                        uint8_t request, uint16_t value) {
  const int kind = value >> 8;
  const int number = value & 0xFF;
  if (request_type == 0x80 && request == 0x06 && kind == 0x01) {
    std::vector<uint8_t> device = usb_descriptors(config, vid, pid);
    device.resize(18);
    return device;
  }
  if (request_type == 0x80 && request == 0x06 && kind == 0x02 && number == 0)
    return configuration_descriptor(config);
  if (request_type == 0x80 && request == 0x06 && kind == 0x03) {
    if (number == 0)
      return {4, 3, 0x09, 0x04}; // one language: English (United States)
    const std::string &serial = config.serial;
    if (number != kSerialIndex || serial.empty())
      return {};
    std::vector<uint8_t> text = {static_cast<uint8_t>(2 + 2 * serial.size()),
                                 3};
    for (char c : serial) {
      text.push_back(static_cast<uint8_t>(c));
      text.push_back(0);
    }
    return text;
  }
  if (request_type == 0x81 && request == 0x06 &&
      config.interface_class == InterfaceClass::Hid) {
    if (kind == 0x21)
      return hid_descriptor();
    if (kind == 0x22)
      return hid_report_descriptor();
  }
  return {};
}

} // namespace emu

// The web form of the link: the libusb calls of usb_link.cpp carried out
// with the browser's WebUSB, so that the link's codes, error lines and
// time-outs are the native ones. Built with Emscripten and -sASYNCIFY: each
// call waits for its promise while the page keeps running.
//
// WebUSB cannot cancel a transfer. A read that times out leaves its IN
// transfer outstanding, and the next read takes it over, so that a late
// reply is read by the next read, as it is with the native libusb.
#include <emscripten.h>
#include <libusb.h>

#include "host.h"

struct libusb_context {
  int unused;
};
struct libusb_device {
  int unused;
};
struct libusb_device_handle {
  libusb_device *device;
};

namespace {

libusb_context the_context;
libusb_device the_device;
libusb_device_handle the_handle = {&the_device};

} // namespace

// clang-format off
// Module.orvaneUsb holds the device the user chose (`chosen`, set by the
// page), the open device, the outstanding IN transfer and the name of the
// last error the browser gave (`lastError`, for the page's messages).
EM_JS(void, web_usb_setup, (), {
  const link = Module.orvaneUsb || (Module.orvaneUsb = {});
  link.device = link.device || null;
  link.pendingIn = link.pendingIn || null;
  link.lastError = "";
  link.code = function(error) {
    link.lastError = error && error.name ? error.name : String(error);
    switch (link.lastError) {
    case "NotFoundError":
      return -4; // LIBUSB_ERROR_NO_DEVICE
    case "SecurityError":
    case "NotAllowedError":
      return -3; // LIBUSB_ERROR_ACCESS
    case "InvalidStateError":
      return -6; // LIBUSB_ERROR_BUSY
    default:
      return -1; // LIBUSB_ERROR_IO
    }
  };
  link.status = function(status) {
    if (status === "ok")
      return 0;
    return status === "stall" ? -9 : -8; // PIPE, OVERFLOW (babble)
  };
  link.race = function(promise, timeout) {
    if (!timeout)
      return promise;
    let timer;
    const expiry = new Promise(function(resolve) {
      timer = setTimeout(function() { resolve(null); }, timeout);
    });
    return Promise.race([promise, expiry]).finally(function() {
      clearTimeout(timer);
    });
  };
});

EM_ASYNC_JS(int, web_usb_open, (int vendor, int product), {
  const link = Module.orvaneUsb;
  try {
    let device = link.chosen;
    if (!device || device.vendorId != vendor || device.productId != product) {
      const devices = await navigator.usb.getDevices();
      device = devices.find(function(d) {
        return d.vendorId == vendor && d.productId == product;
      });
    }
    if (!device) {
      link.lastError = "NotFoundError";
      return -5; // LIBUSB_ERROR_NOT_FOUND
    }
    if (!device.opened)
      await device.open();
    link.device = device;
    link.pendingIn = null;
    return 0;
  } catch (error) {
    return link.code(error);
  }
});

EM_ASYNC_JS(int, web_usb_claim, (int number), {
  const link = Module.orvaneUsb;
  if (!link.device)
    return -4;
  try {
    if (link.device.configuration === null)
      await link.device.selectConfiguration(1);
    await link.device.claimInterface(number);
    return 0;
  } catch (error) {
    return link.code(error);
  }
});

EM_ASYNC_JS(int, web_usb_release, (int number), {
  const link = Module.orvaneUsb;
  if (!link.device)
    return -4;
  try {
    await link.device.releaseInterface(number);
    return 0;
  } catch (error) {
    return link.code(error);
  }
});

EM_ASYNC_JS(void, web_usb_close, (), {
  const link = Module.orvaneUsb;
  const device = link.device;
  link.device = null;
  link.pendingIn = null;
  if (device) {
    try {
      await device.close();
    } catch (error) {
      link.lastError = error && error.name ? error.name : String(error);
    }
  }
});

EM_JS(int, web_usb_configuration, (), {
  const link = Module.orvaneUsb;
  if (!link.device || !link.device.opened)
    return -4;
  const configuration = link.device.configuration;
  return configuration ? configuration.configurationValue : 0;
});

EM_ASYNC_JS(int, web_usb_transfer_out, (int endpoint, const uint8_t *data,
                                        int length, int *transferred,
                                        unsigned int timeout), {
  const link = Module.orvaneUsb;
  if (!link.device)
    return -4;
  const bytes = HEAPU8.slice(data, data + length);
  const sent = link.device.transferOut(endpoint, bytes).then(
      function(r) { return {result: r}; },
      function(e) { return {error: e}; });
  const outcome = await link.race(sent, timeout);
  if (outcome === null)
    return -7; // LIBUSB_ERROR_TIMEOUT
  if (outcome.error)
    return link.code(outcome.error);
  HEAP32[transferred >> 2] = outcome.result.bytesWritten;
  return link.status(outcome.result.status);
});

EM_ASYNC_JS(int, web_usb_transfer_in, (int endpoint, uint8_t *data,
                                       int length, int *transferred,
                                       unsigned int timeout), {
  const link = Module.orvaneUsb;
  if (!link.device)
    return -4;
  if (!link.pendingIn) {
    link.pendingIn = link.device.transferIn(endpoint, length).then(
        function(r) { return {result: r}; },
        function(e) { return {error: e}; });
  }
  const pending = link.pendingIn;
  const outcome = await link.race(pending, timeout);
  if (outcome === null)
    return -7; // LIBUSB_ERROR_TIMEOUT; still outstanding for the next read
  link.pendingIn = null;
  if (outcome.error)
    return link.code(outcome.error);
  const view = outcome.result.data;
  const moved = view ? Math.min(view.byteLength, length) : 0;
  if (moved > 0)
    HEAPU8.set(new Uint8Array(view.buffer, view.byteOffset, moved), data);
  HEAP32[transferred >> 2] = moved;
  return link.status(outcome.result.status);
});

// clang-format on

// A request counts as sent when WebUSB wrote the whole report.
bool request_transfer_ok(int result, int transferred, int length) {
  return result == 0 && transferred == length;
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  web_usb_setup();
  *ctx = &the_context;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option, ...) {
  return 0;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(
    libusb_context *, uint16_t vendor_id, uint16_t product_id) {
  return web_usb_open(vendor_id, product_id) == 0 ? &the_handle : nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  return handle->device;
}

int LIBUSB_CALL libusb_get_device_descriptor(
    libusb_device *, struct libusb_device_descriptor *descriptor) {
  *descriptor = libusb_device_descriptor();
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bNumConfigurations = 1;
  return 0;
}

// The browser detaches no kernel driver; it refuses the claim instead.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) {
  return 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *, int number) {
  return web_usb_claim(number);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *, int number) {
  return web_usb_release(number);
}

void LIBUSB_CALL libusb_close(libusb_device_handle *) { web_usb_close(); }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *,
                                         int *configuration) {
  int value = web_usb_configuration();
  if (value < 0)
    return value;
  *configuration = value;
  return 0;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle,
                                          unsigned char endpoint,
                                          unsigned char *data, int length,
                                          int *transferred,
                                          unsigned int timeout) {
  int moved = 0;
  if (handle == nullptr || data == nullptr || length < 0)
    return LIBUSB_ERROR_INVALID_PARAM;
  int result =
      (endpoint & LIBUSB_ENDPOINT_IN) != 0
          ? web_usb_transfer_in(endpoint & 0x0F, data, length, &moved, timeout)
          : web_usb_transfer_out(endpoint & 0x0F, data, length, &moved,
                                 timeout);
  if (transferred != nullptr)
    *transferred = moved;
  return result;
}

} // extern "C"

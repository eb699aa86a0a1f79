// The web forms of the link: the libusb calls of usb_link.cpp carried out
// with the browser's WebUSB or, for a board whose interface declares the
// HID class (which browsers keep from pages over WebUSB), with WebHID
// (usb_link_webhid.cpp), so that the link's codes, error lines and
// time-outs are the native ones whichever form carries them. Built with
// Emscripten and -sASYNCIFY: each call waits for its promise while the page
// keeps running.
//
// Each form is an object in Module.orvaneUsb.forms with the same calls:
// open(device), claim(n), release(n), close(), configuration(),
// out(endpoint, bytes, timeout), and for a reply post(endpoint, length),
// which starts waiting for it, awaitIn(length, timeout), which waits for
// what was posted, and giveUp(), which stops; in(endpoint, length, timeout)
// is the three in one. They answer libusb codes. The device the page chose
// (`chosen`) picks the form.
//
// The link's posted form (usb_link.cpp) submits its reply's transfer before
// the request; here that is post() before out(), carried out as libusb's
// asynchronous calls with one transfer at a time.
//
// WebUSB cannot cancel a transfer. A read that times out leaves its IN
// transfer outstanding, and the next read takes it over, so that a late
// reply is read by the next read, as it is with the native libusb: the
// link's own read that takes stale replies off before the next request
// (usb_link.cpp). A posted transfer that is cancelled ends at once, its IN
// transfer left to the next read likewise.
#include <emscripten.h>
#include <libusb.h>

#include <new>

#include "host.h"
#include "link_web.h"
#include "orvane.h"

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

// The one posted transfer, and whether it was cancelled.
libusb_transfer *posted = nullptr;
bool posted_cancelled = false;
// The browser's failure of the last posted transfer, as a libusb code.
int posted_failure = LIBUSB_ERROR_IO;

// Ends the posted transfer with status and runs its callback.
void end_posted(libusb_transfer_status status, int moved) {
  libusb_transfer *transfer = posted;
  posted = nullptr;
  transfer->status = status;
  transfer->actual_length = moved;
  transfer->callback(transfer);
}

} // namespace

// clang-format off
// Module.orvaneUsb holds the device the user chose (`chosen`, set by the
// page), the form that carries the link (`form`, and `kind`: "usb" or
// "hid") and the name of the last error the browser gave (`lastError`, for
// the page's messages).
EM_JS(void, web_usb_setup, (), {
  const link = Module.orvaneUsb || (Module.orvaneUsb = {});
  link.forms = link.forms || {};
  link.form = link.form || null;
  link.lastError = "";
  link.noted = function(error) {
    link.lastError = error && error.name ? error.name : String(error);
    return link.lastError;
  };
  link.code = function(error) {
    switch (link.noted(error)) {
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
  link.settled = function(promise) {
    return promise.then(function(r) { return {result: r}; },
                        function(e) { return {error: e}; });
  };

  const status = function(name) {
    if (name === "ok")
      return 0;
    return name === "stall" ? -9 : -8; // PIPE, OVERFLOW (babble)
  };
  const usb = link.forms.usb = {device: null, pendingIn: null};
  usb.open = async function(device) {
    try {
      if (!device.opened)
        await device.open();
    } catch (error) {
      return link.code(error);
    }
    usb.device = device;
    usb.pendingIn = null;
    return 0;
  };
  usb.claim = async function(number) {
    try {
      if (usb.device.configuration === null)
        await usb.device.selectConfiguration(1);
      await usb.device.claimInterface(number);
      return 0;
    } catch (error) {
      return link.code(error);
    }
  };
  usb.release = async function(number) {
    try {
      await usb.device.releaseInterface(number);
      return 0;
    } catch (error) {
      return link.code(error);
    }
  };
  usb.close = async function() {
    const device = usb.device;
    usb.device = null;
    usb.pendingIn = null;
    try {
      await device.close();
    } catch (error) {
      link.noted(error);
    }
  };
  usb.configuration = function() {
    if (!usb.device.opened)
      return -4;
    const configuration = usb.device.configuration;
    return configuration ? configuration.configurationValue : 0;
  };
  usb.out = async function(endpoint, bytes, timeout) {
    const sent = link.settled(usb.device.transferOut(endpoint, bytes));
    const outcome = await link.race(sent, timeout);
    if (outcome === null)
      return {code: -7, moved: 0}; // LIBUSB_ERROR_TIMEOUT
    if (outcome.error)
      return {code: link.code(outcome.error), moved: 0};
    return {code: status(outcome.result.status),
            moved: outcome.result.bytesWritten};
  };
  usb.post = function(endpoint, length) {
    if (!usb.pendingIn)
      usb.pendingIn = link.settled(usb.device.transferIn(endpoint, length));
    return 0;
  };
  usb.giveUp = function() {}; // the IN transfer stays for the next read
  usb.in = async function(endpoint, length, timeout) {
    usb.post(endpoint, length);
    return usb.awaitIn(length, timeout);
  };
  usb.awaitIn = async function(length, timeout) {
    const outcome = await link.race(usb.pendingIn, timeout);
    if (outcome === null)
      return {code: -7, bytes: null}; // still outstanding for the next read
    usb.pendingIn = null;
    if (outcome.error)
      return {code: link.code(outcome.error), bytes: null};
    const view = outcome.result.data;
    const bytes = view ? new Uint8Array(view.buffer, view.byteOffset,
                                        Math.min(view.byteLength, length))
                       : null;
    return {code: status(outcome.result.status), bytes: bytes};
  };
});

EM_ASYNC_JS(int, web_usb_open, (int vendor, int product), {
  const link = Module.orvaneUsb;
  const ours = function(d) {
    return d.vendorId == vendor && d.productId == product;
  };
  try {
    let device = link.chosen && ours(link.chosen) ? link.chosen : null;
    if (!device && navigator.usb)
      device = (await navigator.usb.getDevices()).find(ours);
    if (!device && navigator.hid)
      device = (await navigator.hid.getDevices()).find(ours);
    if (!device) {
      link.lastError = "NotFoundError";
      return -5; // LIBUSB_ERROR_NOT_FOUND
    }
    link.kind = typeof device.sendReport === "function" ? "hid" : "usb";
    const form = link.forms[link.kind];
    const code = await form.open(device);
    link.form = code === 0 ? form : null;
    return code;
  } catch (error) {
    return link.code(error);
  }
});

EM_ASYNC_JS(int, web_usb_claim, (int number), {
  const form = Module.orvaneUsb.form;
  return form ? await form.claim(number) : -4;
});

EM_ASYNC_JS(int, web_usb_release, (int number), {
  const form = Module.orvaneUsb.form;
  return form ? await form.release(number) : -4;
});

EM_ASYNC_JS(void, web_usb_close, (), {
  const link = Module.orvaneUsb;
  const form = link.form;
  link.form = null;
  if (form)
    await form.close();
});

EM_JS(int, web_usb_configuration, (), {
  const form = Module.orvaneUsb.form;
  return form ? form.configuration() : -4;
});

EM_ASYNC_JS(int, web_usb_transfer_out, (int endpoint, const uint8_t *data,
                                        int length, int *transferred,
                                        unsigned int timeout), {
  const form = Module.orvaneUsb.form;
  if (!form)
    return -4;
  const outcome = await form.out(endpoint, HEAPU8.slice(data, data + length),
                                 timeout);
  HEAP32[transferred >> 2] = outcome.moved;
  return outcome.code;
});

// The posted reply: started, awaited (LIBUSB_ERROR_TIMEOUT while it has not
// come), given up.
EM_JS(int, web_usb_post, (int endpoint, int length), {
  const form = Module.orvaneUsb.form;
  return form ? form.post(endpoint, length) : -4;
});

EM_ASYNC_JS(int, web_usb_await, (uint8_t *data, int length, int *transferred,
                                 unsigned int timeout), {
  const form = Module.orvaneUsb.form;
  if (!form)
    return -4;
  const outcome = await form.awaitIn(length, timeout);
  const moved = outcome.bytes ? Math.min(outcome.bytes.length, length) : 0;
  if (moved > 0)
    HEAPU8.set(outcome.bytes.subarray(0, moved), data);
  HEAP32[transferred >> 2] = moved;
  return outcome.code;
});

EM_JS(void, web_usb_give_up, (), {
  const form = Module.orvaneUsb.form;
  if (form)
    form.giveUp();
});

EM_ASYNC_JS(int, web_usb_transfer_in, (int endpoint, uint8_t *data,
                                       int length, int *transferred,
                                       unsigned int timeout), {
  const form = Module.orvaneUsb.form;
  if (!form)
    return -4;
  const outcome = await form.in(endpoint, length, timeout);
  const moved = outcome.bytes ? Math.min(outcome.bytes.length, length) : 0;
  if (moved > 0)
    HEAPU8.set(outcome.bytes.subarray(0, moved), data);
  HEAP32[transferred >> 2] = moved;
  return outcome.code;
});

// clang-format on

// The browser's own error, as the synchronous transfer would have given it.
int failed_transfer_result() { return posted_failure; }

// A request counts as sent when the browser took the whole report.
bool request_transfer_ok(int result, int transferred, int length) {
  return result == 0 && transferred == length;
}

// The page cannot see the system behind the browser.
void host_system(std::string *system, std::string *machine) {
  *system = "web browser (WebUSB)";
  *machine = "wasm32";
}

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  web_usb_setup();
  web_hid_form_setup();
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

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets != 0)
    return nullptr;
  return new (std::nothrow) libusb_transfer();
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer) {
  delete transfer;
}

// Only a reply is posted, one at a time.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer) {
  if (posted != nullptr)
    return LIBUSB_ERROR_BUSY;
  if (transfer->type != LIBUSB_TRANSFER_TYPE_INTERRUPT ||
      (transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  int code = web_usb_post(transfer->endpoint & 0x0F, transfer->length);
  if (code != 0)
    return code;
  posted = transfer;
  posted_cancelled = false;
  return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *transfer) {
  if (transfer != posted || posted_cancelled)
    return LIBUSB_ERROR_NOT_FOUND;
  posted_cancelled = true;
  return 0;
}

// Waits up to tv for the posted transfer; a cancelled one ends at once.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *,
                                                       struct timeval *tv,
                                                       int *) {
  if (posted == nullptr) {
    sleep_ms(static_cast<unsigned int>(tv->tv_sec * 1000 + tv->tv_usec / 1000));
    return 0;
  }
  if (posted_cancelled) {
    web_usb_give_up();
    end_posted(LIBUSB_TRANSFER_CANCELLED, 0);
    return 0;
  }
  // At least a millisecond: a time-out of 0 would wait for ever.
  const unsigned int wait_ms =
      static_cast<unsigned int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
  int moved = 0;
  const int code = web_usb_await(posted->buffer, posted->length, &moved,
                                 wait_ms > 0 ? wait_ms : 1);
  switch (code) {
  case LIBUSB_ERROR_TIMEOUT:
    return 0; // not yet
  case 0:
    end_posted(LIBUSB_TRANSFER_COMPLETED, moved);
    break;
  case LIBUSB_ERROR_PIPE:
    end_posted(LIBUSB_TRANSFER_STALL, moved);
    break;
  case LIBUSB_ERROR_OVERFLOW:
    end_posted(LIBUSB_TRANSFER_OVERFLOW, moved);
    break;
  case LIBUSB_ERROR_NO_DEVICE:
    end_posted(LIBUSB_TRANSFER_NO_DEVICE, 0);
    break;
  default:
    posted_failure = code;
    end_posted(LIBUSB_TRANSFER_ERROR, 0);
    break;
  }
  return 0;
}

} // extern "C"

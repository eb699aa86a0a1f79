// The link's WebHID form, for a board whose interface 0 declares the HID
// class. Its reports are the protocol's 34 bytes without a report ID: a
// request goes out as an output report, and every input report the board
// sends is a reply. The host's HID driver reads input reports whether or
// not anyone waits for them; a reply that comes after a read gave up is
// kept, and the next read takes it, as a late reply is read by the next
// read on the native link.
#include <emscripten.h>

#include "link_web.h"

// clang-format off
EM_JS(void, web_hid_form_install, (), {
  const link = Module.orvaneUsb;
  const hid = link.forms.hid = {device: null, reports: [], waiting: null,
                                arrival: null, delivered: undefined,
                                gone: false};
  const onReport = function(event) {
    if (event.reportId !== 0)
      return; // not one of the board's reports
    const view = event.data;
    const bytes = new Uint8Array(view.buffer.slice(
        view.byteOffset, view.byteOffset + view.byteLength));
    if (hid.waiting)
      hid.waiting(bytes);
    else
      hid.reports.push(bytes);
  };
  const onDisconnect = function(event) {
    if (event.device !== hid.device)
      return;
    hid.gone = true;
    if (hid.waiting)
      hid.waiting(null);
  };
  // A failed transfer of a board that went away is LIBUSB_ERROR_NO_DEVICE,
  // as on the native link; WebHID says only that sending failed.
  const lost = function() {
    return hid.gone || !hid.device.opened;
  };
  hid.open = async function(device) {
    try {
      if (!device.opened)
        await device.open();
    } catch (error) {
      return link.code(error);
    }
    hid.device = device;
    hid.reports = [];
    hid.gone = false;
    hid.giveUp();
    device.addEventListener("inputreport", onReport);
    navigator.hid.addEventListener("disconnect", onDisconnect);
    return 0;
  };
  // The host's HID driver holds the interface; opening the device is all
  // the claim there is.
  hid.claim = async function(number) {
    return number === 0 ? 0 : -5; // LIBUSB_ERROR_NOT_FOUND
  };
  hid.release = hid.claim;
  hid.close = async function() {
    const device = hid.device;
    hid.device = null;
    hid.reports = [];
    device.removeEventListener("inputreport", onReport);
    navigator.hid.removeEventListener("disconnect", onDisconnect);
    try {
      await device.close();
    } catch (error) {
      link.noted(error);
    }
  };
  hid.configuration = function() {
    return lost() ? -4 : 1;
  };
  // Reports have no endpoints in WebHID: output reports go out on the
  // interrupt OUT endpoint, input reports come in on the IN endpoint.
  hid.out = async function(endpoint, bytes, timeout) {
    if (lost())
      return {code: -4, moved: 0};
    const sent = link.settled(hid.device.sendReport(0, bytes));
    const outcome = await link.race(sent, timeout);
    if (outcome === null)
      return {code: -7, moved: 0};
    if (outcome.error) {
      link.noted(outcome.error);
      return {code: lost() ? -4 : -1, moved: 0};
    }
    return {code: 0, moved: bytes.length};
  };
  // Posted, the wait for the next input report starts before the request
  // goes out; a report already kept comes first, so none is waited for.
  hid.post = function(endpoint, length) {
    if (hid.arrival || hid.reports.length > 0)
      return 0;
    if (lost())
      return -4; // LIBUSB_ERROR_NO_DEVICE: nothing is posted
    hid.delivered = undefined;
    hid.arrival = new Promise(function(resolve) {
      hid.waiting = function(bytes) {
        hid.waiting = null;
        hid.delivered = bytes;
        resolve(bytes);
      };
    });
    return 0;
  };
  // A later report waits for the next read.
  hid.giveUp = function() {
    hid.waiting = null;
    hid.arrival = null;
  };
  hid.in = async function(endpoint, length, timeout) {
    const outcome = await hid.awaitIn(length, timeout, endpoint);
    if (outcome.code === -7)
      hid.giveUp();
    return outcome;
  };
  // The reports in the order they came: one delivered to the wait, then
  // those kept since.
  hid.awaitIn = async function(length, timeout, endpoint) {
    if (!hid.arrival && hid.reports.length > 0)
      return {code: 0, bytes: hid.reports.shift().subarray(0, length)};
    if (!hid.arrival && lost())
      return {code: -4, bytes: null};
    hid.post(endpoint, length);
    await link.race(hid.arrival, timeout);
    const delivered = hid.delivered;
    if (delivered === undefined)
      return {code: -7, bytes: null};
    hid.arrival = null;
    if (delivered === null)
      return {code: -4, bytes: null};
    return {code: 0, bytes: delivered.subarray(0, length)};
  };
});
// clang-format on

void web_hid_form_setup() { web_hid_form_install(); }

// Stand-ins for navigator.usb and navigator.hid whose one device is the
// emulated board (board.mjs, the board model in WebAssembly). Test-only:
// the browser tests put them in place before the page's scripts run, with
//   installStandIn({board: 'BOARD OPTIONS', chooser: 'pick' | 'cancel'})
// and reach the board through window.standIn.
//
// As in Chromium: both choosers need a user gesture; the USB chooser lists
// the board whatever its class, but an interface of the HID class cannot be
// claimed over WebUSB; the HID chooser lists only a board of the HID class
// (--interface-class hid), whose reports then travel as output and input
// reports without report IDs.
//
// Transfers complete in tasks of their own, as a real device's do, so that
// the page can repaint between them. An IN transfer stays pending while the
// board has no reply for it, and is served after the next OUT transfer; the
// board's replies to an HID device are read after each output report, as
// the host's HID driver reads them, whether the page waits for them or not.
function installStandIn(options) {
  'use strict';
  const tasks = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => tasks.shift()();
  const inTask = (fn) => {
    tasks.push(fn);
    channel.port2.postMessage(0);
  };
  const later = (fn) => new Promise((resolve, reject) => inTask(() => {
    try {
      resolve(fn());
    } catch (error) {
      reject(error);
    }
  }));
  const domError = (name, text) => new DOMException(text || name, name);
  // The page's own timers may be watched by a test; the board's are not
  // the page's.
  const boardTimer = window.setTimeout.bind(window);
  // A reply the board holds back (a late reply) comes by itself
  // options.lateMs after it was held, as a board's late reply does; without
  // it, it comes with the host's next transfer.
  const comeLate = (serve) => {
    if (options.lateMs !== undefined)
      boardTimer(serve, options.lateMs);
  };

  let board = null;
  // The board's result codes and endpoints, as its module gives them.
  let codes = null;
  let endpoints = null;
  const ready = import(options.url || '/standin/board.mjs')
    .then((factory) => factory.default())
    .then((module) => {
      if (module.ccall('board_create', 'number', ['string'],
                       [options.board || '']) !== 0)
        throw new Error('bad board options: ' + options.board);
      board = module;
      codes = {
        timeout: module._board_code_timeout(),
        gone: module._board_code_no_device(),
        stall: module._board_code_pipe(),
        babble: module._board_code_overflow(),
      };
      endpoints = {
        request: module._board_request_endpoint(),
        reply: module._board_reply_endpoint(),
      };
      for (const d of [device, hidDevice]) {
        d.vendorId = module._board_vendor_id();
        d.productId = module._board_product_id();
      }
      hidClass = module._board_interface_class() === 3;
      device.configurations[0].interfaces[0].alternates[0].interfaceClass =
          module._board_interface_class();
    });
  let hidClass = false;

  const scratch = () => {
    if (!scratch.at)
      scratch.at = board._malloc(64 + 12);
    return scratch.at;
  };
  const view = () => new DataView(board.HEAPU8.buffer);

  // What a WebUSB transfer turns the board's libusb code into.
  const outcome = (code) => {
    switch (code) {
    case codes.gone:
      throw domError('NotFoundError', 'The device was disconnected.');
    case codes.stall:
      return 'stall';
    case codes.babble:
      return 'babble';
    default:
      throw domError('NetworkError', 'A transfer error has occurred.');
    }
  };

  const record = {
    filters: null,
    hidFilters: null,
    choosers: [],     // 'usb' and 'hid', in the order the page opened them
    droppedAt: [],    // times at which the board let a reply go
    progress: [],     // the page's progress bar, sampled every frame
    usbCalls: [],     // 'out' and 'in': WebUSB transfers, in the order asked
  };
  const waitingIn = [];

  // An IN transfer is the board's to serve once it has something to say:
  // one submitted before its request (the link's posted form) waits for
  // the request, and is counted after it, as a transfer of the board.
  function serveIn() {
    while (waitingIn.length > 0 && device.opened) {
      const wait = waitingIn[0];
      const at = scratch();
      const pending = board._board_reply_pending();
      if (!pending && !board._board_gone())
        return;
      const code = board._board_reply(at, wait.length, at + 64, at + 68);
      const moved = view().getInt32(at + 64, true);
      const none = view().getInt32(at + 68, true) !== 0;
      if (none && code === codes.timeout) {
        if (pending) {
          record.droppedAt.push(performance.now());
          comeLate(serveIn);
        }
        return; // a real IN transfer just goes on waiting
      }
      waitingIn.shift();
      if (code === 0 || code === codes.babble || code === codes.stall) {
        const data = new DataView(board.HEAPU8.slice(at, at + moved).buffer);
        wait.resolve({status: code === 0 ? 'ok' : outcome(code), data});
      } else {
        try {
          outcome(code);
        } catch (error) {
          wait.reject(error);
        }
      }
    }
  }

  const device = {
    vendorId: 0,
    productId: 0,
    productName: 'Orvane (emulated)',
    manufacturerName: 'stand-in',
    serialNumber: '1',
    opened: false,
    configuration: null,
    configurations: [{configurationValue: 1, interfaces: [{
      interfaceNumber: 0,
      alternates: [{alternateSetting: 0, interfaceClass: 0xff,
                    interfaceSubclass: 0, interfaceProtocol: 0}],
    }]}],
    async open() {
      await ready;
      return later(() => {
        if (board._board_open() !== 0)
          throw domError('SecurityError', 'Access denied.');
        this.opened = true;
      });
    },
    async close() {
      return later(() => {
        this.opened = false;
        this.configuration = null;
        while (waitingIn.length > 0)
          waitingIn.shift().reject(
            domError('AbortError', 'The transfer was cancelled.'));
      });
    },
    async selectConfiguration(value) {
      return later(() => {
        if (!this.opened)
          throw domError('InvalidStateError', 'The device must be opened first.');
        this.configuration = {configurationValue: value, interfaces: []};
      });
    },
    async claimInterface(number) {
      return later(() => {
        if (this.opened && number === 0 && hidClass)
          throw domError('SecurityError',
                         'The requested interface implements a protected class.');
        if (!this.opened || number !== 0 || board._board_claim() !== 0)
          throw domError('InvalidStateError', 'Unable to claim interface.');
      });
    },
    async releaseInterface(number) {
      return later(() => {
        if (!this.opened || number !== 0 || board._board_release() !== 0)
          throw domError('InvalidStateError', 'Unable to release interface.');
      });
    },
    transferOut(endpoint, data) {
      record.usbCalls.push('out');
      return new Promise((resolve, reject) => inTask(() => {
        if (!this.opened || endpoint !== endpoints.request)
          return reject(domError('InvalidStateError', 'Not open.'));
        const bytes = new Uint8Array(ArrayBuffer.isView(data) ? data.buffer : data,
                                     data.byteOffset || 0, data.byteLength);
        const at = scratch();
        board.HEAPU8.set(bytes.subarray(0, 64), at);
        const code = board._board_request(at, bytes.length, at + 64);
        const moved = view().getInt32(at + 64, true);
        if (code === codes.timeout)
          return; // never completes: the host's time-out decides
        if (code === 0) {
          resolve({status: 'ok', bytesWritten: moved});
        } else {
          try {
            resolve({status: outcome(code), bytesWritten: 0});
          } catch (error) {
            reject(error);
          }
        }
        serveIn();
      }));
    },
    transferIn(endpoint, length) {
      record.usbCalls.push('in');
      return new Promise((resolve, reject) => inTask(() => {
        if (!this.opened || endpoint !== endpoints.reply)
          return reject(domError('InvalidStateError', 'Not open.'));
        waitingIn.push({length: Math.min(length, 64), resolve, reject});
        serveIn();
      }));
    },
  };

  const usb = {
    onconnect: null,
    ondisconnect: null,
    addEventListener() {},
    removeEventListener() {},
    async getDevices() {
      await ready;
      return record.filters && options.chooser !== 'cancel' ? [device] : [];
    },
    async requestDevice(request) {
      if (!navigator.userActivation.isActive)
        throw domError('SecurityError', 'Must be handling a user gesture to show a permission request.');
      record.choosers.push('usb');
      await ready;
      record.filters = request && request.filters;
      const wanted = (record.filters || []).some(
          (f) => f.vendorId === device.vendorId &&
                 (f.productId === undefined || f.productId === device.productId));
      if (options.chooser === 'cancel' || !wanted)
        throw domError('NotFoundError', 'No device selected.');
      return device;
    },
  };
  Object.defineProperty(Navigator.prototype, 'usb',
                        {configurable: true, get: () => usb});

  // ---- navigator.hid ----------------------------------------------------

  const hid = new EventTarget();
  const hidDevice = new EventTarget();

  // What the host's HID driver does with the board's replies: each one it
  // reads is an input report; a reply the board drops never comes.
  function serveReports() {
    while (hidDevice.opened) {
      const at = scratch();
      const pending = board._board_reply_pending();
      const code = board._board_reply(at, 64, at + 64, at + 68);
      const moved = view().getInt32(at + 64, true);
      const none = view().getInt32(at + 68, true) !== 0;
      if (none && code === codes.timeout) {
        if (pending) {
          record.droppedAt.push(performance.now());
          comeLate(serveReports);
        }
        return;
      }
      if (code === codes.gone)
        return unplugHid();
      if (code !== 0)
        continue; // a failed IN transfer: its reply is lost
      const event = new Event('inputreport');
      Object.defineProperties(event, {
        device: {value: hidDevice},
        reportId: {value: 0},
        data: {value: new DataView(board.HEAPU8.slice(at, at + moved).buffer)},
      });
      hidDevice.dispatchEvent(event);
      if (typeof hidDevice.oninputreport === 'function')
        hidDevice.oninputreport(event);
    }
  }

  function unplugHid() {
    hidDevice.opened = false;
    const event = new Event('disconnect');
    Object.defineProperty(event, 'device', {value: hidDevice});
    hid.dispatchEvent(event);
  }

  Object.assign(hidDevice, {
    vendorId: 0,
    productId: 0,
    productName: 'Orvane (emulated)',
    opened: false,
    oninputreport: null,
    collections: [{usagePage: 0xff00, usage: 1, type: 1, children: [],
                   inputReports: [{reportId: 0, items: [{reportSize: 8, reportCount: 34}]}],
                   outputReports: [{reportId: 0, items: [{reportSize: 8, reportCount: 34}]}],
                   featureReports: []}],
    async open() {
      await ready;
      return later(() => {
        if (board._board_open() !== 0)
          throw domError('NotAllowedError', 'Failed to open the device.');
        this.opened = true;
      });
    },
    async close() {
      return later(() => { this.opened = false; });
    },
    sendReport(reportId, data) {
      return new Promise((resolve, reject) => inTask(() => {
        if (!this.opened)
          return reject(domError('InvalidStateError', 'The device must be opened first.'));
        const bytes = new Uint8Array(ArrayBuffer.isView(data) ? data.buffer : data,
                                     data.byteOffset || 0, data.byteLength);
        if (reportId !== 0 || bytes.length !== 34)
          return reject(domError('NotAllowedError', 'Failed to write the report.'));
        const at = scratch();
        board.HEAPU8.set(bytes, at);
        const code = board._board_request(at, bytes.length, at + 64);
        if (code === codes.timeout)
          return; // never completes: the page's time-out decides
        if (code === codes.gone) {
          unplugHid();
          return reject(domError('NotAllowedError', 'Failed to write the report.'));
        }
        if (code !== 0)
          return reject(domError('NotAllowedError', 'Failed to write the report.'));
        resolve();
        serveReports();
      }));
    },
  });

  Object.assign(hid, {
    onconnect: null,
    ondisconnect: null,
    async getDevices() {
      await ready;
      return record.hidFilters && hidClass && options.chooser !== 'cancel'
          ? [hidDevice] : [];
    },
    async requestDevice(request) {
      if (!navigator.userActivation.isActive)
        throw domError('SecurityError', 'Must be handling a user gesture to show a permission request.');
      record.choosers.push('hid');
      await ready;
      record.hidFilters = request && request.filters;
      const wanted = (record.hidFilters || []).some(
          (f) => f.vendorId === hidDevice.vendorId &&
                 (f.productId === undefined || f.productId === hidDevice.productId));
      // The HID chooser lists HID devices only; cancelled, it gives none.
      return options.chooser !== 'cancel' && wanted && hidClass ? [hidDevice] : [];
    },
  });
  Object.defineProperty(Navigator.prototype, 'hid',
                        {configurable: true, get: () => hid});

  // Samples the progress bar at every frame the page paints.
  const sample = () => {
    const bar = document.querySelector('progress');
    if (bar) {
      const last = record.progress[record.progress.length - 1];
      if (last !== bar.value)
        record.progress.push(bar.value);
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);

  window.standIn = {
    ready,
    record,
    transfers() {
      return board._board_transfers();
    },
    replies() {
      return board._board_replies();
    },
    jtagSlot() {
      return board._board_jtag_slot();
    },
    inBootloader() {
      return board._board_in_bootloader() === 1;
    },
    // Flash content, as base64 so that it crosses to the test cheaply.
    read(address, length) {
      const flash = board._board_flash();
      let text = '';
      const bytes = board.HEAPU8.subarray(flash + address, flash + address + length);
      for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(text);
    },
    write(address, base64) {
      const text = atob(base64);
      const flash = board._board_flash();
      for (let i = 0; i < text.length; ++i)
        board.HEAPU8[flash + address + i] = text.charCodeAt(i);
    },
    async digest(address, length) {
      const flash = board._board_flash();
      const bytes = board.HEAPU8.slice(flash + address, flash + address + length);
      const hash = await crypto.subtle.digest('SHA-256', bytes);
      return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
    },
  };
}

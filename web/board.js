// The board: connecting through the browser's choosers, the slot table,
// the one step at a time that the buttons start, the confirmations, and
// what to say when a step fails.
import {elements, show} from './page.js';
import {call, flasher, loading} from './library.js';

const boardButtons = [elements.write, elements.start, elements.extract,
                      elements.jtag, elements.bootloader, elements.backup,
                      elements.restore, elements.compare];

export let connected = false;
let busy = false;
// What the slot table shows: per slot {state, name}, from the last read.
export let slots = [];

// A record's name: its bytes up to the first zero, anything that is not
// printable shown as an escape. Always put on the page as text.
function recordName(bytes) {
  let end = bytes.indexOf(0);
  if (end < 0)
    end = bytes.length;
  const text = new TextDecoder('utf-8').decode(bytes.subarray(0, end));
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g,
      (c) => '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

// web_info (flasher.cpp): firmware and card state, then 16 records of
// 80 bytes: state, core, ROM and image lengths, 64 name bytes.
function showInfo() {
  const base = flasher._web_info();
  const words = new Int32Array(flasher.HEAPU8.buffer, base, 2);
  const card = words[1] === 0;
  elements.boardState.textContent = 'Firmware version 0x' +
      words[0].toString(16).padStart(2, '0') + ', SD card ' +
      (card ? 'inserted (take it out before writing).' : 'not inserted.');
  const body = elements.slots.tBodies[0];
  body.textContent = '';
  slots = [];
  for (let slot = 0; slot < 16; ++slot) {
    const at = base + 8 + slot * 80;
    const fields = new Uint32Array(flasher.HEAPU8.buffer, at, 4);
    const name = recordName(flasher.HEAPU8.slice(at + 16, at + 80));
    const row = body.insertRow();
    const cells = [String(slot)];
    slots.push({state: fields[0], name});
    if (fields[0] === 0) {
      cells.push(name, fields[1].toLocaleString('en') + ' B',
                 fields[2].toLocaleString('en') + ' B',
                 fields[3].toLocaleString('en') + ' B');
    } else {
      cells.push(fields[0] === 1 ? 'empty' : 'no valid record', '', '', '');
    }
    for (const text of cells)
      row.insertCell().textContent = text;
  }
}

function setBusy(state) {
  busy = state;
  elements.connect.disabled = state;
  elements.connectHid.disabled = state;
  for (const button of boardButtons)
    button.disabled = state || !connected;
}

export async function readBoard() {
  if (await call('web_read_info', []) !== 0)
    return false;
  showInfo();
  return true;
}

const link = () => (flasher && flasher.orvaneUsb) || {};
const lastError = () => link().lastError || '';

function linkAdvice() {
  switch (lastError()) {
  case 'SecurityError':
  case 'NotAllowedError':
    if (link().kind === 'hid')
      return 'The browser may not open the board\'s HID device. On Linux, ' +
             'install the board\'s udev rule (60-orvane.rules, which ' +
             'covers its HID device too) and plug the board in again.';
    return 'The browser may not use the board. On Linux, install the ' +
           'board\'s udev rule (60-orvane.rules) and plug the board in ' +
           'again; on Windows, bind the WinUSB driver to its interface 0 ' +
           'once with a driver tool.';
  case 'InvalidStateError':
    return 'Another program or tab is using the board. Close it, then ' +
           'connect again.';
  case 'NotFoundError':
    return 'The board is gone. Plug it in and connect again.';
  default:
    return 'The board reported a failure or stopped answering (Details ' +
           'below name the step). Unplug it, plug it in again and connect ' +
           'again.';
  }
}

async function disconnect() {
  connected = false;
  slots = [];
  await call('web_disconnect', []);
}

// Ends a step whose transfer failed: the link is closed, so that the next
// step starts with a fresh one.
export async function failed(text) {
  const advice = linkAdvice();
  await disconnect();
  show(text.replace('%ADVICE%', advice), true);
}

// Runs one step at a time; the buttons are off while it runs. A step may
// return the button to go on with, which then takes the focus.
export function action(step) {
  return async (event) => {
    if (event)
      event.preventDefault();
    if (busy)
      return;
    setBusy(true);
    let next;
    try {
      next = await step();
    } finally {
      setBusy(false);
    }
    if (next)
      next.focus();
  };
}

// Asks before a step that changes what the board holds or does. Resolves
// to true only when the user chose `yes`; Cancel is the default.
export function confirmStep(text, yes) {
  const dialog = elements.confirm;
  elements.confirmText.textContent = text;
  elements.confirmYes.textContent = yes;
  return new Promise((resolve) => {
    const done = (answer) => {
      elements.confirmYes.onclick = null;
      elements.confirmNo.onclick = null;
      dialog.oncancel = null;
      if (dialog.open)
        dialog.close();
      resolve(answer);
    };
    elements.confirmYes.onclick = () => done(true);
    elements.confirmNo.onclick = () => done(false);
    dialog.oncancel = (event) => {
      event.preventDefault();
      done(false);
    };
    dialog.showModal();
    elements.confirmNo.focus();
  });
}

// "slot 3 holds “Name”" for every slot with a valid record among `which`.
function holding(which) {
  return which.filter((slot) => slots[slot] && slots[slot].state === 0)
      .map((slot) => 'slot ' + slot + ' holds “' + slots[slot].name + '”');
}

// Before a write or restore: says what would be replaced, if anything.
export async function replaceConfirmed(which, doing) {
  const valid = holding(which);
  if (valid.length === 0)
    return true;
  const list = valid.join(', ');
  const them = valid.length === 1 ? 'it' : 'them';
  return confirmStep(list.charAt(0).toUpperCase() + list.slice(1) + '. ' +
                     doing + ' replaces ' + them + '. Back ' + them +
                     ' up first if you may want ' + them + ' again.',
                     'Replace');
}

async function connectTo(device) {
  const m = await loading;
  if (connected)
    await disconnect();
  m.orvaneUsb = m.orvaneUsb || {};
  m.orvaneUsb.chosen = device;
  show('Connecting…');
  if (await call('web_connect', [0]) !== 0) {
    show('Could not open the board. ' + linkAdvice(), true);
    return;
  }
  connected = true;
  if (!await readBoard()) {
    await failed('Could not read the board. %ADVICE%');
    return;
  }
  show('Connected.');
}

// Interface 0 declares the HID class: Chromium refuses to let a page
// claim it over WebUSB, but offers the device in its HID chooser.
function hidClass(device) {
  const configuration = device.configuration || device.configurations[0];
  const interfaces = configuration ? configuration.interfaces : [];
  const first = interfaces.find((i) => i.interfaceNumber === 0);
  return !!first && first.alternates.some((a) => a.interfaceClass === 3);
}

const filters = (m) => [{vendorId: m._web_vendor_id(),
                         productId: m._web_product_id()}];

// What a write or a restore says when its verify found a difference, and
// when an SD card kept it from starting.
export function differenceText(again) {
  const count = flasher._web_difference_count();
  const first = flasher._web_difference_address();
  return 'Verify found ' + count + ' byte' + (count === 1 ? '' : 's') +
         ' that differ, the first at flash address 0x' +
         first.toString(16).padStart(8, '0') + '. ' + again;
}

export const sdCard = (verb) => 'An SD card is in the board. Take it out ' +
                                'and ' + verb + ' again; nothing was erased.';

export function setUpBoard() {
  elements.connect.addEventListener('click', action(async () => {
    const m = await loading;
    elements.hidStep.hidden = true;
    let device;
    try {
      device = await navigator.usb.requestDevice({filters: filters(m)});
    } catch (error) {
      show('No board was chosen. Click Connect and pick the Orvane in the ' +
           'browser\'s list; if it is not listed, check the cable.', true);
      return;
    }
    if (hidClass(device)) {
      if (!('hid' in navigator)) {
        show('This board presents itself as an HID device, which this ' +
             'browser cannot reach from a page. Use Chromium, Chrome or ' +
             'Edge.', true);
        return;
      }
      elements.hidStep.hidden = false;
      show('One more step: choose the board in the HID list.');
      return elements.connectHid;
    }
    await connectTo(device);
  }));

  elements.connectHid.addEventListener('click', action(async () => {
    const m = await loading;
    let devices = [];
    try {
      devices = await navigator.hid.requestDevice({filters: filters(m)});
    } catch (error) {
      devices = [];
    }
    if (devices.length === 0) {
      show('No board was chosen in the HID list. Click “Choose in the HID ' +
           'list” and pick the Orvane; if it is not listed, unplug the ' +
           'board and plug it in again (a program that used it may have ' +
           'taken it from the system\'s HID driver).', true);
      return;
    }
    elements.hidStep.hidden = true;
    await connectTo(devices[0]);
  }));

  elements.bootloader.addEventListener('click', action(async () => {
    if (!connected)
      return;
    if (!await confirmStep('Enter the bootloader? The board will stop its ' +
                           'firmware and start its bootloader. While it is ' +
                           'there it runs no core and does not answer this ' +
                           'page, which lets go of it.', 'Enter bootloader'))
      return;
    if (await call('web_bootloader', []) !== 0) {
      await failed('The request to enter the bootloader did not reach the ' +
                   'board. %ADVICE%');
      return;
    }
    await disconnect();
    show('The board is entering its bootloader. The page has let go of it; ' +
         'connect again once it runs its firmware again.');
  }));
}

// The page: the browser's device chooser, the form, the progress bar and
// the messages. Everything that touches the board, lays out an image or
// checks one is the device library's (flasher.wasm); this file only asks
// it and shows what it answers.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const elements = {
    connect: $('connect'), boardState: $('board-state'), slots: $('slots'),
    slot: $('slot'), core: $('core'), rom: $('rom'), name: $('name'),
    verify: $('verify'), write: $('write'), backup: $('backup'),
    start: $('start'), form: $('write-form'), progress: $('progress'),
    progressText: $('progress-text'), message: $('message'), log: $('log'),
  };
  const SLOT_SIZE = 0x100000;

  function show(text, problem) {
    elements.message.textContent = text;
    elements.message.className = problem ? 'problem' : '';
  }

  function log(line) {
    elements.log.textContent += line + '\n';
  }

  if (!('usb' in navigator)) {
    $('unsupported').hidden = false;
    elements.connect.disabled = true;
    return;
  }

  for (let i = 0; i < 16; ++i) {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = String(i);
    elements.slot.appendChild(option);
  }

  let flasher = null;
  let connected = false;
  let busy = false;
  const loading = createFlasher({print: log, printErr: log}).then((m) => {
    flasher = m;
    flasher.onProgress = progress;
    return m;
  });
  loading.catch((error) => {
    elements.connect.disabled = true;
    show('The page could not load its flashing code (' + error + '). ' +
         'Reload it; if that does not help, the site is incomplete.', true);
  });

  // ---- calls into the library -------------------------------------------

  async function call(name, args) {
    const m = await loading;
    return m.ccall(name, 'number', args.map(() => 'number'), args,
                   {async: true});
  }

  function withBytes(m, bytes) {
    const at = m._malloc(Math.max(bytes.length, 1));
    m.HEAPU8.set(bytes, at);
    return at;
  }

  function withText(m, text) {
    const size = m.lengthBytesUTF8(text) + 1;
    const at = m._malloc(size);
    m.stringToUTF8(text, at, size);
    return at;
  }

  const resultKey = (code) => flasher.UTF8ToString(flasher._web_result_key(code));

  // ---- progress ---------------------------------------------------------

  const PHASES = ['Erasing', 'Writing', 'Verifying', 'Reading'];
  let phaseStart = {phase: -1, time: 0};

  function size(bytes) {
    if (bytes >= SLOT_SIZE)
      return (bytes / SLOT_SIZE).toFixed(2) + ' MiB';
    return (bytes / 1024).toFixed(0) + ' KiB';
  }

  function progress(phase, fraction, done, total) {
    const now = performance.now();
    if (phase !== phaseStart.phase || done === 0)
      phaseStart = {phase, time: now};
    elements.progress.value = fraction;
    const seconds = (now - phaseStart.time) / 1000;
    let text = PHASES[phase] + ' ' + (fraction / 10).toFixed(1) + '% — ' +
               size(done) + ' of ' + size(total);
    if (seconds > 0.2 && done > 0) {
      const rate = done / seconds;
      text += ', ' + size(rate) + '/s, ' +
              Math.ceil((total - done) / rate) + ' s left';
    }
    elements.progressText.textContent = text;
  }

  // ---- the board --------------------------------------------------------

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
    for (let slot = 0; slot < 16; ++slot) {
      const at = base + 8 + slot * 80;
      const fields = new Uint32Array(flasher.HEAPU8.buffer, at, 4);
      const name = flasher.HEAPU8.slice(at + 16, at + 80);
      const row = body.insertRow();
      const cells = [String(slot)];
      if (fields[0] === 0) {
        cells.push(recordName(name), fields[1].toLocaleString('en') + ' B',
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
    for (const button of [elements.write, elements.backup, elements.start])
      button.disabled = state || !connected;
  }

  async function readBoard() {
    if (await call('web_read_info', []) !== 0)
      return false;
    showInfo();
    return true;
  }

  const lastError = () => (flasher && flasher.orvaneUsb &&
                           flasher.orvaneUsb.lastError) || '';

  function linkAdvice() {
    switch (lastError()) {
    case 'SecurityError':
    case 'NotAllowedError':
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
    await call('web_disconnect', []);
  }

  // Runs one step at a time; the buttons are off while it runs.
  function action(step) {
    return async (event) => {
      if (event)
        event.preventDefault();
      if (busy)
        return;
      setBusy(true);
      try {
        await step();
      } finally {
        setBusy(false);
      }
    };
  }

  elements.connect.addEventListener('click', action(async () => {
    const m = await loading;
    let device;
    try {
      device = await navigator.usb.requestDevice({filters: [
        {vendorId: m._web_vendor_id(), productId: m._web_product_id()}]});
    } catch (error) {
      show('No board was chosen. Click Connect and pick the Orvane in the ' +
           'browser\'s list; if it is not listed, check the cable.', true);
      return;
    }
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
      const advice = linkAdvice();
      await disconnect();
      show('Could not read the board. ' + advice, true);
      return;
    }
    show('Connected.');
  }));

  // ---- the form ---------------------------------------------------------

  elements.core.addEventListener('change', async () => {
    const file = elements.core.files[0];
    if (!file)
      return;
    const m = await loading;
    const at = withText(m, file.name);
    elements.name.value = m.UTF8ToString(m._web_core_name(at));
    m._free(at);
  });

  const REFUSALS = {
    'bad-slot': () => 'Choose a slot from 0 to 15.',
    'rom-required': () => 'Slot 0 holds the menu core and its ROM: choose a ' +
                          'ROM file as well.',
    'core-too-small': (f) => 'The bitstream is too small (' + f.core + ' bytes; ' +
                             'a core has at least 42). Choose the right file.',
    'too-large': (f) => 'The bitstream and ROM do not fit into a slot (' +
                        (f.core + f.rom + 99).toLocaleString('en') +
                        ' bytes; a slot holds 1,048,576). Choose smaller files.',
    'name-too-long': () => 'The name is longer than 63 bytes. Shorten it.',
  };

  const warnLeaving = (event) => {
    event.preventDefault();
    event.returnValue = '';
  };

  async function readFile(input) {
    const file = input.files[0];
    return file ? new Uint8Array(await file.arrayBuffer()) : null;
  }

  elements.form.addEventListener('submit', action(async () => {
    if (!connected)
      return;
    const m = await loading;
    const slot = Number(elements.slot.value);
    const core = await readFile(elements.core);
    if (!core) {
      show('Choose a bitstream file.', true);
      return;
    }
    const rom = await readFile(elements.rom);
    const name = elements.name.value;
    const lengths = {core: core.length, rom: rom ? rom.length : 0};
    const nameAt = withText(m, name);
    const refusal = resultKey(m._web_check_write(slot, lengths.core, rom ? 1 : 0,
                                                 lengths.rom, nameAt));
    if (refusal !== 'ok') {
      m._free(nameAt);
      show(REFUSALS[refusal](lengths) + ' Nothing was sent to the board.', true);
      return;
    }
    const coreAt = withBytes(m, core);
    const romAt = withBytes(m, rom || new Uint8Array(0));
    window.addEventListener('beforeunload', warnLeaving);
    show('Writing slot ' + slot + '…');
    let result;
    try {
      result = resultKey(await call('web_write', [slot, coreAt, lengths.core,
          rom ? 1 : 0, romAt, lengths.rom, nameAt,
          elements.verify.checked ? 1 : 0]));
    } finally {
      window.removeEventListener('beforeunload', warnLeaving);
      m._free(coreAt);
      m._free(romAt);
      m._free(nameAt);
    }
    if (result === 'ok') {
      const read = await readBoard();
      show('Slot ' + slot + ' written' +
           (elements.verify.checked ? ' and verified.' : '.') +
           (read ? '' : ' The slots could not be read again.'));
    } else if (result === 'sd-card') {
      show('An SD card is in the board. Take it out and write again; ' +
           'nothing was erased.', true);
    } else if (result === 'different') {
      const count = m._web_difference_count();
      const first = m._web_difference_address();
      show('Verify found ' + count + ' byte' + (count === 1 ? '' : 's') +
           ' that differ, the first at flash address 0x' +
           first.toString(16).padStart(8, '0') + '. Write the slot again.',
           true);
    } else if (REFUSALS[result]) {
      show(REFUSALS[result](lengths) + ' Nothing was sent to the board.', true);
    } else {
      const advice = linkAdvice();
      await disconnect();
      show('The write of slot ' + slot + ' failed and the slot is now ' +
           'unusable. ' + advice + ' Then write the slot again.', true);
    }
  }));

  elements.backup.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const slot = Number(elements.slot.value);
    show('Reading slot ' + slot + '…');
    if (await call('web_read_slot', [slot]) !== 0) {
      const advice = linkAdvice();
      await disconnect();
      show('The backup of slot ' + slot + ' failed. ' + advice, true);
      return;
    }
    const at = flasher._web_slot_data();
    const blob = new Blob([flasher.HEAPU8.slice(at, at + SLOT_SIZE)],
                          {type: 'application/octet-stream'});
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'orvane-slot' + slot + '.bin';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    show('Slot ' + slot + ' saved as ' + link.download + '.');
  }));

  elements.start.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const slot = Number(elements.slot.value);
    if (await call('web_start', [slot]) !== 0) {
      const advice = linkAdvice();
      await disconnect();
      show('The board did not start slot ' + slot + '. ' + advice, true);
      return;
    }
    show('Started the core in slot ' + slot + '.');
  }));
})();

// The page: the browser's device choosers, the forms, the confirmations,
// the progress bar and the messages. Everything that touches the board,
// lays out an image or checks one is the device library's (flasher.wasm);
// this file only asks it and shows what it answers.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const elements = {
    connect: $('connect'), boardState: $('board-state'), slots: $('slots'),
    hidStep: $('hid-step'), connectHid: $('connect-hid'),
    slot: $('slot'), core: $('core'), rom: $('rom'), name: $('name'),
    verify: $('verify'), write: $('write'), start: $('start'),
    extract: $('extract'), jtag: $('jtag'), bootloader: $('bootloader'),
    target: $('target'), backup: $('backup'), backupFile: $('backup-file'),
    restoreVerify: $('restore-verify'), restore: $('restore'),
    compare: $('compare'), form: $('write-form'), progress: $('progress'),
    progressText: $('progress-text'), message: $('message'), log: $('log'),
    confirm: $('confirm'), confirmText: $('confirm-text'),
    confirmYes: $('confirm-yes'), confirmNo: $('confirm-no'),
  };
  const SLOT_SIZE = 0x100000;
  const WHOLE_FLASH = -1;
  const boardButtons = [elements.write, elements.start, elements.extract,
                        elements.jtag, elements.bootloader, elements.backup,
                        elements.restore, elements.compare];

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
    for (const select of [elements.slot, elements.target]) {
      const option = document.createElement('option');
      option.value = String(i);
      option.textContent = select === elements.target ? 'slot ' + i : String(i);
      select.appendChild(option);
    }
  }
  const whole = document.createElement('option');
  whole.value = String(WHOLE_FLASH);
  whole.textContent = 'the whole flash (16 MiB)';
  elements.target.appendChild(whole);

  let flasher = null;
  let connected = false;
  let busy = false;
  // What the slot table shows: per slot {state, name}, from the last read.
  let slots = [];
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

  function duration(seconds) {
    if (seconds < 90)
      return seconds + ' s';
    return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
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
              duration(Math.ceil((total - done) / rate)) + ' left';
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

  async function readBoard() {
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
  async function failed(text) {
    const advice = linkAdvice();
    await disconnect();
    show(text.replace('%ADVICE%', advice), true);
  }

  // Runs one step at a time; the buttons are off while it runs. A step may
  // return the button to go on with, which then takes the focus.
  function action(step) {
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
  function confirmStep(text, yes) {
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
  async function replaceConfirmed(which, doing) {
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

  // ---- downloads --------------------------------------------------------

  // Hands the bytes to the browser as a download named `name`. The parts
  // may be views into the library's memory: the Blob takes its own copy.
  function save(parts, name) {
    const blob = new Blob(parts, {type: 'application/octet-stream'});
    const anchor = document.createElement('a');
    anchor.href = URL.createObjectURL(blob);
    anchor.download = name;
    document.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(anchor.href), 60000);
  }

  // ---- writing a slot ---------------------------------------------------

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

  function differenceText(again) {
    const count = flasher._web_difference_count();
    const first = flasher._web_difference_address();
    return 'Verify found ' + count + ' byte' + (count === 1 ? '' : 's') +
           ' that differ, the first at flash address 0x' +
           first.toString(16).padStart(8, '0') + '. ' + again;
  }

  const sdCard = (verb) => 'An SD card is in the board. Take it out and ' +
                           verb + ' again; nothing was erased.';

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
    if (!await replaceConfirmed([slot], 'Writing slot ' + slot)) {
      m._free(nameAt);
      show('Nothing was written.');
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
      show(sdCard('write'), true);
    } else if (result === 'different') {
      show(differenceText('Write the slot again.'), true);
    } else if (REFUSALS[result]) {
      show(REFUSALS[result](lengths) + ' Nothing was sent to the board.', true);
    } else {
      await failed('The write of slot ' + slot + ' failed and the slot is ' +
                   'now unusable. %ADVICE% Then write the slot again.');
    }
  }));

  elements.start.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const slot = Number(elements.slot.value);
    if (await call('web_start', [slot]) !== 0) {
      await failed('The board did not start slot ' + slot + '. %ADVICE%');
      return;
    }
    show('Started the core in slot ' + slot + '.');
  }));

  elements.jtag.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const slot = Number(elements.slot.value);
    if (!await confirmStep('Select slot ' + slot + ' for JTAG? The board ' +
                           'will make slot ' + slot + ' the slot that JTAG ' +
                           'work on the board goes to. Nothing is erased or ' +
                           'written.', 'Select slot ' + slot))
      return;
    if (await call('web_jtag', [slot]) !== 0) {
      await failed('The board did not select slot ' + slot + ' for JTAG. ' +
                   '%ADVICE%');
      return;
    }
    show('Slot ' + slot + ' selected for JTAG.');
  }));

  // The bitstream and the ROM of a slot, named as orvane extract names
  // them: the record's name reduced to letters, digits, '-' and '_'.
  elements.extract.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const m = await loading;
    const slot = Number(elements.slot.value);
    show('Reading slot ' + slot + '…');
    const result = resultKey(await call('web_extract', [slot]));
    const what = 'Slot ' + slot;
    if (result === 'empty') {
      show(what + ' is empty; there is nothing to extract.', true);
      return;
    }
    if (result === 'no-record') {
      show(what + ' holds no valid record, so its core cannot be told ' +
           'apart from its ROM. Nothing was saved.', true);
      return;
    }
    if (result === 'outside') {
      show('The record of ' + what.toLowerCase() + ' points outside the ' +
           'slot. Nothing was saved.', true);
      return;
    }
    if (result !== 'ok') {
      await failed('Reading ' + what.toLowerCase() + ' failed. Nothing was ' +
                   'saved. %ADVICE%');
      return;
    }
    const at = m._web_extracted();
    const [coreOffset, coreLength, romOffset, romLength] =
        new Uint32Array(m.HEAPU8.buffer, at, 4);
    const stem = m.UTF8ToString(at + 16);
    const data = m._web_slot_data();
    const names = [stem + '.rbf'];
    // The ROM first: the core is turned back into its bitstream in place.
    let rom = null;
    if (romLength > 0) {
      rom = new Blob([m.HEAPU8.subarray(data + romOffset,
                                        data + romOffset + romLength)]);
      names.push(stem + '.bin');
    }
    m._web_extract_core();
    save([m.HEAPU8.subarray(data + coreOffset, data + coreOffset + coreLength)],
         names[0]);
    if (rom)
      save([rom], names[1]);
    const name = slots[slot] && slots[slot].state === 0 && slots[slot].name
        ? ' (“' + slots[slot].name + '”)' : '';
    show(what + name + ' saved as ' + names.join(' and ') + '.');
  }));

  // ---- backups ----------------------------------------------------------

  const regionName = (target) =>
      target === WHOLE_FLASH ? 'the whole flash' : 'slot ' + target;

  // The chosen backup file, refused unless its size is the region's, before
  // anything reaches the board.
  function backupFile(m, target) {
    const file = elements.backupFile.files[0];
    if (!file) {
      show('Choose a backup file.', true);
      return null;
    }
    if (resultKey(m._web_check_backup(target, file.size)) === 'ok')
      return file;
    const wanted = m._web_backup_size(target);
    let hint = 'Choose a backup that the page or orvane read made.';
    if (file.size === m._web_backup_size(WHOLE_FLASH))
      hint = 'It has the size of a whole-flash backup: choose “the whole ' +
             'flash” to use it.';
    else if (file.size === SLOT_SIZE)
      hint = 'It has the size of a slot backup: choose a slot to use it.';
    show(file.name + ' holds ' + file.size.toLocaleString('en') +
         ' bytes; a backup of ' + regionName(target) + ' holds exactly ' +
         wanted.toLocaleString('en') + '. ' + hint +
         ' Nothing was sent to the board.', true);
    return null;
  }

  // Copies the file into the library's buffer piece by piece, so that the
  // page never holds a second copy of a 16 MiB backup.
  async function load(m, file, target) {
    const at = m._web_backup_buffer(target);
    if (!at)
      return false;
    const piece = 0x100000;
    for (let offset = 0; offset < file.size; offset += piece) {
      const bytes = await file.slice(offset, offset + piece).arrayBuffer();
      m.HEAPU8.set(new Uint8Array(bytes), at + offset);
    }
    return true;
  }

  const NO_MEMORY = 'The browser gave the page no room for 16 MiB. Close ' +
                    'other tabs and try again. Nothing was sent to the board.';

  elements.backup.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const m = await loading;
    const target = Number(elements.target.value);
    const what = regionName(target);
    show('Reading ' + what + '…');
    const result = resultKey(await call('web_backup', [target]));
    if (result === 'no-memory') {
      show(NO_MEMORY, true);
      return;
    }
    if (result !== 'ok') {
      await failed('The backup of ' + what + ' failed. %ADVICE%');
      return;
    }
    const at = m._web_backup_buffer(target);
    const name = target === WHOLE_FLASH ? 'orvane-flash.bin'
                                        : 'orvane-slot' + target + '.bin';
    save([m.HEAPU8.subarray(at, at + m._web_backup_size(target))], name);
    show(what.charAt(0).toUpperCase() + what.slice(1) + ' saved as ' +
         name + '.');
  }));

  elements.restore.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const m = await loading;
    const target = Number(elements.target.value);
    const file = backupFile(m, target);
    if (!file)
      return;
    const what = regionName(target);
    const which = target === WHOLE_FLASH ? slots.map((_, i) => i) : [target];
    if (!await replaceConfirmed(which, 'Restoring ' + what + ' from ' +
                                       file.name)) {
      show('Nothing was written.');
      return;
    }
    if (!await load(m, file, target)) {
      show(NO_MEMORY, true);
      return;
    }
    const verify = elements.restoreVerify.checked;
    window.addEventListener('beforeunload', warnLeaving);
    show('Restoring ' + what + '…');
    let result;
    try {
      result = resultKey(await call('web_restore', [target, verify ? 1 : 0]));
    } finally {
      window.removeEventListener('beforeunload', warnLeaving);
    }
    const What = what.charAt(0).toUpperCase() + what.slice(1);
    if (result === 'ok' || result === 'different') {
      const read = await readBoard();
      const again = read ? '' : ' The slots could not be read again.';
      if (result === 'different')
        show(differenceText('Restore it again.') + again, true);
      else
        show(What + ' restored from ' + file.name +
             (verify ? ' and verified.' : '.') + again);
    } else if (result === 'sd-card') {
      show(sdCard('restore'), true);
    } else {
      await failed('The restore of ' + what + ' failed and ' +
                   (target === WHOLE_FLASH ? 'the flash is' : 'the slot is') +
                   ' now unusable. %ADVICE% Then restore it again.');
    }
  }));

  elements.compare.addEventListener('click', action(async () => {
    if (!connected)
      return;
    const m = await loading;
    const target = Number(elements.target.value);
    const file = backupFile(m, target);
    if (!file)
      return;
    if (!await load(m, file, target)) {
      show(NO_MEMORY, true);
      return;
    }
    const what = regionName(target);
    show('Comparing ' + what + ' with ' + file.name + '…');
    const result = resultKey(await call('web_verify', [target]));
    const What = what.charAt(0).toUpperCase() + what.slice(1);
    if (result === 'ok') {
      show(What + ' holds the content of ' + file.name + '.');
    } else if (result === 'different') {
      const count = m._web_difference_count();
      show(What + ' differs from ' + file.name + ': ' + count + ' byte' +
           (count === 1 ? '' : 's') + ' differ, the first at flash address 0x' +
           m._web_difference_address().toString(16).padStart(8, '0') + '.',
           true);
    } else {
      await failed('Reading ' + what + ' back failed. %ADVICE%');
    }
  }));
})();

// Writing a slot, starting it, selecting it for JTAG and extracting its
// core and ROM.
import {elements, save, show, warnLeaving} from './page.js';
import {call, loading, resultKey, withBytes, withText} from './library.js';
import {action, confirmStep, connected, differenceText, failed, readBoard,
        replaceConfirmed, sdCard, slots} from './board.js';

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

async function readFile(input) {
  const file = input.files[0];
  return file ? new Uint8Array(await file.arrayBuffer()) : null;
}

export function setUpSlot() {
  elements.core.addEventListener('change', async () => {
    const file = elements.core.files[0];
    if (!file)
      return;
    const m = await loading;
    const at = withText(m, file.name);
    elements.name.value = m.UTF8ToString(m._web_core_name(at));
    m._free(at);
  });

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
}

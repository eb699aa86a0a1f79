// Backups of a slot or of the whole flash: saving, restoring and comparing.
import {SLOT_SIZE, WHOLE_FLASH, elements, save, show,
        warnLeaving} from './page.js';
import {call, loading, resultKey} from './library.js';
import {action, connected, differenceText, failed, readBoard,
        replaceConfirmed, sdCard, slots} from './board.js';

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

export function setUpBackups() {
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
}

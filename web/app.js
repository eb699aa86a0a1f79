// The page: the browser's device choosers, the forms, the confirmations,
// the progress bar and the messages. Everything that touches the board,
// lays out an image or checks one is the device library's (flasher.wasm);
// the page's modules only ask it and show what it answers. This one starts
// them, once it is clear that the browser reaches USB devices at all.
import {$, WHOLE_FLASH, elements} from './page.js';
import {startLoading} from './library.js';
import {setUpBoard} from './board.js';
import {setUpSlot} from './slot.js';
import {setUpBackups} from './backups.js';

if (!('usb' in navigator)) {
  $('unsupported').hidden = false;
  elements.connect.disabled = true;
} else {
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

  startLoading();
  setUpBoard();
  setUpSlot();
  setUpBackups();
}

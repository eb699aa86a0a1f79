// What every part of the page shares: its elements, the message line and
// the details, the progress bar, downloads.

export const $ = (id) => document.getElementById(id);
export const elements = {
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
export const SLOT_SIZE = 0x100000;
export const WHOLE_FLASH = -1;

export function show(text, problem) {
  elements.message.textContent = text;
  elements.message.className = problem ? 'problem' : '';
}

export function log(line) {
  elements.log.textContent += line + '\n';
}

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

export function progress(phase, fraction, done, total) {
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

// ---- downloads --------------------------------------------------------

// Hands the bytes to the browser as a download named `name`. The parts
// may be views into the library's memory: the Blob takes its own copy.
export function save(parts, name) {
  const blob = new Blob(parts, {type: 'application/octet-stream'});
  const anchor = document.createElement('a');
  anchor.href = URL.createObjectURL(blob);
  anchor.download = name;
  document.body.appendChild(anchor);
  anchor.click();
  anchor.remove();
  setTimeout(() => URL.revokeObjectURL(anchor.href), 60000);
}

// A write in progress: leaving the page would cut it short.
export const warnLeaving = (event) => {
  event.preventDefault();
  event.returnValue = '';
};

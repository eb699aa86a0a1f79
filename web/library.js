// The device library in WebAssembly (flasher.js, flasher.wasm): loading it
// and calling into it.
import {elements, log, progress, show} from './page.js';

// The library once loaded, and the promise of it.
export let flasher = null;
export let loading = null;

// Starts loading the library; its messages go to the details.
export function startLoading() {
  loading = createFlasher({print: log, printErr: log}).then((m) => {
    flasher = m;
    flasher.onProgress = progress;
    return m;
  });
  loading.catch((error) => {
    elements.connect.disabled = true;
    show('The page could not load its flashing code (' + error + '). ' +
         'Reload it; if that does not help, the site is incomplete.', true);
  });
}

// ---- calls into the library -------------------------------------------

export async function call(name, args) {
  const m = await loading;
  return m.ccall(name, 'number', args.map(() => 'number'), args,
                 {async: true});
}

export function withBytes(m, bytes) {
  const at = m._malloc(Math.max(bytes.length, 1));
  m.HEAPU8.set(bytes, at);
  return at;
}

export function withText(m, text) {
  const size = m.lengthBytesUTF8(text) + 1;
  const at = m._malloc(size);
  m.stringToUTF8(text, at, size);
  return at;
}

export const resultKey = (code) => flasher.UTF8ToString(flasher._web_result_key(code));

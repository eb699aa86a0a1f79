// The device library in WebAssembly (flasher.js, flasher.wasm): loading it
// and calling into it.
import {elements, log, progress, show} from './page.js';

// The library once loaded, and the promise of it.
export let flasher = null;
export let loading = null;

// Starts loading the library; its messages go to the details. The page's
// address may choose the link's form: ?link=posted (else plain).
export function startLoading() {
  loading = createFlasher({print: log, printErr: log}).then((m) => {
    flasher = m;
    flasher.onProgress = progress;
    const form = new URLSearchParams(window.location.search).get('link');
    if (form !== null) {
      const name = withText(m, form);
      const result = m._web_set_link_form(name);
      m._free(name);
      log(result === 0 ? 'link: ' + form
                       : 'link: no form "' + form + '", plain it is');
    }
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

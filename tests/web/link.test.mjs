// The link's web forms keep the native contract over WebUSB and over WebHID
// alike: libusb's codes and error lines, time-outs that end a lost reply,
// and a late reply taken off before the next request goes out (over WebUSB
// one IN transfer stays outstanding across a time-out and receives it; over
// WebHID the host's driver keeps the input report).
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {openPage, start} from './support.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env.stop(); });

const JTAG = 0x08; // the board echoes byte 2 of the request in reply byte 3
const FORMS = {usb: '', hid: '--interface-class hid '};

// Runs steps against the link in the page: ['write', opcode, argument] or
// ['read', timeout]. Each gives its result, the reply's byte 3, how long it
// took and what the timers that went off meanwhile were set for, and the
// library's lines.
async function run(form, board, steps, late = undefined) {
  const page = await openPage(env, {board: FORMS[form] + board, path: '/probe/', late});
  const outcome = await page.evaluate(async (form, steps) => {
    const lines = [];
    const m = await createProbe({print: (l) => lines.push(l), printErr: (l) => lines.push(l)});
    const filters = [{vendorId: m._probe_vendor_id(), productId: m._probe_product_id()}];
    const chosen = form === 'hid' ? (await navigator.hid.requestDevice({filters}))[0]
                                  : await navigator.usb.requestDevice({filters});
    m.orvaneUsb = {chosen};
    const call = (name, args) => m.ccall(name, 'number', args.map(() => 'number'),
                                         args, {async: true});
    const fired = [];
    const setTimer = window.setTimeout;
    window.setTimeout = function(handler, delay, ...rest) {
      if (typeof handler !== 'function')
        return setTimer(handler, delay, ...rest);
      return setTimer(function(...args) {
        fired.push(Number(delay) || 0);
        return handler.apply(this, args);
      }, delay, ...rest);
    };
    const results = [await call('probe_open', [])];
    for (const [kind, a, b] of steps) {
      const began = performance.now();
      const firedBefore = fired.length;
      const result = kind === 'write' ? await call('probe_write', [a, b])
                   : kind === 'link' ? await call('probe_set_link', [a])
                   : kind === 'jtag' ? await call('probe_jtag', [a])
                                     : await call('probe_read', [a]);
      results.push({result, byte3: m._probe_reply_byte(3),
                    ms: performance.now() - began, timers: fired.slice(firedBefore)});
    }
    return {results, lines, kind: m.orvaneUsb.kind,
            usbCalls: window.standIn.record.usbCalls};
  }, form, steps);
  await page.close();
  assert.equal(outcome.kind, form);
  return outcome;
}

for (const form of Object.keys(FORMS)) {
  test(`${form}: a late reply is taken off before the next request`, async () => {
    // The reply comes half its read's time-out after that read gave up:
    // within the wait for it that the next request makes first.
    const {results, lines} = await run(form, `--fault ${JTAG}#1/reply:late`, [
      ['write', JTAG, 5], ['read', 1000],
      ['write', JTAG, 9], ['read', 1000], ['read', 1000]], 1500);
    assert.equal(results[0], 0);
    assert.deepEqual(results.slice(1).map((r) => r.result), [0, -1, 0, 0, -1]);
    assert.equal(results[4].byte3, 9, 'its own reply, not the late one');
    assert.deepEqual(lines.filter((l) => l.startsWith('orvane_readdata')).length, 2);
    assert.match(lines.join('\n'),
                 /^orvane_readdata: ctx:0x[0-9a-f]+ dev:0x[0-9a-f]+ hdl:0x[0-9a-f]+ \(-7\) LIBUSB_ERROR_TIMEOUT - Operation timed out$/m);
  });

  test(`${form}: a lost reply ends the read at its time-out, and the link goes on`, async () => {
    const {results} = await run(form, `--fault ${JTAG}#1/reply:timeout`, [
      ['write', JTAG, 5], ['read', 300], ['write', JTAG, 9], ['read', 300]]);
    assert.equal(results[2].result, -1);
    // Ended by its own time-out, whatever else kept the machine busy.
    assert.ok(results[2].ms >= 290, `the read ended after ${results[2].ms} ms`);
    assert.ok(results[2].timers.includes(300), `timers: ${results[2].timers}`);
    assert.deepEqual(results[2].timers.filter((ms) => ms > 300), []);
    assert.equal(results[4].result, 0);
    assert.equal(results[4].byte3, 9);
  });
}

// Posted, the reply is asked for before the request goes out (WebUSB's IN
// transfer first; WebHID's wait for the input report), and everything ends
// as in the plain form: a late reply taken off before the next exchange, a
// lost one at its time-out, and the same lines.
for (const form of Object.keys(FORMS)) {
  test(`${form}: the posted form ends as the plain one`, async () => {
    const PLAIN = 0;
    const POSTED = 1;
    const cases = ['', `--fault ${JTAG}#1/reply:late`, `--fault ${JTAG}#2/reply:timeout`,
                   `--fault ${JTAG}#1:error=-1`];
    for (const board of cases) {
      const outcomes = [];
      for (const link of [PLAIN, POSTED]) {
        const {results, lines, usbCalls} = await run(form, board, [
          ['link', link], ['jtag', 5], ['jtag', 9], ['jtag', 3]]);
        outcomes.push({results: results.map((r) => r.result === undefined ? r : r.result),
                       lines: lines.map((l) => l.replace(/0x[0-9a-f]+/g, 'ADDRESS'))});
        if (form === 'usb' && board === '')
          assert.deepEqual(usbCalls.slice(-2), link === POSTED ? ['in', 'out'] : ['out', 'in']);
      }
      assert.deepEqual(outcomes[1], outcomes[0], `${form} ${board}`);
    }
  });
}

test('transfer failures print libusb\'s code and text', async () => {
  const TIMEOUT = [-7, 'LIBUSB_ERROR_TIMEOUT - Operation timed out', 'orvane_readdata'];
  // WebHID tells neither a short report nor a failed IN transfer: the
  // host's driver sends whole reports and retries a failed read, so that
  // the reply just never comes.
  const cases = [
    {board: `--fault ${JTAG}#1:gone`,
     usb: [-4, 'LIBUSB_ERROR_NO_DEVICE - No such device (it may have been disconnected)',
           'orvane_writedata']},
    {board: `--fault ${JTAG}#1:error=-1`,
     usb: [-1, 'LIBUSB_ERROR_IO - Input/output error', 'orvane_writedata']},
    {board: `--fault ${JTAG}#1:short=20`, usb: [0, 'OK', 'orvane_writedata'],
     hid: TIMEOUT},
    {board: `--fault ${JTAG}#1/reply:error=-1`,
     usb: [-1, 'LIBUSB_ERROR_IO - Input/output error', 'orvane_readdata'],
     hid: TIMEOUT},
    {board: `--fault ${JTAG}#1/reply:error=-9`,
     usb: [-9, 'LIBUSB_ERROR_PIPE - Pipe error', 'orvane_readdata'], hid: TIMEOUT},
  ];
  for (const form of Object.keys(FORMS)) {
    for (const c of cases) {
      const [code, text, op] = c[form] || c.usb;
      const {results, lines} = await run(form, c.board, [['write', JTAG, 5], ['read', 200]]);
      const failed = op === 'orvane_writedata' ? results[1] : results[2];
      assert.equal(failed.result, -1, `${form} ${c.board}`);
      const line = lines.find((l) => l.startsWith(op));
      assert.ok(line && line.endsWith(` (${code}) ${text}`), `${form} ${c.board}: ${line}`);
    }
  }
});

// The link's web form keeps the native contract: libusb's codes and error
// lines, time-outs that end a lost reply, and a late reply read by the next
// read (one IN transfer stays outstanding across a time-out).
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {openPage, start} from './support.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env.stop(); });

const JTAG = 0x08; // the board echoes byte 2 of the request in reply byte 3

// Runs steps against the link in the page: ['write', opcode, argument] or
// ['read', timeout]. Each gives its result, the reply's byte 3 and how long
// it took, and the library's lines.
async function run(board, steps) {
  const page = await openPage(env, {board, path: '/probe/'});
  const outcome = await page.evaluate(async (steps) => {
    const lines = [];
    const m = await createProbe({print: (l) => lines.push(l), printErr: (l) => lines.push(l)});
    await navigator.usb.requestDevice({filters: [
      {vendorId: m._probe_vendor_id(), productId: m._probe_product_id()}]});
    const call = (name, args) => m.ccall(name, 'number', args.map(() => 'number'),
                                         args, {async: true});
    const results = [await call('probe_open', [])];
    for (const [kind, a, b] of steps) {
      const began = performance.now();
      const result = kind === 'write' ? await call('probe_write', [a, b])
                                      : await call('probe_read', [a]);
      results.push({result, byte3: m._probe_reply_byte(3),
                    ms: performance.now() - began});
    }
    return {results, lines};
  }, steps);
  await page.close();
  return outcome;
}

test('a late reply is read by the next read', async () => {
  const {results, lines} = await run(`--fault ${JTAG}#1/reply:late`, [
    ['write', JTAG, 5], ['read', 200],
    ['write', JTAG, 9], ['read', 200], ['read', 200]]);
  assert.equal(results[0], 0);
  assert.deepEqual(results.slice(1).map((r) => r.result), [0, -1, 0, 0, 0]);
  assert.equal(results[4].byte3, 5, 'the late reply first');
  assert.equal(results[5].byte3, 9);
  assert.deepEqual(lines.filter((l) => l.startsWith('orvane_readdata')).length, 1);
  assert.match(lines.join('\n'),
               /^orvane_readdata: ctx:0x[0-9a-f]+ dev:0x[0-9a-f]+ hdl:0x[0-9a-f]+ \(-7\) LIBUSB_ERROR_TIMEOUT - Operation timed out$/m);
});

test('a lost reply ends the read at its time-out, and the link goes on', async () => {
  const {results} = await run(`--fault ${JTAG}#1/reply:timeout`, [
    ['write', JTAG, 5], ['read', 300], ['write', JTAG, 9], ['read', 300]]);
  assert.equal(results[2].result, -1);
  assert.ok(results[2].ms >= 290 && results[2].ms < 300 + 1000,
            `the read ended after ${results[2].ms} ms`);
  assert.equal(results[4].result, 0);
  assert.equal(results[4].byte3, 9);
});

test('transfer failures print libusb\'s code and text', async () => {
  const cases = [
    {board: `--fault ${JTAG}#1:gone`, code: -4,
     text: 'LIBUSB_ERROR_NO_DEVICE - No such device (it may have been disconnected)',
     op: 'orvane_writedata'},
    {board: `--fault ${JTAG}#1:short=20`, code: 0, text: 'OK', op: 'orvane_writedata'},
    {board: `--fault ${JTAG}#1/reply:error=-1`, code: -1,
     text: 'LIBUSB_ERROR_IO - Input/output error', op: 'orvane_readdata'},
    {board: `--fault ${JTAG}#1/reply:error=-9`, code: -9,
     text: 'LIBUSB_ERROR_PIPE - Pipe error', op: 'orvane_readdata'},
  ];
  for (const c of cases) {
    const {results, lines} = await run(c.board, [['write', JTAG, 5], ['read', 200]]);
    const failed = c.op === 'orvane_writedata' ? results[1] : results[2];
    assert.equal(failed.result, -1, c.board);
    const line = lines.find((l) => l.startsWith(c.op));
    assert.ok(line && line.endsWith(` (${c.code}) ${c.text}`), `${c.board}: ${line}`);
  }
});

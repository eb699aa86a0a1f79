// The page's backups, restores and comparisons of a slot or the whole
// flash, extract, and the board commands that ask first, in headless
// Chromium against the emulated board.
import assert from 'node:assert/strict';
import {readdirSync} from 'node:fs';
import {after, before, describe, test} from 'node:test';

import {
  FLASH_SIZE, SLOT_SIZE, answer, chooseBackup, connect, downloaded,
  downloadsTo, fillForm, flashDigest, idle, openPage, randomData, setFlash,
  sha256, slotCells, slotImage, start, transfers,
} from './support.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env.stop(); });

const WHOLE = '-1';
const randomFlash = () => randomData(FLASH_SIZE);

// A slot as a backup holds it: the image, then erased bytes.
function slotBackup(image) {
  const backup = Buffer.alloc(SLOT_SIZE, 0xff);
  image.copy(backup);
  return backup;
}

// Flash with valid records in the given slots and random bytes elsewhere.
function flashWith(records) {
  const flash = randomFlash();
  for (const [slot, name] of Object.entries(records))
    slotBackup(slotImage(randomData(3000), randomData(100), name))
        .copy(flash, Number(slot) * SLOT_SIZE);
  return flash;
}

describe('restore', () => {
  const cases = [
    {what: 'slot 0 over a valid record', target: '0', before: {0: 'Old menu'},
     asked: /^Slot 0 holds “Old menu”\. Restoring slot 0 from restore-0\.bin replaces it\./,
     file: () => slotBackup(slotImage(randomData(180000), randomData(20000), 'Menu again')),
     cells: {0: 'Menu again'}},
    // Mostly erased, so that the writer skips most of it; read back whole.
    {what: 'the whole flash', target: WHOLE, before: {2: 'Two', 11: 'Eleven'},
     asked: /^Slot 2 holds “Two”, slot 11 holds “Eleven”\. Restoring the whole flash/,
     file: () => {
       const flash = Buffer.alloc(FLASH_SIZE, 0xff);
       slotImage(randomData(100000), randomData(8192), 'Menu').copy(flash, 0);
       slotImage(randomData(40000), Buffer.alloc(0), 'Fifteen').copy(flash, 15 * SLOT_SIZE);
       randomData(5000).copy(flash, 7 * SLOT_SIZE);
       randomData(5000).copy(flash, 8 * SLOT_SIZE + 0x23456);
       return flash;
     },
     cells: {0: 'Menu', 2: 'empty', 7: 'no valid record', 8: 'empty',
             15: 'Fifteen'}},
  ];
  for (const c of cases) {
    test(`${c.what}: the flash equals the file, verified, the slots read again`, async () => {
      const flash = flashWith(c.before);
      const page = await openPage(env, {flash});
      await connect(page);
      const file = c.file();
      const name = `restore-${c.target === WHOLE ? 'all' : c.target}.bin`;
      await page.select('#target', c.target);
      await chooseBackup(page, name, file);
      assert.equal(await page.$eval('#restore-verify', (e) => e.checked), true);
      await page.click('#restore');
      assert.match(await answer(page, true), c.asked);

      // The file is copied into the library piece by piece: no second
      // copy of it stays in the page while the flash is written.
      const session = await page.createCDPSession();
      await page.waitForFunction(() =>
          document.getElementById('progress-text').textContent.startsWith('Writing'));
      await session.send('HeapProfiler.collectGarbage');
      const {backingStorageSize} = await session.send('Runtime.getHeapUsage');
      assert.ok(backingStorageSize < 4 << 20,
                `${backingStorageSize} bytes of array buffers while writing`);

      const what = c.target === WHOLE ? 'The whole flash' : `Slot ${c.target}`;
      assert.equal(await idle(page, 300000), `${what} restored from ${name} and verified.`);
      const expected = Buffer.from(flash);
      file.copy(expected, c.target === WHOLE ? 0 : Number(c.target) * SLOT_SIZE);
      assert.equal(await flashDigest(page), sha256(expected));
      for (const [slot, text] of Object.entries(c.cells))
        assert.equal((await slotCells(page, Number(slot)))[1], text);
      page.checkOwnFilesOnly();
      await page.close();
    });
  }

  test('a file of the wrong size is refused, with nothing sent', async () => {
    const cases = [
      {target: '3', size: 1000,
       text: /^short\.bin holds 1,000 bytes; a backup of slot 3 holds exactly 1,048,576\. Choose a backup/},
      {target: '3', size: FLASH_SIZE,
       text: /^short\.bin holds 16,777,216 bytes; a backup of slot 3 holds exactly 1,048,576\. It has the size of a whole-flash backup/},
      {target: WHOLE, size: SLOT_SIZE,
       text: /^short\.bin holds 1,048,576 bytes; a backup of the whole flash holds exactly 16,777,216\. It has the size of a slot backup/},
      {target: WHOLE, size: FLASH_SIZE + 1, text: /holds 16,777,217 bytes/},
    ];
    const page = await openPage(env);
    await connect(page);
    const sent = await transfers(page);
    for (const c of cases) {
      await page.select('#target', c.target);
      await chooseBackup(page, 'short.bin', Buffer.alloc(c.size, 0x11));
      for (const button of ['#restore', '#compare']) {
        await page.click(button);
        const text = await idle(page);
        assert.match(text, c.text, `${button} ${c.target} ${c.size}`);
        assert.match(text, /Nothing was sent to the board\.$/);
      }
    }
    assert.equal(await transfers(page), sent);
    await page.close();
  });
});

describe('verify against a backup', () => {
  test('equal, or the first difference and how many bytes differ', async () => {
    const flash = randomFlash();
    const page = await openPage(env, {flash});
    await connect(page);
    const slot = flash.subarray(4 * SLOT_SIZE, 5 * SLOT_SIZE);
    const changed = Buffer.from(slot);
    for (const offset of [0x1234, 0x1235, 0xfffff])
      changed[offset] ^= 0x40;
    const cases = [
      {bytes: slot, text: 'Slot 4 holds the content of backup.bin.'},
      {bytes: changed, text: 'Slot 4 differs from backup.bin: 3 bytes differ, ' +
                             'the first at flash address 0x00401234.'},
    ];
    await page.select('#target', '4');
    for (const c of cases) {
      await chooseBackup(page, 'backup.bin', c.bytes);
      await page.click('#compare');
      assert.equal(await idle(page), c.text);
    }
    assert.equal(await flashDigest(page), sha256(flash));
    page.checkOwnFilesOnly();
    await page.close();
  });
});

describe('whole-flash backup and extract', () => {
  test('a whole-flash backup downloads exactly the flash, with the progress bar', async () => {
    const flash = randomFlash();
    const page = await openPage(env, {flash});
    const folder = await downloadsTo(page, 'flash-download');
    await connect(page);
    await page.select('#target', WHOLE);
    await page.click('#backup');
    await page.waitForFunction(() => /^Reading [\d.]+% — [\d.]+ MiB of 16\.00 MiB, [\d.]+ (KiB|MiB)\/s, .* left$/
        .test(document.getElementById('progress-text').textContent), {timeout: 30000});
    assert.equal(await idle(page, 300000), 'The whole flash saved as orvane-flash.bin.');
    const saved = await downloaded(folder, 'orvane-flash.bin', FLASH_SIZE);
    assert.equal(sha256(saved), sha256(flash));
    const seen = await page.evaluate(() => window.standIn.record.progress);
    assert.ok(new Set(seen.filter((v) => v > 0 && v < 1000)).size >= 5);
    page.checkOwnFilesOnly();
    await page.close();
  });

  test('extract gives the bitstream and ROM under safe names', async () => {
    const cases = [
      {slot: 5, name: '<b>Core</b>/../x.rbf', rom: 777,
       files: ['_b_Core__b_____x_rbf.rbf', '_b_Core__b_____x_rbf.bin']},
      {slot: 7, name: '', rom: 0, files: ['slot7.rbf']},
    ];
    for (const c of cases) {
      const page = await openPage(env);
      const core = randomData(30001);
      const rom = randomData(c.rom);
      await setFlash(page, c.slot * SLOT_SIZE, slotImage(core, rom, c.name));
      const folder = await downloadsTo(page, `extract-${c.slot}`);
      await connect(page);
      await page.select('#slot', String(c.slot));
      await page.click('#extract');
      const shown = c.name ? ` (“${c.name}”)` : '';
      assert.equal(await idle(page),
                   `Slot ${c.slot}${shown} saved as ${c.files.join(' and ')}.`);
      assert.ok((await downloaded(folder, c.files[0], core.length)).equals(core));
      if (c.rom)
        assert.ok((await downloaded(folder, c.files[1], rom.length)).equals(rom));
      assert.deepEqual(readdirSync(folder).sort(), [...c.files].sort());
      page.checkOwnFilesOnly();
      await page.close();
    }
  });

  test('extract refuses an empty slot and a slot without a valid record', async () => {
    const page = await openPage(env);
    await setFlash(page, 2 * SLOT_SIZE, randomData(SLOT_SIZE));
    const folder = await downloadsTo(page, 'extract-refused');
    await connect(page);
    for (const [slot, text] of [[1, /^Slot 1 is empty/], [2, /^Slot 2 holds no valid record/]]) {
      await page.select('#slot', String(slot));
      await page.click('#extract');
      assert.match(await idle(page), text);
    }
    assert.deepEqual(readdirSync(folder), []);
    await page.close();
  });
});

describe('confirmations', () => {
  // Each step that changes what the board holds or does asks first, and
  // says what the board will do; declined, nothing reaches the board.
  const steps = [
    {what: 'write over a valid record', button: '#write',
     prepare: (page) => fillForm(page, {slot: 3, core: randomData(5000), rom: null, name: 'New'}),
     asked: /^Slot 3 holds “Three”\. Writing slot 3 replaces it\. Back it up first/},
    {what: 'restore a slot', button: '#restore',
     prepare: async (page) => {
       await page.select('#target', '3');
       await chooseBackup(page, 'three.bin', randomData(SLOT_SIZE));
     },
     asked: /^Slot 3 holds “Three”\. Restoring slot 3 from three\.bin replaces it\./},
    {what: 'select a slot for JTAG', button: '#jtag',
     prepare: (page) => page.select('#slot', '6'),
     asked: /^Select slot 6 for JTAG\? The board will make slot 6 the slot that JTAG work/},
    {what: 'enter the bootloader', button: '#bootloader', prepare: async () => {},
     asked: /^Enter the bootloader\? The board will stop its firmware and start its bootloader\./},
  ];
  for (const s of steps) {
    test(`${s.what}: declined, nothing is sent`, async () => {
      const page = await openPage(env);
      const flash = Buffer.alloc(FLASH_SIZE, 0xff);
      const three = slotImage(randomData(3000), randomData(100), 'Three');
      three.copy(flash, 3 * SLOT_SIZE);
      await setFlash(page, 3 * SLOT_SIZE, three);
      await connect(page);
      await s.prepare(page);
      const sent = await transfers(page);
      await page.click(s.button);
      assert.match(await answer(page, false), s.asked);
      await idle(page);
      assert.equal(await transfers(page), sent);
      assert.equal(await flashDigest(page), sha256(flash));
      assert.equal(await page.$eval('#confirm', (e) => e.open), false);
      await page.close();
    });
  }

  test('Escape declines too', async () => {
    const page = await openPage(env);
    await connect(page);
    const sent = await transfers(page);
    await page.click('#bootloader');
    await page.waitForSelector('#confirm[open]');
    await page.keyboard.press('Escape');
    await idle(page);
    assert.equal(await transfers(page), sent);
    assert.equal(await page.evaluate(() => window.standIn.inBootloader()), false);
    await page.close();
  });

  test('JTAG and the bootloader, confirmed', async () => {
    const page = await openPage(env);
    await connect(page);
    await page.select('#slot', '12');
    await page.click('#jtag');
    await answer(page, true);
    assert.equal(await idle(page), 'Slot 12 selected for JTAG.');
    assert.equal(await page.evaluate(() => window.standIn.jtagSlot()), 12);

    await page.click('#bootloader');
    await answer(page, true);
    assert.match(await idle(page), /^The board is entering its bootloader\. The page has let go of it/);
    assert.equal(await page.evaluate(() => window.standIn.inBootloader()), true);
    assert.equal(await page.$eval('#write', (e) => e.disabled), true);
    page.checkOwnFilesOnly();
    await page.close();
  });
});

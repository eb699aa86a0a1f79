// The page in headless Chromium against the emulated board.
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {
  FLASH_SIZE, SLOT_SIZE, afterLostReply, artifactsDir, chooseBackup, connect,
  downloaded, downloadsTo, fillForm, flashDigest, idle, openPage,
  randomData, setFlash, sha256, slotCells, slotImage, start, transfers,
  watchFailure,
} from './support.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env.stop(); });

// Random flash, so that a stray write or erase anywhere shows.
const randomFlash = () => randomData(FLASH_SIZE);

async function write(page) {
  await page.click('#write');
  return idle(page);
}

// How long the library waits for a block write's reply.
const BLOCK_REPLY_TIMEOUT_MS = 500;

// The board's interface declares the vendor class (the link over WebUSB)
// or the HID class (over WebHID, after a second chooser).
const HID = '--interface-class hid';

describe('writing a slot', () => {
  const cases = [
    {slot: 0, core: 200000, rom: 65536, name: 'Menu core',
     screenshot: 'after-write.png'},
    {slot: 3, core: 150001, rom: 0, coreFile: 'Arcade_Game.v2.rbf',
     derivedName: 'Arcade Game', leave: true},
    {slot: 9, core: 120000, rom: 4096, name: 'Over HID', board: HID},
  ];
  for (const c of cases) {
    test(`slot ${c.slot}${c.board ? ` (${c.board})` : ''}: the slot holds the image, nothing else changes`, async () => {
      const flash = randomFlash();
      const page = await openPage(env, {flash, board: c.board});
      await connect(page);
      const choosers = await page.evaluate(() => window.standIn.record.choosers);
      assert.deepEqual(choosers, c.board === HID ? ['usb', 'hid'] : ['usb']);
      const core = randomData(c.core);
      const rom = c.rom ? randomData(c.rom) : null;
      await fillForm(page, {slot: c.slot, core, rom, name: c.name, coreFile: c.coreFile});
      const name = await page.$eval('#name', (e) => e.value);
      assert.equal(name, c.name || c.derivedName);

      await page.click('#write');
      if (c.leave) {
        // Leaving while the write runs asks first; staying lets it finish.
        await page.waitForFunction(() => document.getElementById('progress').value > 100);
        const asked = new Promise((done) => page.once('dialog', async (dialog) => {
          done(dialog.type());
          await dialog.dismiss();
        }));
        await page.evaluate(() => { location.reload(); });
        assert.equal(await asked, 'beforeunload');
      }
      const message = await idle(page);
      assert.equal(message, `Slot ${c.slot} written and verified.`);

      const image = slotImage(core, rom || Buffer.alloc(0), name);
      image.copy(flash, c.slot * SLOT_SIZE);
      assert.equal(await flashDigest(page), sha256(flash));

      const seen = await page.evaluate(() => window.standIn.record.progress);
      const between = new Set(seen.filter((v) => v > 0 && v < 1000));
      assert.ok(between.size >= 5, `progress bar painted at ${[...between]}`);

      const cells = await slotCells(page, c.slot);
      assert.deepEqual(cells, [String(c.slot), name,
        `${core.length.toLocaleString('en')} B`,
        `${(rom ? rom.length : 0).toLocaleString('en')} B`,
        `${(3 + core.length + 96 + (rom ? rom.length : 0)).toLocaleString('en')} B`]);
      if (c.screenshot)
        await page.screenshot({path: join(artifactsDir, c.screenshot), fullPage: true});
      page.checkOwnFilesOnly();
      await page.close();
    });
  }

  test('verify finds a byte the board stored wrong', async () => {
    const address = 5 * SLOT_SIZE + 0x1234;
    const page = await openPage(env, {board: `--corrupt ${address}`});
    await connect(page);
    await fillForm(page, {slot: 5, core: randomData(100000), rom: null, name: 'x'});
    assert.equal(await write(page), 'Verify found 1 byte that differ, the first ' +
                 'at flash address 0x00501234. Write the slot again.');
    page.checkOwnFilesOnly();
    await page.close();
  });
});

describe('failures end in a clear message', () => {
  // What the user does into slot 3, and what the page then says.
  const actions = {
    write: {
      start: async (page) => {
        await fillForm(page, {slot: 3, core: randomData(100000), rom: null, name: 'x'});
        await page.click('#write');
      },
      failed: /^The write of slot 3 failed and the slot is now unusable\./,
      again: /Then write the slot again\.$/,
    },
    restore: {
      start: async (page) => {
        await page.select('#target', '3');
        await chooseBackup(page, 'slot3.bin', randomData(SLOT_SIZE));
        await page.click('#restore');
      },
      failed: /^The restore of slot 3 failed and the slot is now unusable\. The board reported a failure or stopped answering/,
      again: /Then restore it again\.$/,
    },
  };
  // A write block's reply (opcode 2) is the 500th (the 700th in a restore,
  // past its erases); its read times out after BLOCK_REPLY_TIMEOUT_MS.
  const cases = [
    {action: 'write', what: 'refused erase', board: '--erase-fail 49'},
    {action: 'write', what: 'lost reply', board: '--fault 2#500/reply:timeout', timed: true},
    {action: 'write', what: 'lost reply over HID',
     board: `${HID} --fault 2#500/reply:timeout`, timed: true},
    {action: 'write', what: 'late reply', board: '--fault 2#500/reply:late', timed: true},
    {action: 'write', what: 'board gone', board: '--fault 2#500:gone', advice: 'Plug it in'},
    // The link is closed until the user connects again.
    {action: 'restore', what: 'lost reply', board: '--fault 2#700/reply:timeout',
     timed: true, closed: '#restore'},
  ];
  for (const c of cases) {
    test(`${c.action}: ${c.what}`, async () => {
      const action = actions[c.action];
      const page = await openPage(env, {board: c.board});
      await connect(page);
      await watchFailure(page);
      await action.start(page);
      const message = await idle(page, 15000);
      assert.match(message, action.failed);
      assert.match(message, action.again);
      if (c.advice)
        assert.match(message, new RegExp(c.advice));
      if (c.timed) {
        // The failure comes at the reply's time-out: the page waited for
        // it, for nothing longer, and sent nothing more to the board.
        const lost = await afterLostReply(page);
        assert.equal(lost.dropped, 1);
        assert.ok(lost.shown, 'no failure shown');
        assert.ok(lost.timers.includes(BLOCK_REPLY_TIMEOUT_MS),
                  `timers after the reply was lost: ${lost.timers}`);
        assert.deepEqual(lost.timers.filter((ms) => ms > BLOCK_REPLY_TIMEOUT_MS), []);
        assert.equal(lost.requests, 0, 'requests after the reply was lost');
      }
      if (c.closed)
        assert.equal(await page.$eval(c.closed, (e) => e.disabled), true);
      const log = await page.$eval('#log', (e) => e.textContent);
      if (c.board.includes('reply'))
        assert.match(log, /orvane_readdata: .* \(-7\) LIBUSB_ERROR_TIMEOUT/);
      page.checkOwnFilesOnly();
      await page.close();
    });
  }
});

describe('refusals', () => {
  test('the device chooser cancelled', async () => {
    const page = await openPage(env, {chooser: 'cancel'});
    await connect(page);
    assert.match(await page.$eval('#message', (e) => e.textContent),
                 /^No board was chosen\./);
    assert.equal(await transfers(page), 0);
    assert.equal(await page.$eval('#write', (e) => e.disabled), true);
    const filters = await page.evaluate(() => window.standIn.record.filters);
    assert.equal(filters.length, 1);
    await page.close();
  });

  test('no permission to open the board', async () => {
    const page = await openPage(env, {board: '--link-fault open'});
    await connect(page);
    const message = await page.$eval('#message', (e) => e.textContent);
    assert.match(message, /^Could not open the board\. The browser may not use the board\./);
    assert.match(message, /udev rule/);
    assert.match(message, /WinUSB/);
    assert.equal(await page.$eval('#write', (e) => e.disabled), true);
    await page.close();
  });

  test('an SD card in the board: nothing erased', async () => {
    const flash = randomFlash();
    const page = await openPage(env, {board: '--sd 0', flash});
    await connect(page);
    assert.match(await page.$eval('#board-state', (e) => e.textContent),
                 /SD card inserted/);
    await fillForm(page, {slot: 2, core: randomData(5000), rom: null, name: 'x'});
    assert.equal(await write(page),
                 'An SD card is in the board. Take it out and write again; ' +
                 'nothing was erased.');
    assert.equal(await flashDigest(page), sha256(flash));
    await page.close();
  });

  const cases = [
    {what: 'a bitstream under 42 bytes', slot: 4, core: 41,
     message: /^The bitstream is too small \(41 bytes/},
    {what: 'an image over a slot', slot: 4, core: SLOT_SIZE - 99, rom: 1,
     message: /^The bitstream and ROM do not fit into a slot/},
    {what: 'slot 0 without a ROM', slot: 0, core: 1000,
     message: /^Slot 0 holds the menu core and its ROM/},
    {what: 'a name over 63 bytes', slot: 4, core: 1000, name: 'é'.repeat(32),
     message: /^The name is longer than 63 bytes/},
  ];
  for (const c of cases) {
    test(`${c.what}: nothing sent`, async () => {
      const page = await openPage(env);
      await connect(page);
      await fillForm(page, {slot: c.slot, core: randomData(c.core),
                            rom: c.rom ? randomData(c.rom) : null, name: c.name || 'x'});
      const before = await transfers(page);
      const message = await write(page);
      assert.match(message, c.message);
      assert.match(message, /Nothing was sent to the board\.$/);
      assert.equal(await transfers(page), before);
      await page.close();
    });
  }

  test('no WebUSB: the page says so', async () => {
    const page = await openPage(env, {usb: false});
    assert.equal(await page.$eval('#unsupported', (e) => e.hidden), false);
    assert.equal(await page.$eval('#connect', (e) => e.disabled), true);
    await page.close();
  });
});

describe('reading the board', () => {
  test('a backup downloads exactly the slot', async () => {
    const flash = randomFlash();
    const page = await openPage(env, {flash});
    const downloads = await downloadsTo(page, 'downloads');
    await connect(page);
    await page.select('#target', '6');
    await page.click('#backup');
    assert.equal(await idle(page), 'Slot 6 saved as orvane-slot6.bin.');
    const saved = await downloaded(downloads, 'orvane-slot6.bin', SLOT_SIZE);
    assert.ok(saved.equals(flash.subarray(6 * SLOT_SIZE, 7 * SLOT_SIZE)));
    page.checkOwnFilesOnly();
    await page.close();
  });

  test('a record name holding markup shows as text', async () => {
    const page = await openPage(env);
    const name = '<img src=x id=injected>\x07';
    await setFlash(page, 2 * SLOT_SIZE, slotImage(randomData(300), Buffer.alloc(0), name));
    await connect(page);
    const cells = await slotCells(page, 2);
    assert.equal(cells[1], '<img src=x id=injected>\\x07');
    assert.equal(await page.$('#injected'), null);
    assert.deepEqual((await slotCells(page, 1)).slice(0, 2), ['1', 'empty']);
    page.checkOwnFilesOnly();
    await page.close();
  });

  // ?link=posted in the page's address asks for each reply before its
  // request goes out (WebUSB's IN transfer first); the page reads the same.
  test('the link form from the address', async () => {
    const slots = {};
    for (const link of ['', 'posted']) {
      const page = await openPage(env, {path: link ? `/?link=${link}` : '/'});
      await connect(page);
      slots[link] = await page.$eval('#slots tbody', (e) => e.textContent);
      const calls = await page.evaluate(() => window.standIn.record.usbCalls);
      const log = await page.$eval('#log', (e) => e.textContent);
      if (link) {
        assert.match(log, /link: posted/);
        assert.deepEqual(calls.slice(-2), ['in', 'out']);
      } else {
        assert.doesNotMatch(log, /link: /);
        assert.deepEqual(calls.slice(-2), ['out', 'in']);
      }
      await page.close();
    }
    assert.deepEqual(slots.posted, slots['']);
  });

  test('start a slot', async () => {
    const page = await openPage(env);
    await connect(page);
    await page.select('#slot', '7');
    await page.click('#start');
    assert.equal(await idle(page), 'Started the core in slot 7.');
    assert.match(await page.$eval('#log', (e) => e.textContent),
                 /Started Core in Slot 7/);
    await page.close();
  });
});

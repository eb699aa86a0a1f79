// What the browser tests share: the server, headless Chromium, a page with
// the stand-in board in place of navigator.usb, and an account of the slot
// image written independently of the device library.
import assert from 'node:assert/strict';
import {createHash, randomBytes} from 'node:crypto';
import {existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync,
        writeFileSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import puppeteer from 'puppeteer-core';

import {serve} from '../../web/serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.BUILD_DIR || join(here, '../../build-web'));
export const artifactsDir = join(buildDir, 'test-artifacts');
const filesDir = join(buildDir, 'test-files');
mkdirSync(artifactsDir, {recursive: true});
mkdirSync(filesDir, {recursive: true});

export const SLOT_SIZE = 0x100000;
export const FLASH_SIZE = 0x1000000;
const SECTOR_SIZE = 0x10000;
const standInSource = readFileSync(join(buildDir, 'standin/standin.js'), 'utf8');

export async function start() {
  const server = await serve({
    '/': join(buildDir, 'site'),
    '/standin/': join(buildDir, 'standin'),
    '/probe/': join(buildDir, 'probe'),
  });
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update',
           '--disable-sync'],
  });
  const origin = `http://127.0.0.1:${server.port}`;
  return {
    origin,
    browser,
    async stop() {
      await browser.close();
      await new Promise((done) => server.close(done));
    },
  };
}

// A page with the stand-in installed. board: board options as for
// ORVANE_EMU; chooser: 'pick' or 'cancel'; late: ms after which a reply
// held back by a late-reply fault comes by itself; usb: false for a browser
// without WebUSB. Records every request and every console error.
export async function openPage(env, {board = '', chooser = 'pick', usb = true,
                                     flash = null, path = '/',
                                     late = undefined} = {}) {
  const page = await env.browser.newPage();
  await page.setViewport({width: 800, height: 1000});
  const requests = [];
  const problems = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('console', (message) => {
    if (message.type() === 'error')
      problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  if (usb) {
    await page.evaluateOnNewDocument(
      `${standInSource}\ninstallStandIn(${JSON.stringify({board, chooser, lateMs: late})});`);
  } else {
    await page.evaluateOnNewDocument(() => {
      delete Navigator.prototype.usb;
    });
  }
  await page.goto(env.origin + path, {waitUntil: 'load'});
  if (usb) {
    await page.evaluate(() => window.standIn.ready);
    if (flash)
      await setFlash(page, 0, flash);
  }
  // The site's files, the stand-in's (the tests' own) and downloads the
  // page made itself.
  const own = new Set(readdirSync(join(buildDir, 'site')).map((f) => `${env.origin}/${f}`));
  own.add(`${env.origin}/`);
  page.checkOwnFilesOnly = () => {
    const foreign = requests.filter((url) => !own.has(url) &&
                                             !url.startsWith(`${env.origin}/standin/`) &&
                                             !url.startsWith(`blob:${env.origin}/`));
    assert.deepEqual(foreign, [], 'requests beyond the page\'s own files');
    assert.deepEqual(problems, [], 'errors in the page');
  };
  return page;
}

export async function setFlash(page, address, bytes) {
  for (let at = 0; at < bytes.length; at += SLOT_SIZE) {
    const part = bytes.subarray(at, Math.min(at + SLOT_SIZE, bytes.length));
    await page.evaluate((a, b) => window.standIn.write(a, b), address + at,
                        Buffer.from(part).toString('base64'));
  }
}

export async function readFlash(page, address, length) {
  const text = await page.evaluate((a, n) => window.standIn.read(a, n), address, length);
  return Buffer.from(text, 'base64');
}

export const flashDigest = (page) =>
  page.evaluate((n) => window.standIn.digest(0, n), FLASH_SIZE);
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const transfers = (page) => page.evaluate(() => window.standIn.transfers());

// Random bytes without 0xFF, so that the writer has nothing to skip.
export function randomData(length) {
  const bytes = randomBytes(length);
  for (let i = 0; i < bytes.length; ++i)
    if (bytes[i] === 0xff)
      bytes[i] = 0x5a;
  return bytes;
}

export function file(name, bytes) {
  const path = join(filesDir, name);
  writeFileSync(path, bytes);
  return path;
}

// The slot image, laid out from the image format alone: prefix, core with
// every byte's bits reversed, the 96-byte record, ROM, then erased bytes
// to the end of the last sector.
export function slotImage(core, rom, name) {
  const reverse = (b) => {
    let r = 0;
    for (let bit = 0; bit < 8; ++bit)
      if (b & (1 << bit))
        r |= 0x80 >> bit;
    return r;
  };
  const romOffset = 3 + core.length + 96;
  const length = Math.ceil((romOffset + rom.length) / SECTOR_SIZE) * SECTOR_SIZE;
  const image = Buffer.alloc(length, 0xff);
  image[0] = romOffset >>> 16;
  image[1] = (romOffset >>> 8) & 0xff;
  image[2] = romOffset & 0xff;
  for (let i = 0; i < core.length; ++i)
    image[3 + i] = reverse(core[i]);
  const record = Buffer.alloc(96, 0);
  record.write('orvk', 0, 'latin1');
  [1, core.length, 3, rom.length, romOffset].forEach((v, i) =>
    record.writeUInt32BE(v, 4 + 4 * i));
  Buffer.from(name, 'utf8').copy(record, 24, 0, 63);
  record.writeUInt32BE(96, 88);
  record.writeUInt32BE(3 + core.length, 92);
  record.copy(image, 3 + core.length);
  Buffer.from(rom).copy(image, romOffset);
  return image;
}

// Connects with the keyboard, as a user without a mouse would; for a board
// of the HID class, through the second chooser the page then offers.
export async function connect(page) {
  await page.focus('#connect');
  await page.keyboard.press('Enter');
  await idle(page);
  if (await page.$eval('#hid-step', (e) => !e.hidden)) {
    await page.keyboard.press('Enter'); // the page focused its button
    await idle(page);
  }
}

// Waits for the page's confirmation, answers it and returns its text.
export async function answer(page, yes) {
  await page.waitForSelector('#confirm[open]', {timeout: 10000});
  const text = await page.$eval('#confirm-text', (e) => e.textContent);
  await page.click(yes ? '#confirm-yes' : '#confirm-no');
  return text;
}

// Lets the page's downloads land in a fresh folder of their own.
export async function downloadsTo(page, name) {
  const folder = join(artifactsDir, name);
  rmSync(folder, {recursive: true, force: true});
  mkdirSync(folder, {recursive: true});
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior',
                     {behavior: 'allow', downloadPath: folder});
  return folder;
}

// The bytes of a download once the browser has finished it.
export async function downloaded(folder, name, length) {
  const path = join(folder, name);
  for (let i = 0; i < 400; ++i) {
    if (existsSync(path) && statSync(path).size === length)
      return readFileSync(path);
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`no download ${name} of ${length} bytes in ${readdirSync(folder)}`);
}

export async function chooseBackup(page, name, bytes) {
  const input = await page.$('#backup-file');
  await input.uploadFile(file(name, bytes));
}

// From now on the page notes, by its own clock, when its message first
// tells of a failure (failureShownAt), when each timer it set went off and
// how long it was set for (firedTimers), and when each request went to the
// board (requestsAt). How long the page's own work takes depends on how
// busy the machine is; what it waited for and what it sent do not.
export async function watchFailure(page) {
  await page.evaluate(async () => {
    window.failureShownAt = null;
    const message = document.getElementById('message');
    new MutationObserver(() => {
      if (window.failureShownAt === null && / failed /.test(message.textContent))
        window.failureShownAt = performance.now();
    }).observe(message, {childList: true, characterData: true, subtree: true});
    window.firedTimers = [];
    const setTimer = window.setTimeout;
    window.setTimeout = function(handler, delay, ...rest) {
      if (typeof handler !== 'function')
        return setTimer(handler, delay, ...rest);
      return setTimer(function(...args) {
        window.firedTimers.push({delay: Number(delay) || 0, at: performance.now()});
        return handler.apply(this, args);
      }, delay, ...rest);
    };
    window.requestsAt = [];
    const noted = (send) => function(...args) {
      window.requestsAt.push(performance.now());
      return send.apply(this, args);
    };
    for (const device of await navigator.usb.getDevices())
      device.transferOut = noted(device.transferOut);
    if (navigator.hid)
      for (const device of await navigator.hid.getDevices())
        device.sendReport = noted(device.sendReport);
  });
}

// What the page did from the moment the board let a reply go until it
// showed the failure: the timers that went off and the requests it sent.
export async function afterLostReply(page) {
  return page.evaluate(() => {
    const dropped = window.standIn.record.droppedAt;
    const from = dropped[0];
    const to = window.failureShownAt;
    const within = (at) => at >= from && at <= to;
    return {
      dropped: dropped.length,
      shown: to !== null,
      timers: window.firedTimers.filter((t) => within(t.at)).map((t) => t.delay),
      // The request whose reply was held is noted as it is handed to the
      // board, and the hold within the same tick of the clock at the most.
      requests: window.requestsAt.filter((at) => at > from && at <= to).length,
    };
  });
}

// Waits until the page runs nothing and returns its message.
export async function idle(page, timeout = 180000) {
  await page.waitForFunction(() => {
    const text = document.getElementById('message').textContent;
    return !document.getElementById('connect').disabled && !text.endsWith('…');
  }, {timeout, polling: 50});
  return page.$eval('#message', (e) => e.textContent);
}

// Fills the form; core and rom are byte arrays (rom may be null).
export async function fillForm(page, {slot, core, rom, name, verify = true,
                                      coreFile = `core-${slot}.rbf`}) {
  await page.select('#slot', String(slot));
  const coreInput = await page.$('#core');
  await coreInput.uploadFile(file(coreFile, core));
  const romInput = await page.$('#rom');
  if (rom)
    await romInput.uploadFile(file(`rom-${slot}.bin`, rom));
  if (name !== undefined) {
    await page.waitForFunction(() => document.getElementById('name').value !== '');
    await page.$eval('#name', (e, v) => { e.value = v; }, name);
  }
  const checked = await page.$eval('#verify', (e) => e.checked);
  if (checked !== verify)
    await page.click('#verify');
}

export async function slotCells(page, slot) {
  return page.$eval(`#slots tbody tr:nth-child(${slot + 1})`,
                    (row) => Array.from(row.cells, (c) => c.textContent));
}

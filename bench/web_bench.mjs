// web-bench: the page writes the typical slot-0 image (a 700,000-byte
// bitstream without erased bytes and a 16 KiB ROM, the sizes flash-bench
// and usb-bench use) into the stand-in board in headless Chromium, and
// prints the round trips, their rate, and the page's main-thread time per
// round trip (device library, WebUSB calls through the stand-in, board
// model, page updates: everything the one thread does).
//
//   scripts/web bench [--repeat N]
import {
  connect, fillForm, idle, openPage, randomData, start,
} from '../tests/web/support.mjs';

const repeatAt = process.argv.indexOf('--repeat');
const repeat = repeatAt > 0 ? Number(process.argv[repeatAt + 1]) : 3;
const env = await start();
try {
  for (let run = 1; run <= repeat; ++run) {
    const page = await openPage(env);
    await connect(page);
    await fillForm(page, {slot: 0, core: randomData(700000),
                          rom: randomData(16384), name: 'typical core',
                          verify: false});
    const session = await page.createCDPSession();
    await session.send('Performance.enable');
    const metric = async () => {
      const {metrics} = await session.send('Performance.getMetrics');
      return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    const counts = () => page.evaluate(() => [window.standIn.transfers(),
                                              window.standIn.replies()]);
    const [transfers0, replies0] = await counts();
    const before = await metric();
    const began = performance.now();
    await page.click('#write');
    const message = await idle(page, 600000);
    const wall = (performance.now() - began) / 1000;
    const after = await metric();
    const [transfers1, replies1] = await counts();
    if (message !== 'Slot 0 written.')
      throw new Error(`the write failed: ${message}`);
    const trips = replies1 - replies0;
    const busy = after.TaskDuration - before.TaskDuration;
    console.log(`run ${run}: ${transfers1 - transfers0} transfers, ${trips} round trips ` +
                `in ${wall.toFixed(2)} s (${Math.round(trips / wall)} per second); ` +
                `${(wall * 1e6 / trips).toFixed(0)} µs per round trip, of which ` +
                `${(busy * 1e6 / trips).toFixed(0)} µs main-thread work`);
    await page.close();
  }
} finally {
  await env.stop();
}

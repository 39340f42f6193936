// Pictures of the launcher in its main states at window size, written to
// $MORVANE_SCREENSHOT_DIR (default build/screenshots), and the play button's
// colours read back from the rendered pixels: teal to play, gold to update,
// greyed and darkened while disabled.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  startServer, launchBrowser, openLauncher, screenshotDir, WIDTH, HEIGHT, UP_TO_DATE, updates,
} from './harness.mjs';

let browser;
let server;
let dir;
before(async () => {
  dir = screenshotDir();
  await fs.mkdir(dir, { recursive: true });
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Average colour of a strip at the button's left end, clear of the label.
async function buttonColour(app) {
  const png = await app.page.locator('#playBtn').screenshot({ animations: 'disabled' });
  return app.page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data: px } = ctx.getImageData(6, 10, 24, 40);
    const sum = [0, 0, 0];
    for (let i = 0; i < px.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += px[i + c];
    return sum.map((s) => Math.round(s / (px.length / 4)));
  }, png.toString('base64'));
}

function look([r, g, b]) {
  const hue = r > b + 10 && r >= g ? 'gold' : g > r + 10 ? 'teal' : 'other';
  const max = Math.max(r, g, b);
  const spread = max - Math.min(r, g, b);
  const state = max > 180 && spread > 90 ? 'bright' : max < 160 && spread < 60 ? 'greyed' : 'unclear';
  return `${hue} ${state}`;
}

const DL = { phase: 'download', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 58.5, message: '' };

const STATES = [
  { file: 'checking', reach: async () => {}, line: 'Checking for updates…', look: 'teal greyed' },
  {
    file: 'updates-available', reach: (app) => app.resolve('check_updates', updates([18_874_368, 4_404_019])),
    line: '2 updates available', look: 'gold bright',
  },
  {
    file: 'updating',
    reach: async (app) => {
      await app.resolve('check_updates', updates([18_874_368, 4_404_019]));
      await app.clickAt('#playBtn');
      await app.emit(DL);
    },
    line: 'Updating 1 of 2', look: 'gold greyed',
  },
  { file: 'up-to-date', reach: (app) => app.resolve('check_updates', UP_TO_DATE), line: 'Ready to play', look: 'teal bright' },
  {
    file: 'update-failed',
    reach: async (app) => {
      await app.resolve('check_updates', updates([18_874_368, 4_404_019]));
      await app.clickAt('#playBtn');
      await app.emit(DL);
      await app.reject('apply_updates', 'Checksum mismatch for patch-0008.grf');
    },
    line: 'Update failed', look: 'gold bright',
  },
];

describe('screenshots', () => {
  for (const s of STATES) {
    it(`${s.file}: ${s.look} button`, async () => {
      const app = await openLauncher(browser, server);
      await app.waitForCall('check_updates');
      await s.reach(app);
      assert.equal((await app.ui()).line, s.line);
      // Keep the pointer off the page so nothing is hovered.
      await app.page.mouse.move(WIDTH - 1, HEIGHT / 2);
      const file = path.join(dir, `${s.file}.png`);
      const png = await app.page.screenshot({ path: file, animations: 'disabled' });
      // PNG header: width and height, big-endian, at bytes 16 and 20.
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [WIDTH, HEIGHT]);
      const colour = await buttonColour(app);
      assert.equal(look(colour), s.look, `button colour ${colour}`);
      await app.close();
    });
  }
});

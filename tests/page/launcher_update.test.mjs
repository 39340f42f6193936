// The page and the launcher updating itself, against a scripted host: the
// version the host reports, a check that offers a newer launcher, the run's
// launcher events (and the one line of a failed launcher update, kept under
// "Ready to play"), and the new launcher going on with the run the player
// asked for in the old one.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openLauncher, updates, UP_TO_DATE } from './harness.mjs';

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const LAUNCHER = { version: '1.4.0', name: 'morvane-launcher-1.4.0', size: 3 * 1024 * 1024 };

function versionText(app) {
  return app.page.evaluate(() => document.querySelector('.ver').textContent);
}

async function booted(opts = {}) {
  const app = await openLauncher(browser, server, opts);
  await app.waitForCall('check_updates');
  return app;
}

describe('version', () => {
  it('shows the version the host reports, and none when it cannot tell', async () => {
    const cases = [
      { name: 'reported', auto: { get_version: { ok: true, value: { version: '2.10.3' } } }, text: 'v2.10.3' },
      { name: 'refused', auto: { get_version: { ok: false, value: 'Unknown command: get_version' } }, text: '' },
      { name: 'not a string', auto: { get_version: { ok: true, value: { version: 7 } } }, text: '' },
    ];
    for (const c of cases) {
      const app = await booted({ auto: c.auto });
      await app.waitForCall('get_version');
      await app.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await versionText(app), c.text, c.name);
      await app.close();
    }
  });
});

describe('a newer launcher', () => {
  it('is offered with UPDATE, alone or with game patches', async () => {
    const cases = [
      { status: { ...UP_TO_DATE, up_to_date: false, launcher: LAUNCHER },
        line: 'Launcher update available', sub: 'Launcher 1.4.0 · 3.0 MB to download' },
      { status: { ...updates([1024 * 1024]), launcher: LAUNCHER },
        line: 'Launcher update and 1 update available', sub: 'Launcher 1.4.0 · 4.0 MB to download' },
    ];
    for (const c of cases) {
      const app = await booted();
      await app.resolve('check_updates', c.status);
      assert.deepEqual(await app.ui(),
        { line: c.line, sub: c.sub, bar: '0%', label: 'UPDATE', enabled: true, update: true });
      await app.close();
    }
  });

  it('shows the launcher step of the run, and a failed one stays in view under Ready to play', async () => {
    const app = await booted();
    await app.resolve('check_updates', { ...updates([10]), launcher: LAUNCHER });
    await app.clickAt('#playBtn');
    await app.waitForCall('apply_updates');
    await app.emit({ phase: 'launcher', name: LAUNCHER.name, index: 0, count: 1, file_pct: 40,
      message: 'Updating the launcher to 1.4.0' });
    assert.deepEqual(await app.ui(), { line: 'Updating the launcher', sub: 'Updating the launcher to 1.4.0',
      bar: '40%', label: 'UPDATING…', enabled: false, update: true });
    const failure = "Couldn't update the launcher: its folder /opt/game is not writable (Read-only file system)";
    await app.emit({ phase: 'launcher-failed', name: LAUNCHER.name, index: 0, count: 1, file_pct: 100,
      message: failure });
    assert.deepEqual(await app.ui(), { line: 'Launcher update skipped', sub: failure, bar: '40%',
      label: 'UPDATING…', enabled: false, update: true });
    // The game patches follow; the player can play once they are in.
    await app.emit({ phase: 'download', name: 'patch-0008.grf', index: 0, count: 1, file_pct: 50, message: '' });
    await app.emit({ phase: 'done', name: '', index: 1, count: 1, file_pct: 100, message: 'Up to date' });
    assert.deepEqual(await app.ui(), { line: 'Ready to play', sub: failure, bar: '100%', label: 'PLAY',
      enabled: true, update: false });
    await app.resolve('apply_updates', null);
    assert.deepEqual(await app.ui(), { line: 'Ready to play', sub: failure, bar: '100%', label: 'PLAY',
      enabled: true, update: false });
    await app.close();
  });

  it('never starts a run from a launcher event', async () => {
    const app = await booted();
    await app.resolve('check_updates', { ...UP_TO_DATE, up_to_date: false, launcher: LAUNCHER });
    await app.emit({ phase: 'launcher', name: LAUNCHER.name, index: 0, count: 1, file_pct: 10, message: 'x' });
    await app.emit({ phase: 'launcher-failed', name: LAUNCHER.name, index: 0, count: 1, file_pct: 100, message: 'y' });
    assert.deepEqual(await app.calls('apply_updates'), []);
    assert.equal((await app.ui()).label, 'UPDATE');
    await app.close();
  });
});

describe('the new launcher', () => {
  it('goes on with the run when its check says so, and only then', async () => {
    const cases = [
      { name: 'patches left', status: { ...updates([10]), continue_update: true }, runs: 1,
        ui: { line: 'Launcher updated', sub: 'Continuing with the game updates', bar: '0%', label: 'UPDATING…',
          enabled: false, update: true } },
      { name: 'nothing left', status: { ...UP_TO_DATE, continue_update: true }, runs: 0,
        ui: { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true,
          update: false } },
      { name: 'an ordinary check', status: updates([10]), runs: 0,
        ui: { line: '1 update available', sub: '10 B to download', bar: '0%', label: 'UPDATE', enabled: true,
          update: true } },
    ];
    for (const c of cases) {
      const app = await booted();
      await app.resolve('check_updates', c.status);
      if (c.runs) await app.waitForCall('apply_updates');
      assert.equal((await app.calls('apply_updates')).length, c.runs, c.name);
      assert.deepEqual(await app.ui(), c.ui, c.name);
      if (c.runs) {
        await app.resolve('apply_updates', null);
        assert.equal((await app.ui()).label, 'PLAY', c.name);
      }
      await app.close();
    }
  });
});

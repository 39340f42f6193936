// The page controller against a scripted host: boot order, the update check's
// outcomes, the update run driven by progress events, launching, the footer
// links and the window buttons.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openLauncher, CONFIG, UP_TO_DATE, updates,
} from './harness.mjs';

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

const TiB = 1024 ** 4;

// The commands called so far, without the news and the version, which the
// page asks for beside everything else (news.test.mjs, launcher_update.test.mjs).
async function updateCommands(app) {
  return (await app.calls()).map((c) => c.command)
    .filter((c) => c !== 'get_news' && c !== 'get_saved_news' && c !== 'get_version');
}

// Opens the page with get_config answered and waits for the update check.
async function booted(opts = {}) {
  const app = await openLauncher(browser, server, opts);
  await app.waitForCall('check_updates');
  return app;
}

describe('boot', () => {
  it('asks for the configuration, subscribes to progress, then checks once', async () => {
    const app = await openLauncher(browser, server, { holdListen: true });
    await app.waitForCall('get_config');
    // The check waits for the subscription so that no progress event can be lost.
    await app.page.waitForFunction(() => window.__host.heldListens.length === 1);
    assert.deepEqual(await app.calls('check_updates'), []);
    await app.page.evaluate(() => window.__host.releaseListens());
    await app.waitForCall('check_updates');
    assert.deepEqual(await updateCommands(app), ['get_config', 'check_updates']);
    assert.deepEqual(
      await app.page.evaluate(() => window.__host.listeners.map((l) => l.event)), ['patch-progress']);
    await app.close();
  });

  it('stays in the checking state while the check is outstanding and ignores clicks', async () => {
    const app = await booted();
    const expected = {
      line: 'Checking for updates…', sub: 'Contacting the patch server', bar: '0%',
      label: 'PLEASE WAIT', enabled: false, update: false,
    };
    assert.deepEqual(await app.ui(), expected);
    await app.clickAt('#playBtn');
    await app.clickAt('#playLabel');
    assert.deepEqual(await app.ui(), expected);
    assert.deepEqual(await updateCommands(app), ['get_config', 'check_updates']);
    await app.close();
  });
});

describe('update check outcome', () => {
  const cases = [
    {
      name: 'one pending patch of 1536 bytes',
      settle: (app) => app.resolve('check_updates', updates([1536])),
      ui: { line: '1 update available', sub: '1.5 KB to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
      click: 'apply_updates',
    },
    {
      name: 'two pending patches of 0 bytes',
      settle: (app) => app.resolve('check_updates', updates([0, 0])),
      ui: { line: '2 updates available', sub: '0 B to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
      click: 'apply_updates',
    },
    {
      name: 'two pending patches weighing 2 TiB',
      settle: (app) => app.resolve('check_updates', updates([TiB, TiB])),
      ui: { line: '2 updates available', sub: '2048.0 GB to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
      click: 'apply_updates',
    },
    {
      name: 'nothing pending',
      settle: (app) => app.resolve('check_updates', UP_TO_DATE),
      ui: { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false },
      click: 'launch_game',
    },
    {
      name: 'the host rejects with its error line',
      settle: (app) => app.reject('check_updates', 'Patch server returned 404 Not Found'),
      ui: { line: "Couldn't reach the patch server", sub: 'Patch server returned 404 Not Found', bar: '0%', label: 'PLAY ANYWAY', enabled: true, update: false },
      click: 'launch_game',
    },
    {
      name: 'the shell rejects with an error object',
      settle: (app) => app.reject('check_updates', 'Command check_updates not allowed', { asError: true }),
      ui: { line: "Couldn't reach the patch server", sub: 'Command check_updates not allowed', bar: '0%', label: 'PLAY ANYWAY', enabled: true, update: false },
      click: 'launch_game',
    },
    {
      name: 'the rejection is an error object without a message',
      settle: (app) => app.reject('check_updates', '', { asError: true }),
      ui: { line: "Couldn't reach the patch server", sub: 'Error', bar: '0%', label: 'PLAY ANYWAY', enabled: true, update: false },
      click: 'launch_game',
    },
  ];
  for (const c of cases) {
    it(`${c.name}`, async () => {
      const app = await booted();
      await c.settle(app);
      assert.deepEqual(await app.ui(), c.ui);
      // The button's mode follows the outcome.
      await app.clickAt('#playBtn');
      await app.waitForCall(c.click);
      assert.deepEqual(await app.calls(c.click), [{ command: c.click, args: {} }]);
      await app.close();
    });
  }
});

describe('byte counts', () => {
  // total_bytes as the sub-line shows it; undefined stands for a result without the member.
  const cases = [
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1024 ** 3, '1.0 GB'],
    [2 * TiB, '2048.0 GB'],
    [0, '0 B'],
    [undefined, '0 B'],
  ];
  for (const [bytes, text] of cases) {
    it(`${bytes} reads "${text}"`, async () => {
      const app = await booted();
      const status = updates([1]);
      if (bytes === undefined) delete status.total_bytes;
      else status.total_bytes = bytes;
      await app.resolve('check_updates', status);
      assert.equal((await app.ui()).sub, `${text} to download`);
      await app.close();
    });
  }
});

describe('update run', () => {
  it('follows progress events until done', async () => {
    const app = await booted();
    await app.resolve('check_updates', updates([4096, 8192]));
    await app.clickAt('#playBtn');
    await app.waitForCall('apply_updates');
    const updating = { label: 'UPDATING…', enabled: false, update: true };
    // Until the first event the dock still shows what the check found.
    assert.deepEqual(await app.ui(), { line: '2 updates available', sub: '12.0 KB to download', bar: '0%', ...updating });

    const dl = (index, name, file_pct) => ({ phase: 'download', name, index, count: 2, file_pct, message: '' });
    const steps = [
      [dl(0, 'patch-0008.grf', 0), { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '0%' }],
      [dl(0, 'patch-0008.grf', 42.5), { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '42.5%' }],
      [dl(0, 'patch-0008.grf', 131.25), { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '100%' }],
      [{ phase: 'verify', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 0, message: 'Merging into morvanero.grf' },
        { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '100%' }],
      [{ phase: 'applied', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 100, message: 'Installed patch-0008.grf' },
        { line: 'Installed 1 of 2', sub: 'Installed patch-0008.grf', bar: '100%' }],
      [dl(1, 'patch-0009.grf', -3), { line: 'Updating 2 of 2', sub: 'patch-0009.grf', bar: '0%' }],
      [dl(1, 'patch-0009.grf', 60), { line: 'Updating 2 of 2', sub: 'patch-0009.grf', bar: '60%' }],
      // A non-finite percentage arrives as null and leaves the bar alone.
      [dl(1, 'patch-0009.grf', null), { line: 'Updating 2 of 2', sub: 'patch-0009.grf', bar: '60%' }],
      [{ phase: 'applied', name: 'patch-0009.grf', index: 1, count: 2, file_pct: 100, message: 'Installed patch-0009.grf' },
        { line: 'Installed 2 of 2', sub: 'Installed patch-0009.grf', bar: '100%' }],
    ];
    for (const [payload, want] of steps) {
      await app.emit(payload);
      assert.deepEqual(await app.ui(), { ...want, ...updating }, `after ${JSON.stringify(payload)}`);
    }

    const ready = { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false };
    await app.emit({ phase: 'done', name: '', index: 2, count: 2, file_pct: 100, message: 'Up to date' });
    assert.deepEqual(await app.ui(), ready);
    await app.resolve('apply_updates', null);
    assert.deepEqual(await app.ui(), ready);

    await app.clickAt('#playBtn');
    await app.waitForCall('launch_game');
    assert.equal((await app.calls('apply_updates')).length, 1);
    await app.close();
  });

  it('finishes on the command result when no done event comes', async () => {
    const app = await booted();
    await app.resolve('check_updates', updates([10]));
    await app.clickAt('#playBtn');
    await app.emit({ phase: 'download', name: 'patch-0008.grf', index: 0, count: 1, file_pct: 55, message: '' });
    await app.resolve('apply_updates', null);
    assert.deepEqual(await app.ui(),
      { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false });
    await app.close();
  });

  it('shows the failure, keeps the bar, and retries on RETRY', async () => {
    const app = await booted();
    await app.resolve('check_updates', updates([100, 200]));
    await app.clickAt('#playBtn');
    await app.emit({ phase: 'download', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 37, message: '' });
    await app.reject('apply_updates', 'Checksum mismatch for patch-0008.grf');
    assert.deepEqual(await app.ui(), {
      line: 'Update failed', sub: 'Checksum mismatch for patch-0008.grf', bar: '37%',
      label: 'RETRY', enabled: true, update: true,
    });

    await app.clickAt('#playBtn');
    await app.waitForCall('apply_updates', 2);
    assert.deepEqual(await app.calls('apply_updates'), [
      { command: 'apply_updates', args: {} }, { command: 'apply_updates', args: {} }]);
    assert.deepEqual(await app.ui(), {
      line: 'Update failed', sub: 'Checksum mismatch for patch-0008.grf', bar: '37%',
      label: 'UPDATING…', enabled: false, update: true,
    });
    await app.emit({ phase: 'download', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 5, message: '' });
    assert.deepEqual(await app.ui(), {
      line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '5%', label: 'UPDATING…', enabled: false, update: true,
    });
    await app.emit({ phase: 'done', name: '', index: 2, count: 2, file_pct: 100, message: 'Up to date' });
    await app.resolve('apply_updates', null);
    assert.equal((await app.ui()).line, 'Ready to play');
    assert.deepEqual(await app.calls('launch_game'), []);
    await app.close();
  });

  it('ignores an event without a payload', async () => {
    const app = await booted();
    await app.resolve('check_updates', updates([10]));
    const before = await app.ui();
    await app.page.evaluate(() => window.__host.listeners[0].handler({ event: 'patch-progress' }));
    assert.deepEqual(await app.ui(), before);
    await app.close();
  });
});

describe('events the page did not ask for', () => {
  // Events of a run reach every page; the dock follows them, but they never
  // start a run, never change the button (except "done") and never hide the
  // answer of the check or of the run the page is in.
  const dl = { phase: 'download', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 30, message: '' };
  const waiting = { label: 'PLEASE WAIT', enabled: false, update: false };
  const cases = [
    {
      name: 'a download event during the check, then the check fails',
      before: async () => {},
      event: dl,
      ui: { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '30%', ...waiting },
      after: (app) => app.reject('check_updates', "Couldn't reach the patch server: timeout"),
      end: { line: "Couldn't reach the patch server", sub: "Couldn't reach the patch server: timeout", bar: '0%',
        label: 'PLAY ANYWAY', enabled: true, update: false },
    },
    {
      name: 'a download event during the check, then the check finds updates',
      before: async () => {},
      event: dl,
      ui: { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '30%', ...waiting },
      after: (app) => app.resolve('check_updates', updates([1536])),
      end: { line: '1 update available', sub: '1.5 KB to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
    },
    {
      name: 'a late download event after a failed update keeps RETRY',
      before: async (app) => {
        await app.resolve('check_updates', updates([1536]));
        await app.clickAt('#playBtn');
        await app.reject('apply_updates', 'Checksum mismatch for patch-0008.grf');
      },
      event: dl,
      ui: { line: 'Updating 1 of 2', sub: 'patch-0008.grf', bar: '30%', label: 'RETRY', enabled: true, update: true },
      applyCalls: 1,
    },
    {
      name: 'an applied event after the check failed keeps PLAY ANYWAY',
      before: (app) => app.reject('check_updates', 'Patch server returned 503 Service Unavailable'),
      event: { ...dl, phase: 'applied', file_pct: 100, message: 'Installed patch-0008.grf' },
      ui: { line: 'Installed 1 of 2', sub: 'Installed patch-0008.grf', bar: '100%', label: 'PLAY ANYWAY', enabled: true, update: false },
    },
    {
      name: 'a verify event after the check found updates changes nothing',
      before: (app) => app.resolve('check_updates', updates([1536])),
      event: { ...dl, phase: 'verify', message: 'Merging into morvanero.grf' },
      ui: { line: '1 update available', sub: '1.5 KB to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
    },
    {
      name: 'a done event during the check shows ready until the check answers',
      before: async () => {},
      event: { phase: 'done', name: '', index: 2, count: 2, file_pct: 100, message: 'Up to date' },
      ui: { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false },
      after: (app) => app.resolve('check_updates', updates([1, 2])),
      end: { line: '2 updates available', sub: '3 B to download', bar: '0%', label: 'UPDATE', enabled: true, update: true },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const app = await booted();
      await c.before(app);
      await app.emit(c.event);
      assert.deepEqual(await app.ui(), c.ui);
      if (c.after) await c.after(app);
      if (c.end) assert.deepEqual(await app.ui(), c.end);
      assert.equal((await app.calls('apply_updates')).length, c.applyCalls || 0, 'no event starts a run');
      assert.deepEqual(await app.calls('join_update'), [], 'no event makes the page join a run');
      await app.close();
    });
  }
});

describe('a page loaded while a run is in flight', () => {
  // The host answers the check with the run in flight: the page shows it and
  // waits for that run's own answer through join_update.
  const inFlight = (progress) => ({
    applied_seq: 7, pending: [], total_bytes: 0, up_to_date: false, run_in_flight: true,
    ...(progress ? { progress } : {}),
  });
  const updating = { label: 'UPDATING…', enabled: false, update: true };
  const dl = { phase: 'download', name: 'patch-0009.grf', index: 1, count: 2, file_pct: 64, message: '' };
  const cases = [
    {
      name: 'joins, shows the last progress, and ends ready when the run succeeds',
      progress: dl,
      ui: { line: 'Updating 2 of 2', sub: 'patch-0009.grf', bar: '64%', ...updating },
      outcome: (app) => app.resolve('join_update', null),
      end: { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false },
    },
    {
      name: 'joins a run that has sent no event yet and ends in RETRY when it fails',
      progress: null,
      ui: { line: 'Checking for updates…', sub: 'Contacting the patch server', bar: '0%', ...updating },
      outcome: (app) => app.reject('join_update', 'Patch server returned 404 Not Found'),
      end: { line: 'Update failed', sub: 'Patch server returned 404 Not Found', bar: '80%', label: 'RETRY', enabled: true, update: true },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const app = await booted();
      await app.resolve('check_updates', inFlight(c.progress));
      await app.waitForCall('join_update');
      assert.deepEqual(await app.ui(), c.ui);
      // The run's further events drive the dock; clicks on the disabled button do nothing.
      await app.emit({ ...dl, file_pct: 80 });
      assert.deepEqual(await app.ui(), { line: 'Updating 2 of 2', sub: 'patch-0009.grf', bar: '80%', ...updating });
      await app.clickAt('#playBtn');
      await c.outcome(app);
      assert.deepEqual(await app.ui(), c.end);
      assert.deepEqual(await app.calls('apply_updates'), [], 'a joining page never asks for a run of its own');
      assert.equal((await app.calls('join_update')).length, 1);
      await app.close();
    });
  }

  it('RETRY after a joined run failed asks for a run of its own', async () => {
    const app = await booted();
    await app.resolve('check_updates', inFlight(dl));
    await app.reject('join_update', 'Checksum mismatch for patch-0009.grf');
    await app.clickAt('#playBtn');
    await app.waitForCall('apply_updates');
    assert.equal((await app.ui()).label, 'UPDATING…');
    await app.resolve('apply_updates', null);
    assert.equal((await app.ui()).line, 'Ready to play');
    await app.close();
  });
});

describe('launch', () => {
  it('shows the host error when the game does not start and lets the player try again', async () => {
    const app = await booted();
    await app.resolve('check_updates', UP_TO_DATE);
    await app.clickAt('#playBtn');
    await app.waitForCall('launch_game');
    assert.deepEqual(await app.ui(), {
      line: 'Ready to play', sub: 'Your client is up to date', bar: '100%',
      label: 'LAUNCHING…', enabled: false, update: false,
    });
    await app.reject('launch_game', "Can't find MorvaneRO.exe in the game folder.");
    assert.deepEqual(await app.ui(), {
      line: "Couldn't start the game", sub: "Can't find MorvaneRO.exe in the game folder.", bar: '100%',
      label: 'PLAY', enabled: true, update: false,
    });
    await app.clickAt('#playBtn');
    await app.waitForCall('launch_game', 2);
    await app.close();
  });

  it('leaves the page as it is after a successful start', async () => {
    const app = await booted();
    await app.reject('check_updates', "Couldn't reach the patch server: Couldn't connect to server");
    await app.clickAt('#playBtn');
    await app.resolve('launch_game', null);
    assert.deepEqual(await app.ui(), {
      line: "Couldn't reach the patch server", sub: "Couldn't reach the patch server: Couldn't connect to server",
      bar: '0%', label: 'LAUNCHING…', enabled: false, update: false,
    });
    await app.close();
  });
});

describe('button while a call is outstanding', () => {
  // Each row brings the page to an outstanding call; a click must not start a second one.
  const cases = [
    { name: 'update check', command: 'check_updates', reach: async () => {}, label: 'PLEASE WAIT', update: false },
    {
      name: 'update run', command: 'apply_updates', label: 'UPDATING…', update: true,
      reach: async (app) => { await app.resolve('check_updates', updates([1])); await app.clickAt('#playBtn'); },
    },
    {
      name: 'retried update run', command: 'apply_updates', label: 'UPDATING…', update: true, count: 2,
      reach: async (app) => {
        await app.resolve('check_updates', updates([1]));
        await app.clickAt('#playBtn');
        await app.reject('apply_updates', 'Disk full');
        await app.clickAt('#playBtn');
      },
    },
    {
      name: 'game launch', command: 'launch_game', label: 'LAUNCHING…', update: false,
      reach: async (app) => { await app.resolve('check_updates', UP_TO_DATE); await app.clickAt('#playBtn'); },
    },
  ];
  for (const c of cases) {
    it(`is disabled during the ${c.name}`, async () => {
      const app = await booted();
      await c.reach(app);
      await app.waitForCall(c.command, c.count || 1);
      const ui = await app.ui();
      assert.equal(ui.label, c.label);
      assert.equal(ui.enabled, false);
      assert.equal(ui.update, c.update);
      await app.clickAt('#playBtn');
      await app.clickAt('#playBtn');
      const all = (await app.calls()).map((x) => x.command);
      assert.equal(all.filter((x) => x === c.command).length, c.count || 1, all.join(', '));
      assert.equal(all.at(-1), c.command);
      await app.close();
    });
  }
});

describe('without the shell bridge', () => {
  it('hides the links, fails the check and the launch with the bridge message', async () => {
    const app = await openLauncher(browser, server, { bridge: false });
    await app.waitForLine("Couldn't reach the patch server");
    const ui = await app.ui();
    assert.match(ui.sub, /shell bridge is unavailable/);
    assert.deepEqual({ ...ui, sub: '' },
      { line: "Couldn't reach the patch server", sub: '', bar: '0%', label: 'PLAY ANYWAY', enabled: true, update: false });
    for (const id of ['#discordLink', '#websiteLink', '#registerLink']) {
      assert.equal(await app.page.locator(id).isVisible(), false, id);
    }
    await app.clickAt('#playBtn');
    assert.deepEqual(await app.ui(),
      { line: "Couldn't start the game", sub: ui.sub, bar: '0%', label: 'PLAY', enabled: true, update: false });
    // The window buttons are left unwired and clicking them breaks nothing.
    await app.clickAt('#minBtn');
    await app.clickAt('#closeBtn');
    await app.close();
  });

  it('runs with only the command call present', async () => {
    const app = await openLauncher(browser, server, { listen: false, window: false });
    await app.resolve('check_updates', updates([1]));
    await app.clickAt('#minBtn');
    await app.clickAt('#playBtn');
    await app.resolve('apply_updates', null);
    assert.equal((await app.ui()).line, 'Ready to play');
    await app.close();
  });
});

describe('footer links', () => {
  const ids = { discord_url: '#discordLink', website_url: '#websiteLink', register_url: '#registerLink' };
  const cases = [
    { name: 'all three configured', opts: {}, shown: ['discord_url', 'website_url', 'register_url'] },
    { name: 'empty discord_url', opts: { config: { ...CONFIG, discord_url: '' } }, shown: ['website_url', 'register_url'] },
    {
      name: 'register_url absent', opts: { config: Object.fromEntries(Object.entries(CONFIG).filter(([k]) => k !== 'register_url')) },
      shown: ['discord_url', 'website_url'],
    },
    { name: 'get_config fails', opts: { configError: 'Command get_config not allowed' }, shown: [] },
  ];
  for (const c of cases) {
    it(`${c.name}`, async () => {
      const app = await booted(c.opts);
      const { page } = app;
      const startUrl = page.url();
      for (const [key, id] of Object.entries(ids)) {
        assert.equal(await page.locator(id).isVisible(), c.shown.includes(key), id);
      }
      // Hidden links take no room: the first visible one starts the row.
      const nav = await page.locator('.footer nav').boundingBox();
      if (c.shown.length) {
        const first = await page.locator(ids[c.shown[0]]).boundingBox();
        assert.equal(first.x, nav.x);
      } else {
        assert.equal(nav.width, 0);
      }
      for (const key of c.shown) {
        await page.locator(ids[key]).click();
        await app.waitForCall('open_external', c.shown.indexOf(key) + 1);
      }
      assert.deepEqual(await app.calls('open_external'),
        c.shown.map((key) => ({ command: 'open_external', args: { url: c.opts.config?.[key] ?? CONFIG[key] } })));
      assert.equal(page.url(), startUrl, 'a link click must not navigate');
      // The check still runs normally.
      await app.resolve('check_updates', UP_TO_DATE);
      assert.equal((await app.ui()).line, 'Ready to play');
      await app.close();
    });
  }

  it('opens a middle-clicked link through open_external, in no second window', async () => {
    const app = await booted();
    await app.resolve('check_updates', UP_TO_DATE);
    const { page } = app;
    const startUrl = page.url();
    const popups = [];
    app.context.on('page', (p) => popups.push(p.url()));
    for (const id of ['#discordLink', '#websiteLink']) {
      await page.locator(id).click({ button: 'middle' });
    }
    await app.waitForCall('open_external', 2);
    // A right click is no request to open anything.
    await page.locator('#registerLink').click({ button: 'right' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepEqual(await app.calls('open_external'), [
      { command: 'open_external', args: { url: CONFIG.discord_url } },
      { command: 'open_external', args: { url: CONFIG.website_url } },
    ]);
    assert.deepEqual(popups, []);
    assert.equal(app.context.pages().length, 1);
    assert.equal(page.url(), startUrl);
    await app.close();
  });

  it('ignores a failed link opening', async () => {
    const app = await booted();
    await app.resolve('check_updates', UP_TO_DATE);
    const before = await app.ui();
    await app.page.locator('#websiteLink').click();
    await app.reject('open_external', 'Not allowed to open this URL');
    assert.deepEqual(await app.ui(), before);
    await app.close();
  });
});

describe('window buttons', () => {
  for (const windowFails of [false, true]) {
    it(`minimize and close reach the window${windowFails ? ', refusals ignored' : ''}`, async () => {
      const app = await booted({ windowFails });
      await app.page.locator('#minBtn').click();
      await app.page.locator('#closeBtn').click();
      assert.deepEqual(await app.windowCalls(), ['minimize', 'close']);
      await app.close();
    });
  }
});

describe('a repair during the run', () => {
  it('shows the archive being repaired and reaches Ready to play without a click', async () => {
    const app = await booted();
    await app.resolve('check_updates', updates([4096]));
    await app.clickAt('#playBtn');
    await app.waitForCall('apply_updates');
    const updating = { label: 'UPDATING…', enabled: false, update: true };
    const repair = (file_pct, message) => ({ phase: 'repair', name: 'morvanero.grf', index: 0, count: 1, file_pct, message });
    const steps = [
      [{ phase: 'download', name: 'patch-0008.grf', index: 0, count: 1, file_pct: 100, message: '' },
        { line: 'Updating 1 of 1', sub: 'patch-0008.grf', bar: '100%' }],
      [repair(0, 'Repairing morvanero.grf'),
        { line: 'Repairing morvanero.grf', sub: 'Downloading a full copy of the archive', bar: '0%' }],
      [repair(40, ''), { line: 'Repairing morvanero.grf', sub: 'Downloading a full copy of the archive', bar: '40%' }],
      // A retry line from the download shows under the status line.
      [repair(40, 'Retrying full/morvanero_r20.grf in 1 s (connection dropped)'),
        { line: 'Repairing morvanero.grf', sub: 'Retrying full/morvanero_r20.grf in 1 s (connection dropped)', bar: '40%' }],
      [repair(100, ''), { line: 'Repairing morvanero.grf', sub: 'Downloading a full copy of the archive', bar: '100%' }],
      [{ phase: 'applied', name: 'patch-0008.grf', index: 0, count: 1, file_pct: 100, message: 'Installed patch-0008.grf' },
        { line: 'Installed 1 of 1', sub: 'Installed patch-0008.grf', bar: '100%' }],
    ];
    for (const [payload, want] of steps) {
      await app.emit(payload);
      assert.deepEqual(await app.ui(), { ...want, ...updating }, `after ${JSON.stringify(payload)}`);
    }
    await app.emit({ phase: 'done', name: '', index: 1, count: 1, file_pct: 100, message: 'Up to date' });
    await app.resolve('apply_updates', null);
    assert.deepEqual(await app.ui(),
      { line: 'Ready to play', sub: 'Your client is up to date', bar: '100%', label: 'PLAY', enabled: true, update: false });
    assert.equal((await app.calls('apply_updates')).length, 1, 'the repair needs no second run');
    await app.close();
  });
});

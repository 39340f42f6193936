// The news panel against a scripted host: the kept copy and the fresh news
// replace the fixed items, text stays text, failures change nothing, long
// texts never move the layout, and a click opens the item's link through the
// bridge. The news never holds up the update check.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  startServer, launchBrowser, openLauncher, screenshotDir, UP_TO_DATE, WIDTH, HEIGHT,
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

const PUBLISHED = [
  { tag: 'Security', title: 'MorvaneGuard 2 is live', detail: 'Re-log once to update.', url: 'https://morvanero.test/guard' },
  { tag: 'mobile', title: 'Android build 1.4', detail: 'Faster loading screens.', url: '' },
  { tag: 'CONTENT', title: 'Winter event', detail: 'Snowballs in Lutie.', url: 'https://morvanero.test/winter' },
  { tag: 'Maintenance', title: 'Fourth item', detail: 'Never shown: the panel holds three.', url: '' },
];

const FIXED = [
  { cls: 'tag sec', tag: 'Security', title: 'Encrypted client & connection live' },
  { cls: 'tag mob', tag: 'Mobile', title: 'Android open beta' },
  { cls: 'tag con', tag: 'Content', title: 'New garment line + headgear fixes' },
];

// What the panel shows: per item its tag's classes and text, title, detail,
// and whether it is a link.
function panel(app) {
  return app.page.evaluate(() => [...document.querySelectorAll('#newsList > li')].map((li) => ({
    cls: li.querySelector('.tag').className,
    tag: li.querySelector('.tag').textContent,
    title: li.querySelector('b').textContent,
    detail: li.querySelector('small').textContent,
    link: li.getAttribute('role') === 'link',
  })));
}

const brief = (items) => items.map(({ cls, tag, title }) => ({ cls, tag, title }));

async function booted(opts = {}) {
  const app = await openLauncher(browser, server, opts);
  await app.waitForCall('get_news');
  await app.waitForCall('get_saved_news');
  return app;
}

describe('news panel', () => {
  it('shows the first three published items with the variant of their tag', async () => {
    const app = await booted();
    await app.resolve('get_news', PUBLISHED);
    assert.deepEqual(await panel(app), [
      { cls: 'tag sec', tag: 'Security', title: 'MorvaneGuard 2 is live', detail: 'Re-log once to update.', link: true },
      { cls: 'tag mob', tag: 'mobile', title: 'Android build 1.4', detail: 'Faster loading screens.', link: false },
      { cls: 'tag con', tag: 'CONTENT', title: 'Winter event', detail: 'Snowballs in Lutie.', link: true },
    ]);
    await app.resolve('get_saved_news', [{ tag: 'Event', title: 'Older kept copy', detail: '' }]);
    assert.equal((await panel(app))[0].title, 'MorvaneGuard 2 is live', 'a kept copy arriving late is not shown');
    await app.close();
  });

  it('shows the kept copy at once, then the fresh news', async () => {
    const app = await booted();
    await app.resolve('get_saved_news', [{ tag: 'Event', title: 'Kept from last time', detail: 'd' }]);
    assert.deepEqual(brief(await panel(app)), [{ cls: 'tag gen', tag: 'Event', title: 'Kept from last time' }]);
    await app.resolve('get_news', PUBLISHED.slice(2, 3));
    assert.deepEqual(brief(await panel(app)), [{ cls: 'tag con', tag: 'CONTENT', title: 'Winter event' }]);
    await app.close();
  });

  it('sets markup in the news as text', async () => {
    const app = await booted();
    const markup = '<img src="x" onerror="window.__owned = 1"><b>bold</b>';
    await app.resolve('get_news', [{ tag: '<i>x</i>', title: markup, detail: '<script>window.__owned = 2</script>', url: '' }]);
    const [item] = await panel(app);
    assert.deepEqual([item.tag, item.title, item.detail], ['<i>x</i>', markup, '<script>window.__owned = 2</script>']);
    const seen = await app.page.evaluate(() => ({
      elements: document.querySelectorAll('#newsList img, #newsList script, #newsList i, #newsList b b').length,
      owned: window.__owned,
      tooltip: document.querySelector('#newsList b').title,
    }));
    assert.deepEqual(seen, { elements: 0, owned: undefined, tooltip: markup });
    await app.close();
  });

  // Every way the news can fail leaves the fixed items as they are.
  const failures = {
    'both calls rejected': async (app) => {
      await app.reject('get_saved_news', 'No news kept yet');
      await app.reject('get_news', "Couldn't reach the news server: Connection refused");
    },
    'an answer that is not a list': async (app) => {
      await app.resolve('get_saved_news', { items: PUBLISHED });
      await app.resolve('get_news', null);
    },
    'an item of the wrong shape': async (app) => {
      await app.resolve('get_news', [PUBLISHED[0], { tag: 'Event', title: 7, detail: '' }]);
    },
    'an empty list': async (app) => {
      await app.resolve('get_news', []);
    },
  };
  for (const [name, fail] of Object.entries(failures)) {
    it(`keeps the fixed items: ${name}`, async () => {
      const app = await booted();
      const before = await app.page.evaluate(() => document.getElementById('newsList').innerHTML);
      await fail(app);
      assert.deepEqual(brief(await panel(app)), FIXED);
      assert.equal(await app.page.evaluate(() => document.getElementById('newsList').innerHTML), before);
      await app.close();
    });
  }

  it('puts the fixed items back when the fresh news is empty after a kept copy', async () => {
    const app = await booted();
    await app.resolve('get_saved_news', PUBLISHED);
    await app.resolve('get_news', []);
    assert.deepEqual(brief(await panel(app)), FIXED);
    await app.close();
  });

  it('keeps the kept copy when the fresh news fails', async () => {
    const app = await booted();
    await app.resolve('get_saved_news', PUBLISHED.slice(1, 2));
    await app.reject('get_news', 'The news looks corrupt: the signature does not match');
    assert.deepEqual(brief(await panel(app)), [{ cls: 'tag mob', tag: 'mobile', title: 'Android build 1.4' }]);
    await app.close();
  });

  it('opens an item\'s link through open_external on a click or Enter, and nothing for an item without one', async () => {
    const app = await booted();
    await app.resolve('check_updates', UP_TO_DATE);
    await app.resolve('get_news', PUBLISHED);
    await app.clickAt('#newsList li:nth-child(1) small');
    await app.clickAt('#newsList li:nth-child(2)');
    await app.page.focus('#newsList li:nth-child(3)');
    await app.page.keyboard.press('Enter');
    await app.waitForCall('open_external', 2);
    assert.deepEqual(await app.calls('open_external'), [
      { command: 'open_external', args: { url: 'https://morvanero.test/guard' } },
      { command: 'open_external', args: { url: 'https://morvanero.test/winter' } },
    ]);
    // A refused link changes nothing on the page.
    await app.reject('open_external', 'Refusing to open ...');
    assert.equal((await app.ui()).line, 'Ready to play');
    await app.close();
  });

  it('never holds up the update check', async () => {
    // Neither news call ever answers.
    const app = await openLauncher(browser, server);
    await app.resolve('check_updates', UP_TO_DATE);
    assert.equal((await app.ui()).label, 'PLAY');
    assert.deepEqual(brief(await panel(app)), FIXED);
    await app.close();
  });
});

describe('news panel with long texts', () => {
  const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ');
  const LONG = [
    { tag: 'Security', title: 'A title that goes on ' + words(60), detail: words(300), url: 'https://morvanero.test/a' },
    { tag: 'Anniversary-celebration-weekend-special', title: 'x'.repeat(600), detail: 'y'.repeat(3000), url: '' },
    { tag: 'content', title: words(5), detail: 'Short.', url: '' },
  ];

  // The boxes of the panel, the columns around it and every news element.
  function boxes(app) {
    return app.page.evaluate(() => {
      const box = (e) => {
        const r = e.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10) / 10);
      };
      const list = document.getElementById('newsList');
      return {
        panel: box(document.querySelector('.news')),
        hero: box(document.querySelector('.hero')),
        dock: box(document.querySelector('.dock')),
        list: box(list),
        overflow: list.scrollHeight - list.clientHeight,
        spill: [...document.querySelectorAll('#newsList *')].filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow === 'visible')
          .map((e) => e.localName),
        outside: [...document.querySelectorAll('#newsList li *')].filter((e) => box(e)[0] + box(e)[2] > box(list)[0] + box(list)[2] + 0.5)
          .map((e) => e.localName),
      };
    });
  }

  it('cuts them with an ellipsis, keeps the whole text as a tooltip and never moves the layout', async () => {
    const app = await booted();
    await app.resolve('check_updates', UP_TO_DATE);
    const fixed = await boxes(app);
    await app.resolve('get_news', LONG);
    const long = await boxes(app);
    // The list's own height follows its items; its place and width do not.
    assert.deepEqual([long.panel, long.hero, long.dock, long.list.slice(0, 3)],
      [fixed.panel, fixed.hero, fixed.dock, fixed.list.slice(0, 3)]);
    assert.ok(long.overflow <= 0, `the three items fit without scrolling (${long.overflow} px over)`);
    assert.deepEqual(long.spill, []);
    assert.deepEqual(long.outside, []);
    const cut = await app.page.evaluate(() => [...document.querySelectorAll('#newsList li')].map((li) => {
      const b = li.querySelector('b');
      const small = li.querySelector('small');
      const tag = li.querySelector('.tag');
      // Lines shown: the element's height over that of one line of the same style.
      const lines = (e) => {
        const probe = e.cloneNode();
        probe.textContent = 'x';
        e.after(probe);
        const one = probe.clientHeight;
        probe.remove();
        return Math.round(e.clientHeight / one);
      };
      return {
        title: [lines(b), b.scrollHeight > b.clientHeight + 1, b.title === b.textContent],
        detail: [lines(small), small.scrollHeight > small.clientHeight + 1, small.title === small.textContent],
        tag: [tag.scrollWidth > tag.clientWidth, getComputedStyle(tag).textOverflow, tag.title === tag.textContent],
      };
    }));
    assert.deepEqual(cut[0], { title: [2, true, true], detail: [3, true, true], tag: [false, 'ellipsis', true] });
    assert.deepEqual(cut[1], { title: [2, true, true], detail: [3, true, true], tag: [true, 'ellipsis', true] });
    assert.deepEqual(cut[2].title.slice(1), [false, true]);
    await app.page.mouse.move(WIDTH - 1, HEIGHT / 2);
    const dir = screenshotDir();
    await fs.mkdir(dir, { recursive: true });
    await app.page.screenshot({ path: path.join(dir, 'news-long-texts.png'), animations: 'disabled' });
    await app.close();
  });
});

// The page's markup and look: the document outline the controller and the host
// rely on, the fixed 900 x 572 layout, the play button's hover and press, and
// reduced motion.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  startServer, launchBrowser, openLauncher, PAGE_DIR, WIDTH, HEIGHT, UP_TO_DATE, updates,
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

const OUTLINE = `
div.app
  div.glow
  header.titlebar
    div.brand
      span.sigil
      b
        span
    div.winctl
      button#minBtn
      button.close#closeBtn
  main.body
    section.hero
      div.eyebrow
      h1
      p.tagline
      div.chips
        span.chip
          i.dot
        span.chip
        span.chip
    aside.news
      div.news-head
      ul#newsList
        li
          span.tag.sec
          div
            b
            small
        li
          span.tag.mob
          div
            b
            small
        li
          span.tag.con
          div
            b
            small
  div.dock
    div.status
      div.status-line#statusLine
      div.bar
        div.bar-fill#barFill
      div.sub#statusSub
    button.play#playBtn
      span#playLabel
  footer.footer
    nav
      a#discordLink
      a#websiteLink
      a#registerLink
    span.ver
script`.trim();

const TEXTS = [
  ['.sigil', '👻'],
  ['.brand b', 'MorvaneRO'],
  ['.brand b span', 'RO'],
  ['#minBtn', '‒'],
  ['#closeBtn', '✕'],
  ['.eyebrow', 'Pre-Renewal · Rune-Midgard'],
  ['h1', 'The realm remembers you.'],
  ['.tagline', 'Log in, gear up, and pick up where you left off.'],
  ['.chip:nth-child(1)', ' Servers online'],
  ['.chip:nth-child(2)', 'Base/Job 25×'],
  ['.chip:nth-child(3)', 'MorvaneGuard ✓'],
  ['.news-head', 'Latest updates'],
  ['li:nth-child(1) .tag', 'Security'],
  ['li:nth-child(1) b', 'Encrypted client & connection live'],
  ['li:nth-child(1) small', 'Your session and custom assets are now sealed end-to-end.'],
  ['li:nth-child(2) .tag', 'Mobile'],
  ['li:nth-child(2) b', 'Android open beta'],
  ['li:nth-child(2) small', 'Full pre-renewal RO on your phone — grab it from the site.'],
  ['li:nth-child(3) .tag', 'Content'],
  ['li:nth-child(3) b', 'New garment line + headgear fixes'],
  ['li:nth-child(3) small', 'Nine animated garments join the wardrobe.'],
  ['#statusLine', 'Checking for updates…'],
  ['#statusSub', 'Contacting the patch server'],
  ['#playLabel', 'PLEASE WAIT'],
  ['#discordLink', 'Discord'],
  ['#websiteLink', 'Website'],
  ['#registerLink', 'Register'],
  // The version comes from the host (get_version); the markup holds none.
  ['.ver', ''],
];

describe('markup', () => {
  it('has the outline, texts and attributes the controller and host rely on', async () => {
    // Script off: this is the document exactly as written.
    const app = await openLauncher(browser, server, { javaScriptEnabled: false });
    const { page } = app;
    const outline = await page.evaluate(() => {
      const lines = [];
      const walk = (node, depth) => {
        for (const child of node.children) {
          const cls = [...child.classList].map((c) => `.${c}`).join('');
          const id = child.id ? `#${child.id}` : '';
          const name = child.localName + cls + id;
          lines.push('  '.repeat(depth) + name);
          walk(child, depth + 1);
        }
      };
      walk(document.body, 0);
      return lines.join('\n');
    });
    assert.equal(outline, OUTLINE);

    const texts = await page.evaluate((rows) => rows.map(([sel]) => {
      const found = document.querySelectorAll(sel);
      return [sel, found.length === 1 ? found[0].textContent : `${found.length} matches`];
    }), TEXTS);
    assert.deepEqual(texts, TEXTS);

    const attrs = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      title: document.title,
      stylesheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      scriptLast: document.body.lastElementChild === document.scripts[document.scripts.length - 1],
      dragRegions: [...document.querySelectorAll('[data-drag-region]')].map((e) => e.className || e.localName),
      glowHidden: document.querySelector('.glow').getAttribute('aria-hidden'),
      buttons: ['minBtn', 'closeBtn'].map((id) => {
        const b = document.getElementById(id);
        return [b.title, b.getAttribute('aria-label')];
      }),
      links: [...document.querySelectorAll('.footer nav a')].map((a) => a.getAttribute('href')),
      playDisabled: document.getElementById('playBtn').disabled,
      playUpdate: document.getElementById('playBtn').classList.contains('update'),
      inlineHandlers: [...document.querySelectorAll('*')].flatMap((e) => e.getAttributeNames().filter((n) => n.startsWith('on'))),
      images: document.querySelectorAll('img, svg, picture, video, iframe, object, embed').length,
    }));
    assert.deepEqual(attrs, {
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'MorvaneRO Launcher',
      stylesheets: ['styles.css'],
      scripts: ['main.js'],
      scriptLast: true,
      dragRegions: ['titlebar', 'brand', 'b'],
      glowHidden: 'true',
      buttons: [['Minimize', 'Minimize'], ['Close', 'Close']],
      links: ['#', '#', '#'],
      playDisabled: true,
      playUpdate: false,
      inlineHandlers: [],
      images: 0,
    });
    await app.close();
  });

  it('styles.css uses only custom properties it defines and loads nothing', async () => {
    const css = await fs.readFile(path.join(PAGE_DIR, 'styles.css'), 'utf8');
    const defined = new Set([...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
    const used = new Set([...css.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]));
    assert.deepEqual([...used].filter((v) => !defined.has(v)), []);
    assert.doesNotMatch(css, /url\(|@import|@font-face/);
  });

  it('fetches only its three files', async () => {
    const before = server.requests.length;
    const app = await openLauncher(browser, server);
    await app.resolve('check_updates', UP_TO_DATE);
    const fetched = new Set(server.requests.slice(before).filter((p) => p !== '/favicon.ico'));
    assert.deepEqual([...fetched].sort(), ['/', '/main.js', '/styles.css']);
    await app.close();
  });
});

// Brings a freshly opened page to one of its states.
const STATES = {
  checking: async () => {},
  'updates available': (app) => app.resolve('check_updates', updates([1536, 2048])),
  'up to date': (app) => app.resolve('check_updates', UP_TO_DATE),
  // A file name with no break opportunity, wider than the status column.
  'update failed with a long error': async (app) => {
    await app.resolve('check_updates', updates([1536]));
    await app.clickAt('#playBtn');
    await app.reject('apply_updates', "Couldn't write the download file " +
      'morvanero_winter_costume_bundle_part_three_of_five_final_rebuild_with_fixed_palettes_v2.grf.part: No space left on device');
  },
  updating: async (app) => {
    await app.resolve('check_updates', updates([1536, 2048]));
    await app.clickAt('#playBtn');
    await app.emit({ phase: 'download', name: 'patch-0008.grf', index: 0, count: 2, file_pct: 64, message: '' });
  },
};

describe('layout at 900 x 572', () => {
  for (const [state, reach] of Object.entries(STATES)) {
    it(`nothing scrolls and everything fits (${state})`, async () => {
      const app = await openLauncher(browser, server);
      await app.waitForCall('check_updates');
      await reach(app);
      const m = await app.page.evaluate(() => {
        const doc = document.documentElement;
        const rect = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
        };
        // Scroll attempts on the page itself must go nowhere.
        window.scrollTo(0, 500);
        document.body.scrollTop = 500;
        const outside = [];
        for (const e of document.querySelectorAll('.app *')) {
          if (e.closest('.glow') || e.closest('#newsList li')) continue;
          const r = e.getBoundingClientRect();
          if (r.width === 0 && r.height === 0) continue;
          if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
            outside.push(`${e.localName}.${e.className}#${e.id}`);
          }
        }
        // Content wider than its box (a long error line running under the button, say).
        const spilling = [];
        for (const e of document.querySelectorAll('.app *')) {
          if (e.closest('.glow') || e.closest('#newsList')) continue;
          if (getComputedStyle(e).display === 'inline') continue;
          if (e.scrollWidth > e.clientWidth + 1) {
            spilling.push(`${e.localName}.${e.className}#${e.id}`);
          }
        }
        const scrollers = [...document.querySelectorAll('*')].filter((e) => {
          const s = getComputedStyle(e);
          return (/(auto|scroll)/.test(s.overflowY) || /(auto|scroll)/.test(s.overflowX)) && e !== doc;
        }).map((e) => e.id || e.className);
        return {
          doc: [doc.scrollHeight - doc.clientHeight, doc.scrollWidth - doc.clientWidth, window.scrollY],
          body: [document.body.scrollHeight - document.body.clientHeight, document.body.scrollTop],
          app: rect('.app'),
          titlebar: rect('.titlebar'),
          body_: rect('.body'),
          dock: rect('.dock'),
          footer: rect('.footer'),
          // The layout box: a hover lift may still be moving the button.
          play: { width: document.getElementById('playBtn').offsetWidth, height: document.getElementById('playBtn').offsetHeight },
          outside,
          spilling,
          scrollers,
          newsOverflow: document.getElementById('newsList').scrollHeight - document.getElementById('newsList').clientHeight,
        };
      });
      assert.deepEqual(m.doc, [0, 0, 0]);
      assert.deepEqual(m.body, [0, 0]);
      assert.deepEqual(m.outside, []);
      assert.deepEqual(m.spilling, []);
      assert.deepEqual(m.scrollers, ['newsList']);
      assert.ok(m.newsOverflow <= 0, 'three news items fit without scrolling');
      assert.deepEqual([m.app.width, m.app.height], [WIDTH, HEIGHT]);
      // Title bar on top, footer at the bottom, the dock right above it.
      assert.deepEqual([m.titlebar.top, m.titlebar.height], [0, 40]);
      assert.deepEqual([m.footer.bottom, m.footer.height], [HEIGHT, 34]);
      assert.equal(m.dock.bottom, m.footer.top);
      assert.equal(m.body_.top, m.titlebar.bottom);
      assert.equal(m.body_.bottom, m.dock.top);
      assert.deepEqual([m.play.width, m.play.height], [210, 60]);
      await app.close();
    });
  }

  it('scrolls the news list, and only it, when its items overflow', async () => {
    const app = await openLauncher(browser, server);
    await app.resolve('check_updates', UP_TO_DATE);
    const m = await app.page.evaluate(() => {
      const list = document.getElementById('newsList');
      for (let i = 0; i < 9; i++) list.append(list.children[i % 3].cloneNode(true));
      list.scrollTop = 40;
      window.scrollTo(0, 500);
      const doc = document.documentElement;
      const panel = document.querySelector('.news').getBoundingClientRect();
      return {
        listScrolled: list.scrollTop,
        listOverflow: list.scrollHeight > list.clientHeight,
        doc: [doc.scrollHeight - doc.clientHeight, window.scrollY],
        panelBottom: panel.bottom,
        dockTop: document.querySelector('.dock').getBoundingClientRect().top,
      };
    });
    assert.equal(m.listOverflow, true);
    assert.equal(m.listScrolled, 40);
    assert.deepEqual(m.doc, [0, 0]);
    assert.ok(m.panelBottom <= m.dockTop, 'the panel stays above the dock');
    await app.close();
  });
});

describe('long error lines', () => {
  // A realistic network error (about 350 characters), a much longer one, and
  // one without a single break opportunity: the sub-line stops after two
  // lines, keeps the whole text (also as its tooltip), and the dock grows by
  // one line at most, so nothing above it moves into the hero or the brand.
  const words = (n) => Array.from({ length: n }, (_, i) => `segment${i}`).join(' ');
  const cases = [
    ['350 characters', "Couldn't reach the patch server: Failed to connect to patch.morvanero.net port 443 after 21043 ms: " +
      'Could not connect to server (while resolving the proxy for https://patch.morvanero.net/patcher/overlays/manifest.json ' +
      'through the system settings, the name server 203.0.113.53 answered SERVFAIL twice, then the connection timed out) ' +
      words(6)],
    ['1,200 characters', "Couldn't reach the patch server: " + words(120)],
    ['1,200 characters without a break', 'x'.repeat(1200)],
  ];
  for (const [name, error] of cases) {
    it(`${name}: two lines at most, the whole text kept`, async () => {
      const app = await openLauncher(browser, server);
      await app.resolve('check_updates', updates([1536]));
      const measure = () => app.page.evaluate(() => {
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        const sub = document.getElementById('statusSub');
        return {
          dock: box('.dock').height, sub: box('#statusSub').height, brand: box('.brand').bottom, h1: box('h1').top,
          chips: box('.chips').bottom, dockTop: box('.dock').top, text: sub.textContent, title: sub.title,
          clipped: sub.scrollHeight > sub.clientHeight + 1,
        };
      });
      const normal = await measure();
      await app.clickAt('#playBtn');
      await app.reject('apply_updates', error);
      const m = await measure();
      assert.ok(error.length >= 350, `${error.length} characters`);
      assert.equal(m.text, error);
      assert.equal(m.title, error);
      assert.equal(m.clipped, true, 'the rest of the text is cut off');
      assert.ok(m.sub <= 2 * normal.sub + 1, `sub-line ${m.sub} px, one line ${normal.sub} px`);
      assert.ok(m.dock <= normal.dock + normal.sub + 0.5, `dock ${m.dock} px, normally ${normal.dock} px`);
      assert.ok(m.h1 >= m.brand, 'the heading stays below the brand');
      assert.ok(m.chips <= m.dockTop, 'the chips stay above the status dock');
      await app.close();
    });
  }
});

describe('play button hover and press', () => {
  const transformOf = (app) => app.page.evaluate(() => getComputedStyle(document.getElementById('playBtn')).transform);
  // Waits for the transform to become one of `wants`; `none` only counts once the transitions would be over.
  const expectTransform = async (app, wants) => {
    if (wants.includes('none')) await app.page.waitForTimeout(350);
    await app.page.waitForFunction((w) => w.includes(getComputedStyle(document.getElementById('playBtn')).transform),
      wants, { timeout: 5000 }).catch(() => {});
    assert.ok(wants.includes(await transformOf(app)), `transform ${await transformOf(app)}, wanted ${wants}`);
  };
  const LIFTED = 'matrix(1, 0, 0, 1, 0, -2)';
  const cases = [
    ['checking', 'none'],
    ['updates available', LIFTED],
    ['up to date', LIFTED],
    ['updating', 'none'],
  ];
  for (const [state, hovered] of cases) {
    it(`${state}: hover gives ${hovered === 'none' ? 'no lift' : 'a 2 px lift'}, pressing no lift`, async () => {
      const app = await openLauncher(browser, server);
      await app.waitForCall('check_updates');
      await STATES[state](app);
      const box = await app.page.locator('#playBtn').boundingBox();
      // Rest the mouse on the button's edge, away from where a click would land on the label.
      await app.page.mouse.move(box.x + 6, box.y + box.height / 2);
      await expectTransform(app, [hovered]);
      await app.page.mouse.down();
      await expectTransform(app, ['none', 'matrix(1, 0, 0, 1, 0, 0)']);
      // Release elsewhere so no click happens.
      await app.page.mouse.move(10, 300);
      await app.page.mouse.up();
      await app.close();
    });
  }
});

describe('motion', () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    it(`${reducedMotion}: the glow ${reducedMotion === 'reduce' ? 'stays still and the bar jumps' : 'breathes and the bar slides'}`, async () => {
      const app = await openLauncher(browser, server, { reducedMotion });
      await app.resolve('check_updates', updates([10]));
      await app.clickAt('#playBtn');
      await app.page.mouse.move(10, 300);
      await app.page.waitForTimeout(300);
      const glow = await app.page.evaluate(() =>
        document.querySelector('.glow').getAnimations().map((a) => a.animationName));
      // Move the bar and look at it in the same task, before any frame could end a transition.
      const bar = await app.page.evaluate(() => {
        window.__host.listeners[0].handler({
          event: 'patch-progress',
          payload: { phase: 'download', name: 'a.grf', index: 0, count: 1, file_pct: 50, message: '' },
        });
        const fill = document.getElementById('barFill');
        return {
          ratio: fill.getBoundingClientRect().width / fill.parentElement.getBoundingClientRect().width,
          running: fill.getAnimations().length,
        };
      });
      if (reducedMotion === 'reduce') {
        assert.deepEqual(glow, []);
        assert.equal(bar.running, 0);
        assert.ok(Math.abs(bar.ratio - 0.5) < 0.01, `bar at ${bar.ratio}`);
      } else {
        assert.deepEqual(glow, ['breathe']);
        assert.equal(bar.running, 1, 'the bar width transitions');
        assert.ok(bar.ratio < 0.5, `bar already at ${bar.ratio}`);
      }
      await app.close();
    });
  }

  // Each new glow opacity repaints a large blurred area in software; a smooth
  // animation did that every frame and kept a core busy on an idle launcher.
  it('the glow steps a few times a second, never every frame, within 0.85 to 1', async () => {
    const app = await openLauncher(browser, server);
    await app.resolve('check_updates', UP_TO_DATE);
    const seen = await app.page.evaluate(() => new Promise((resolve) => {
      const glow = document.querySelector('.glow');
      const values = [];
      let frames = 0;
      const start = performance.now();
      const sample = () => {
        frames += 1;
        values.push(Number(getComputedStyle(glow).opacity));
        if (performance.now() - start < 1500) requestAnimationFrame(sample);
        else resolve({ frames, values });
      };
      requestAnimationFrame(sample);
    }));
    const changes = seen.values.filter((v, i) => i > 0 && v !== seen.values[i - 1]).length;
    assert.ok(seen.frames > 15, `only ${seen.frames} frames to look at`);
    assert.ok(changes >= 2 && changes <= 10, `${changes} opacity changes in 1.5 s`);
    assert.ok(seen.values.every((v) => v >= 0.85 && v <= 1), `opacities ${[...new Set(seen.values)]}`);
    await app.close();
  });
});

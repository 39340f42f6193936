// The Windows shell's injected bridge in headless Chromium, over a stand-in
// for WebView2's chrome.webview that records what the bridge posts and lets
// the test answer as the host does (host/shell/win32/web_bridge.hpp): the
// token on every message, replies matched to their calls by number, events
// in order, and nothing at all outside the top frame of our origin.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { CSP, launchBrowser } from '../../page/harness.mjs';

const ORIGIN = 'https://morvane.localhost';
const TOKEN = '0123456789abcdef0123456789abcdef';
const PRINTER = process.env.MORVANE_PRINT_WEBVIEW_BRIDGE;
assert.ok(PRINTER, 'MORVANE_PRINT_WEBVIEW_BRIDGE names the script printer');
const BRIDGE = execFileSync(PRINTER, [TOKEN, ORIGIN], { encoding: 'utf8' });

// WebView2's chrome.webview as the page sees it: postMessage and the
// 'message' events. __host lets the test read and answer.
const STAND_IN = `(() => {
  const target = new EventTarget();
  const posted = [];
  window.chrome = { webview: {
    postMessage: (message) => { posted.push(message); },
    addEventListener: (type, listener) => target.addEventListener(type, listener),
    removeEventListener: (type, listener) => target.removeEventListener(type, listener),
  } };
  window.__host = {
    posted,
    send: (data) => target.dispatchEvent(new MessageEvent('message', { data })),
  };
})();`;

const PAGES = {
  '/index.html': `<!doctype html><title>t</title>
    <div id="bar" data-drag-region style="height:40px;width:300px"><button id="min">_</button></div>
    <iframe id="child" src="/frame.html"></iframe>`,
  '/frame.html': '<!doctype html><title>frame</title><p>frame</p>',
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(url = `${ORIGIN}/index.html`) {
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const requested = new URL(route.request().url());
    const body = PAGES[requested.pathname];
    if (body === undefined) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: 'text/html', headers: { 'Content-Security-Policy': CSP }, body });
  });
  // In this order, as in WebView2: the runtime's object exists before our script runs.
  await context.addInitScript(STAND_IN);
  await context.addInitScript(BRIDGE);
  const page = await context.newPage();
  await page.goto(url);
  return { page, close: () => context.close() };
}

const posted = (page) => page.evaluate(() => window.__host.posted.map((text) => JSON.parse(text)));

test('every call carries the token and a number of its own; replies reach their own calls', async () => {
  const { page, close } = await openPage();
  try {
    await page.evaluate(() => {
      window.results = {};
      morvane.invoke('get_config').then((v) => { results.a = v; });
      morvane.invoke('open_external', { url: 'https://example.org/' }).then(
        (v) => { results.b = v; }, (e) => { results.b_error = e; });
      morvane.invoke('check_updates').catch((e) => { results.c_error = e; });
    });
    const messages = await posted(page);
    assert.deepEqual(messages.map(({ token, invoke, args }) => ({ token, invoke, args })), [
      { token: TOKEN, invoke: 'get_config', args: {} },
      { token: TOKEN, invoke: 'open_external', args: { url: 'https://example.org/' } },
      { token: TOKEN, invoke: 'check_updates', args: {} },
    ]);
    const ids = messages.map((m) => m.id);
    assert.equal(new Set(ids).size, 3, `call numbers are distinct: ${ids}`);

    // Answered out of order, one of them twice and one for a call never made.
    await page.evaluate(([a, b, c]) => {
      __host.send({ reply: c, ok: false, error: "Couldn't reach the patch server: timeout" });
      __host.send({ reply: 999, ok: true, value: 'stray' });
      __host.send({ reply: a, ok: true, value: { server_name: 'MorvaneRO', game_args: ['-1rag1'] } });
      __host.send({ reply: b, ok: false, error: 'Couldn\'t open https://example.org/: no handler' });
      __host.send({ reply: a, ok: true, value: 'second answer' });
    }, ids);
    await page.waitForFunction(() => Object.keys(results).length === 3);
    assert.deepEqual(await page.evaluate(() => results), {
      a: { server_name: 'MorvaneRO', game_args: ['-1rag1'] },
      b_error: 'Couldn\'t open https://example.org/: no handler',
      c_error: "Couldn't reach the patch server: timeout",
    });
  } finally {
    await close();
  }
});

test('events reach listeners in the order emitted, across batches, until unsubscribed', async () => {
  const { page, close } = await openPage();
  try {
    await page.evaluate(async () => {
      window.seen = [];
      window.stop = await morvane.listen('patch-progress', ({ event, payload }) => seen.push([event, payload.index]));
      __host.send({ events: [['patch-progress', { index: 0 }], ['other-event', { index: 99 }], ['patch-progress', { index: 1 }]] });
      __host.send({ events: [['patch-progress', { index: 2 }]] });
      stop();
      __host.send({ events: [['patch-progress', { index: 3 }]] });
    });
    assert.deepEqual(await page.evaluate(() => seen),
      [['patch-progress', 0], ['patch-progress', 1], ['patch-progress', 2]]);
  } finally {
    await close();
  }
});

test('window operations and drag regions post their messages', async () => {
  const { page, close } = await openPage();
  try {
    await page.evaluate(() => { morvane.window.minimize(); });
    await page.mouse.move(200, 20);
    await page.mouse.down();
    await page.mouse.up();
    await page.click('#min');  // a button inside the drag region is no handle
    await page.dblclick('#bar', { position: { x: 200, y: 20 } });
    const windows = (await posted(page)).map((m) => m.window);
    assert.deepEqual(windows, ['minimize', 'start_dragging', 'start_dragging', 'toggle_maximize']);
    // The operation resolves once the host answers.
    const id = (await posted(page))[0].id;
    await page.evaluate((n) => __host.send({ reply: n, ok: true, value: null }), id);
  } finally {
    await close();
  }
});

test('a page script cannot reach the token or replace the bridge', async () => {
  const { page, close } = await openPage();
  try {
    const outcome = await page.evaluate(() => {
      const stolen = [];
      chrome.webview.postMessage = (text) => stolen.push(text);
      JSON.stringify = () => '"replaced"';
      let replaced = true;
      try { window.morvane = {}; } catch { replaced = false; }
      morvane.invoke('get_config', { a: 1 });
      return { stolen, replaced: replaced && window.morvane.invoke === undefined, frozen: Object.isFrozen(morvane) };
    });
    assert.deepEqual(outcome, { stolen: [], replaced: false, frozen: true });
    const last = (await posted(page)).at(-1);
    assert.equal(last.token, TOKEN);
    assert.deepEqual(last.args, { a: 1 });
  } finally {
    await close();
  }
});

test('nothing is defined in a child frame or on another origin', async () => {
  const { page, close } = await openPage();
  try {
    const frame = page.frame({ url: /frame\.html$/ });
    assert.ok(frame, 'the child frame loaded');
    assert.equal(await frame.evaluate(() => typeof window.morvane), 'undefined');
  } finally {
    await close();
  }
  const foreign = await openPage('https://example.org/index.html');
  try {
    assert.equal(await foreign.page.evaluate(() => typeof window.morvane), 'undefined');
    await foreign.page.evaluate(() => window.chrome.webview.postMessage('page text'));
    assert.deepEqual(await foreign.page.evaluate(() => window.__host.posted), ['page text']);
  } finally {
    await foreign.close();
  }
});

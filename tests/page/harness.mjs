// Shared fixtures for the launcher page's browser tests: a loopback server for
// page/ under the launcher's content security policy, Debian's Chromium driven
// by playwright-core, and a scripted stand-in for the host's `window.morvane`.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_DIR = path.join(ROOT, 'page');

export const CSP =
  "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'; connect-src 'self' https: http:";

// How long to wait for the page to react; generous, since the machine may be busy.
const WAIT_MS = 10000;

export const WIDTH = 900;
export const HEIGHT = 572;

export const CONFIG = Object.freeze({
  server_name: 'MorvaneRO',
  manifest_url: 'https://patch.morvane.test/patcher/overlays/manifest.json',
  news_url: 'https://patch.morvane.test/patcher/news.json',
  game_exe: 'MorvaneRO.exe',
  game_args: ['-1rag1'],
  discord_url: 'https://discord.morvane.test/invite/morvane',
  website_url: 'https://patch.morvane.test/',
  register_url: 'https://patch.morvane.test/register',
  game_dir: '',
});

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// Serves page/ on 127.0.0.1 with the launcher's security policy on every answer.
export async function startServer() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const type = TYPES[path.extname(name)];
    let body = null;
    if (type && !name.includes('/') && !name.includes('..')) {
      body = await fs.readFile(path.join(PAGE_DIR, name)).catch(() => null);
    }
    res.setHeader('Content-Security-Policy', CSP);
    res.setHeader('Cache-Control', 'no-store');
    if (body === null) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': type });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    timeout: 30000,
  });
}

// Runs in the page before its own script. `opts.bridge` false: no bridge at
// all. Otherwise a frozen `window.morvane` whose parts can be left out, and a
// `window.__host` control object the tests drive through `page.evaluate`.
function installFakeHost(opts) {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const host = { calls: [], pending: [], listeners: [], windowCalls: [], violations, heldListens: [] };
  Object.defineProperty(window, '__host', { value: host });
  if (opts.bridge === false) return;

  const settleLater = () => new Promise((resolve) => setTimeout(resolve, 0));
  host.settle = (command, ok, value, asError) => {
    const i = host.pending.findIndex((p) => p.command === command);
    if (i < 0) throw new Error(`no outstanding ${command} call`);
    const [call] = host.pending.splice(i, 1);
    if (ok) call.resolve(value);
    else call.reject(asError ? new Error(value) : value);
    return settleLater();
  };
  host.emit = (payload) => {
    for (const handler of host.listeners.filter((l) => l.event === 'patch-progress').map((l) => l.handler)) {
      handler({ event: 'patch-progress', payload });
    }
    return settleLater();
  };
  host.releaseListens = () => {
    for (const release of host.heldListens.splice(0)) release();
    return settleLater();
  };

  const bridge = {};
  if (opts.invoke !== false) {
    bridge.invoke = (command, args) => {
      host.calls.push({ command, args });
      const auto = opts.auto && Object.prototype.hasOwnProperty.call(opts.auto, command) ? opts.auto[command] : undefined;
      if (auto) return auto.ok ? Promise.resolve(auto.value) : Promise.reject(auto.value);
      return new Promise((resolve, reject) => host.pending.push({ command, resolve, reject }));
    };
  }
  if (opts.listen !== false) {
    bridge.listen = (event, handler) => {
      const entry = { event, handler };
      const subscribe = () => {
        host.listeners.push(entry);
        return () => {
          const i = host.listeners.indexOf(entry);
          if (i >= 0) host.listeners.splice(i, 1);
        };
      };
      if (opts.holdListen) return new Promise((resolve) => host.heldListens.push(() => resolve(subscribe())));
      return Promise.resolve(subscribe());
    };
  }
  if (opts.window !== false) {
    bridge.window = Object.freeze({
      minimize: () => { host.windowCalls.push('minimize'); return opts.windowFails ? Promise.reject('not granted') : Promise.resolve(); },
      close: () => { host.windowCalls.push('close'); return opts.windowFails ? Promise.reject('not granted') : Promise.resolve(); },
      startDragging: () => Promise.resolve(),
      toggleMaximize: () => Promise.resolve(),
    });
  }
  Object.defineProperty(window, 'morvane', { value: Object.freeze(bridge), enumerable: true });
}

// Opens the launcher page in a fresh context. Options:
//   bridge: false for no bridge; invoke/listen/window: false to leave one out
//   config: get_config's answer (default CONFIG); configError: reject it with this
//   auto: { command: { ok, value } } answered at once; everything else waits for the test
//   holdListen: subscriptions resolve only on host.releaseListens()
//   windowFails: window operations reject
//   viewport, reducedMotion, javaScriptEnabled
export async function openLauncher(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: WIDTH, height: HEIGHT },
    deviceScaleFactor: 1,
    reducedMotion: opts.reducedMotion || 'no-preference',
    javaScriptEnabled: opts.javaScriptEnabled !== false,
  });
  // No browser step may hang a test: each one fails after this long.
  context.setDefaultTimeout(WAIT_MS);
  // The page must reach nothing but its own origin.
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.url)) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

  const auto = { ...(opts.auto || {}) };
  if (!('get_config' in auto)) {
    if (opts.configError !== undefined) auto.get_config = { ok: false, value: opts.configError };
    else if (opts.config !== null) auto.get_config = { ok: true, value: opts.config === undefined ? CONFIG : opts.config };
  }
  await page.addInitScript(installFakeHost, {
    bridge: opts.bridge, invoke: opts.invoke, listen: opts.listen, window: opts.window,
    auto, holdListen: !!opts.holdListen, windowFails: !!opts.windowFails,
  });
  await page.goto(server.url);
  return new Launcher(context, page, errors, foreign);
}

export class Launcher {
  constructor(context, page, errors, foreign) {
    this.context = context;
    this.page = page;
    this.errors = errors;
    this.foreign = foreign;
  }

  // Every host call made so far, as { command, args }.
  calls(command) {
    return this.page.evaluate((c) => window.__host.calls.filter((x) => !c || x.command === c), command);
  }

  async waitForCall(command, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__host.calls.filter((x) => x.command === c).length >= n, [command, count], { timeout: WAIT_MS });
  }

  // Settles the oldest outstanding call of `command`, waiting for it first.
  async resolve(command, value = null) {
    await this.page.waitForFunction((c) => window.__host.pending.some((p) => p.command === c), command, { timeout: WAIT_MS });
    await this.page.evaluate(([c, v]) => window.__host.settle(c, true, v), [command, value]);
  }

  async reject(command, reason, { asError = false } = {}) {
    await this.page.waitForFunction((c) => window.__host.pending.some((p) => p.command === c), command, { timeout: WAIT_MS });
    await this.page.evaluate(([c, r, e]) => window.__host.settle(c, false, r, e), [command, reason, asError]);
  }

  emit(payload) {
    return this.page.evaluate((p) => window.__host.emit(p), payload);
  }

  windowCalls() {
    return this.page.evaluate(() => window.__host.windowCalls.slice());
  }

  // What a player sees in the dock.
  ui() {
    return this.page.evaluate(() => {
      const btn = document.getElementById('playBtn');
      return {
        line: document.getElementById('statusLine').textContent,
        sub: document.getElementById('statusSub').textContent,
        bar: document.getElementById('barFill').style.width,
        label: document.getElementById('playLabel').textContent,
        enabled: !btn.disabled,
        update: btn.classList.contains('update'),
      };
    });
  }

  // Waits until the dock's status line reads `line`.
  async waitForLine(line) {
    await this.page.waitForFunction(
      (l) => document.getElementById('statusLine').textContent === l, line, { timeout: WAIT_MS });
  }

  // A real mouse click at the centre of the element, whether or not it is disabled.
  async clickAt(selector) {
    const box = await this.page.locator(selector).boundingBox();
    assert.ok(box, `${selector} has no box`);
    await this.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  }

  // Fails on script errors, security policy violations or requests that left the origin.
  async close() {
    const violations = await this.page.evaluate(() => window.__host.violations.slice()).catch(() => []);
    await this.context.close();
    assert.deepEqual(this.errors, [], 'page errors');
    assert.deepEqual(violations, [], 'content security policy violations');
    assert.deepEqual(this.foreign, [], 'requests outside the page origin');
  }
}

export const UP_TO_DATE = Object.freeze({ applied_seq: 7, pending: [], total_bytes: 0, up_to_date: true });

export function patch(seq, size, name = `patch-${String(seq).padStart(4, '0')}.grf`) {
  return { seq, name, sha256: '', size, date: '', notes: '', kind: 'overlay', target: '', result_sha256: '', remove: [] };
}

export function updates(sizes) {
  const pending = sizes.map((size, i) => patch(8 + i, size));
  return { applied_seq: 7, pending, total_bytes: sizes.reduce((a, b) => a + b, 0), up_to_date: false };
}

export function screenshotDir() {
  return process.env.MORVANE_SCREENSHOT_DIR || path.join(ROOT, 'build', 'screenshots');
}

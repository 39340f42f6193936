// MorvaneRO launcher page controller.
//
// Everything the launcher does happens in the host; this script only turns
// the host's answers and progress events into the status dock and decides
// what the one big button does next. The host injects `window.morvane`
// (see BRIDGE.md); outside the launcher that object is missing and every
// command fails with a clear message instead.
(function () {
  'use strict';

  const bridge = (window.morvane && typeof window.morvane === 'object') ? window.morvane : null;

  const invoke = bridge && typeof bridge.invoke === 'function'
    ? (command, args) => new Promise((resolve) => resolve(bridge.invoke(command, args || {})))
    : () => Promise.reject(new Error('The shell bridge is unavailable (open this page from the MorvaneRO launcher)'));

  const listen = bridge && typeof bridge.listen === 'function'
    ? (event, handler) => bridge.listen(event, handler)
    : () => Promise.resolve(() => {});

  const appWindow = bridge && bridge.window && typeof bridge.window === 'object' ? bridge.window : null;

  let cfg = {};
  // "wait": the button does nothing; "update": it runs the update;
  // "play": it starts the game.
  let playMode = 'wait';
  // The host's one line when the launcher could not update itself during the
  // run shown; the game patches went on, and "Ready to play" keeps it in view.
  let launcherNote = '';

  function el(id) {
    return document.getElementById(id);
  }

  function setBar(pct) {
    if (typeof pct !== 'number' || !Number.isFinite(pct)) return;
    el('barFill').style.width = Math.min(100, Math.max(0, pct)) + '%';
  }

  function status(line, sub) {
    el('statusLine').textContent = line;
    if (sub === undefined) return;
    // The sub-line shows at most two lines; the whole text stays in the
    // element and in its tooltip.
    el('statusSub').textContent = sub;
    el('statusSub').title = sub;
  }

  function setPlay(label, enabled, isUpdate) {
    el('playLabel').textContent = label;
    el('playBtn').disabled = !enabled;
    el('playBtn').classList.toggle('update', isUpdate === true);
  }

  function fmtBytes(n) {
    if (!n) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB'];
    let unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit += 1;
    }
    return n.toFixed(unit === 0 ? 0 : 1) + ' ' + units[unit];
  }

  // The host rejects with its error line as a plain string; anything else
  // (an Error from the missing-bridge fallback, a shell error object) shows
  // its message when it has one.
  function errorText(err) {
    const message = err !== null && err !== undefined ? err.message : undefined;
    if (message !== undefined && message !== null && String(message) !== '') return String(message);
    try {
      return String(err);
    } catch (_) {
      return 'Unknown error';
    }
  }

  function ignoreFailure(call) {
    try {
      const result = call();
      if (result && typeof result.then === 'function') result.then(undefined, () => {});
    } catch (_) {
      // The shell refuses operations the page is not granted; nothing to show.
    }
  }

  function wireLink(id, url) {
    const link = el(id);
    if (typeof url !== 'string' || url === '') {
      link.hidden = true;
      return;
    }
    const open = (event) => {
      event.preventDefault();
      invoke('open_external', { url }).catch(() => {});
    };
    link.addEventListener('click', open);
    // A middle click would open the page's own address in a new window.
    link.addEventListener('auxclick', (event) => {
      if (event.button === 1) open(event);
    });
  }

  function finishUpToDate() {
    status('Ready to play', launcherNote || 'Your client is up to date');
    setBar(100);
    setPlay('PLAY', true, false);
    playMode = 'play';
  }

  async function checkUpdates() {
    status('Checking for updates…', 'Contacting the patch server');
    setBar(0);
    setPlay('PLEASE WAIT', false, false);
    try {
      const result = await invoke('check_updates');
      if (result.run_in_flight === true) {
        joinRun(result.progress);
        return;
      }
      if (result.up_to_date === true) {
        finishUpToDate();
        return;
      }
      // This launcher was just put in place by the run the player started
      // in the one before it: that run goes on here with the game patches.
      if (result.continue_update === true) {
        status('Launcher updated', 'Continuing with the game updates');
        doUpdate();
        return;
      }
      const n = Array.isArray(result.pending) ? result.pending.length : 0;
      const launcher = result.launcher && typeof result.launcher === 'object' ? result.launcher : null;
      if (launcher) {
        const size = typeof launcher.size === 'number' ? launcher.size : 0;
        status(n > 0 ? 'Launcher update and ' + n + ' update' + (n > 1 ? 's' : '') + ' available'
          : 'Launcher update available',
        'Launcher ' + String(launcher.version) + ' · ' + fmtBytes((result.total_bytes || 0) + size) + ' to download');
        setBar(0);
        setPlay('UPDATE', true, true);
        playMode = 'update';
        return;
      }
      status(n + ' update' + (n > 1 ? 's' : '') + ' available', fmtBytes(result.total_bytes) + ' to download');
      setBar(0);
      setPlay('UPDATE', true, true);
      playMode = 'update';
    } catch (err) {
      status("Couldn't reach the patch server", errorText(err));
      setBar(0);
      setPlay('PLAY ANYWAY', true, false);
      playMode = 'play';
    }
  }

  // Shows an update run until `command` answers: the run this page asked for
  // (apply_updates), or the one it joined (join_update).
  async function followRun(command) {
    playMode = 'update';
    launcherNote = '';
    setPlay('UPDATING…', false, true);
    try {
      await invoke(command);
      finishUpToDate();
    } catch (err) {
      status('Update failed', errorText(err));
      setPlay('RETRY', true, true);
      playMode = 'update';
    }
  }

  function doUpdate() {
    return followRun('apply_updates');
  }

  // The page was loaded while an update run went on (the host brings the page
  // back when its process dies), and the host's answer to the check said so.
  // The page shows the run from its last progress and waits for that run's
  // own answer; it never asks for a run of its own.
  function joinRun(progress) {
    if (progress && typeof progress === 'object') onProgress({ payload: progress });
    return followRun('join_update');
  }

  async function doPlay() {
    setPlay('LAUNCHING…', false, false);
    try {
      await invoke('launch_game');
      // The host starts the game and closes the launcher.
    } catch (err) {
      status("Couldn't start the game", errorText(err));
      setPlay('PLAY', true, false);
      playMode = 'play';
    }
  }

  // The operator's news. The host fetches it (the page itself loads nothing
  // from the network) and keeps the last good copy: that copy shows at once,
  // the fresh one replaces it when it arrives, and on any failure the panel
  // keeps what it shows. Neither call holds up anything else.
  const NEWS_SHOWN = 3;
  const NEWS_VARIANTS = { security: 'sec', mobile: 'mob', content: 'con' };
  // The items in the markup, put back when the operator publishes none.
  let fixedNews = null;

  function isNewsItem(item) {
    return item !== null && typeof item === 'object' && typeof item.tag === 'string' &&
      typeof item.title === 'string' && typeof item.detail === 'string' &&
      (item.url === undefined || typeof item.url === 'string');
  }

  // Text is set as text, never as markup; the whole of it is the tooltip,
  // since the panel cuts long texts short.
  function textElement(name, className, text) {
    const node = document.createElement(name);
    if (className) node.className = className;
    node.textContent = text;
    node.title = text;
    return node;
  }

  function newsItem(item) {
    const li = document.createElement('li');
    const variant = NEWS_VARIANTS[item.tag.toLowerCase()] || 'gen';
    const text = document.createElement('div');
    text.append(textElement('b', '', item.title), textElement('small', '', item.detail));
    li.append(textElement('span', 'tag ' + variant, item.tag), text);
    if (item.url) {
      const url = item.url;
      const open = () => invoke('open_external', { url }).catch(() => {});
      li.classList.add('link');
      li.tabIndex = 0;
      li.setAttribute('role', 'link');
      li.addEventListener('click', open);
      li.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') open();
      });
    }
    return li;
  }

  function showNews(items) {
    if (!Array.isArray(items) || !items.every(isNewsItem)) return;
    const list = el('newsList');
    if (fixedNews === null) {
      if (items.length === 0) return;
      fixedNews = Array.from(list.children, (node) => node.cloneNode(true));
    }
    const shown = items.length > 0
      ? items.slice(0, NEWS_SHOWN).map(newsItem)
      : fixedNews.map((node) => node.cloneNode(true));
    list.replaceChildren(...shown);
  }

  function loadNews() {
    let freshArrived = false;
    invoke('get_saved_news').then((items) => {
      if (!freshArrived) showNews(items);
    }, () => {});
    invoke('get_news').then((items) => {
      freshArrived = true;
      showNews(items);
    }, () => {});
  }

  // Every event is shown as it comes, whoever started the run: the status
  // line and the bar follow it, and only "done" changes the button.
  function onProgress(event) {
    const p = (event && event.payload) || {};
    switch (p.phase) {
      case 'download':
        status('Updating ' + (p.index + 1) + ' of ' + p.count, p.name);
        setBar(p.file_pct);
        break;
      case 'applied':
        status('Installed ' + (p.index + 1) + ' of ' + p.count, p.message);
        setBar(100);
        break;
      case 'done':
        finishUpToDate();
        break;
      case 'repair':
        // An archive that was missing or damaged is being replaced by a full
        // copy; the run goes on by itself once it is in place.
        status('Repairing ' + String(p.name),
          typeof p.message === 'string' && p.message !== '' && p.message !== 'Repairing ' + p.name
            ? p.message : 'Downloading a full copy of the archive');
        setBar(p.file_pct);
        break;
      case 'launcher':
        status('Updating the launcher', p.message);
        setBar(p.file_pct);
        break;
      case 'launcher-failed':
        // One line; the game patches follow and PLAY stays within reach.
        launcherNote = typeof p.message === 'string' ? p.message : '';
        status('Launcher update skipped', launcherNote);
        break;
      default:
        // "verify" and anything newer: the line keeps showing the download.
        break;
    }
  }

  // The version the host was built as; the markup holds none of its own.
  function loadVersion() {
    invoke('get_version').then((result) => {
      if (result && typeof result.version === 'string' && result.version !== '') {
        document.querySelector('.ver').textContent = 'v' + result.version;
      }
    }, () => {});
  }

  async function boot() {
    loadVersion();
    loadNews();
    if (appWindow) {
      el('minBtn').addEventListener('click', () => ignoreFailure(() => appWindow.minimize()));
      el('closeBtn').addEventListener('click', () => ignoreFailure(() => appWindow.close()));
    }

    el('playBtn').addEventListener('click', () => {
      // Engines differ on clicks that land on the label of a disabled button.
      if (el('playBtn').disabled) return;
      if (playMode === 'update') doUpdate();
      else if (playMode === 'play') doPlay();
    });

    try {
      const result = await invoke('get_config');
      cfg = result && typeof result === 'object' ? result : {};
    } catch (_) {
      cfg = {};
    }
    wireLink('discordLink', cfg.discord_url);
    wireLink('websiteLink', cfg.website_url);
    wireLink('registerLink', cfg.register_url);

    try {
      await listen('patch-progress', onProgress);
    } catch (_) {
      // Without progress events the update still finishes through its result.
    }

    await checkUpdates();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', boot, { once: true });
  } else {
    boot();
  }
})();

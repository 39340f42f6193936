#include "host/shell/win32/bridge_script.hpp"

namespace morvane::shell {
namespace {

// @TOKEN@ and @ORIGIN@ are replaced at start. The script keeps its own copies
// of the functions it calls, taken before any page script runs, so a page
// script that replaces JSON.stringify or chrome.webview.postMessage later
// cannot read the token. WebView2 runs it in child frames too: it acts only
// in the top frame of our own origin.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (window.top !== window || window.location.origin !== '@ORIGIN@') return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const post = webview.postMessage;
  const addListener = webview.addEventListener;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const isArray = Array.isArray;
  const token = '@TOKEN@';

  // Calls waiting for their answer, by call number.
  const pending = Object.create(null);
  let lastId = 0;

  const reason = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);

  function send(body) {
    return new Promise((resolve, reject) => {
      const id = ++lastId;
      pending[id] = { resolve, reject };
      try {
        apply(post, webview, ['{"token":"' + token + '","id":' + id + ',' + body + '}']);
      } catch (error) {
        delete pending[id];
        reject(reason(error));
      }
    });
  }

  function invoke(command, args) {
    let body;
    try {
      const argsText = args === undefined ? '{}' : stringify(args);
      body = '"invoke":' + stringify(String(command)) + ',"args":' + (argsText === undefined ? 'null' : argsText);
    } catch (error) {
      return Promise.reject(reason(error));
    }
    return send(body);
  }

  const listeners = new Map();
  function listen(event, handlerFn) {
    if (typeof handlerFn !== 'function') return Promise.reject('listen needs a function as its handler');
    const name = String(event);
    const entry = { handlerFn };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  }

  function deliver(batch) {
    for (const item of batch) {
      if (!isArray(item)) continue;
      const [event, payload] = item;
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try {
          entry.handlerFn({ event, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    }
  }

  function receive(message) {
    const data = message && message.data;
    if (data === null || typeof data !== 'object') return;
    if (typeof data.reply === 'number') {
      const call = pending[data.reply];
      if (!call) return;
      delete pending[data.reply];
      if (data.ok === true) call.resolve(data.value === undefined ? null : data.value);
      else call.reject(typeof data.error === 'string' ? data.error : 'The launcher gave no answer');
      return;
    }
    if (isArray(data.events)) deliver(data.events);
  }
  apply(addListener, webview, ['message', receive]);

  const windowOp = (name) => () => send('"window":"' + name + '"').then(() => undefined);
  const currentWindow = freeze({
    minimize: windowOp('minimize'),
    close: windowOp('close'),
    startDragging: windowOp('start_dragging'),
    toggleMaximize: windowOp('toggle_maximize'),
  });

  define(window, 'morvane', { value: freeze({ invoke, listen, window: currentWindow }), enumerable: true });

  // A primary-button press on a drag region itself, never on a button or
  // link inside it, moves the window; a double click asks to maximize.
  window.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    (event.detail === 2 ? currentWindow.toggleMaximize() : currentWindow.startDragging()).catch(() => {});
  }, true);
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string webview_bridge_script(std::string_view token, std::string_view origin)
{
    std::string script(script_template);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@ORIGIN@", origin);
    return script;
}

} // namespace morvane::shell

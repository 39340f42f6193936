#include "host/shell/gtk/bridge_script.hpp"

#include "host/event_queue.hpp"

namespace morvane::shell {
namespace {

// @TOKEN@ and @DELIVER@ are replaced at start. The script keeps its own
// copies of the functions it calls, taken before any page script runs, so a
// page script that replaces JSON.stringify or postMessage later cannot read
// the token. Messages are JSON text: object messages lose member order.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.morvane;
  if (!handler) return;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const token = '@TOKEN@';

  const send = (body) => apply(post, handler, ['{"token":"' + token + '",' + body + '}']);
  const reason = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);

  function invoke(command, args) {
    let body;
    try {
      const argsText = args === undefined ? '{}' : stringify(args);
      body = '"invoke":' + stringify(String(command)) + ',"args":' + (argsText === undefined ? 'null' : argsText);
    } catch (error) {
      return Promise.reject(reason(error));
    }
    return send(body).then(
      (reply) => (typeof reply === 'string' ? parse(reply) : null),
      (error) => { throw reason(error); });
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
    for (const [event, payload] of batch) {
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

  const windowOp = (name) => () => send('"window":"' + name + '"').then(() => undefined, (error) => { throw reason(error); });
  const currentWindow = freeze({
    minimize: windowOp('minimize'),
    close: windowOp('close'),
    startDragging: windowOp('start_dragging'),
    toggleMaximize: windowOp('toggle_maximize'),
  });

  define(window, 'morvane', { value: freeze({ invoke, listen, window: currentWindow }), enumerable: true });
  define(window, '@DELIVER@', { value: deliver });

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

std::string bridge_script(std::string_view token)
{
    std::string script(script_template);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@DELIVER@", event_delivery_function);
    return script;
}

} // namespace morvane::shell

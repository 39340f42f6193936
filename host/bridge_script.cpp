#include "host/bridge_script.hpp"

namespace morvane {
namespace {

// @TOKEN@ and @TRANSPORT@ are replaced at start. The script keeps its own
// copies of the functions it calls, taken before any page script runs, so a
// page script that replaces JSON.stringify or the transport's functions later
// cannot read the token.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const isArray = Array.isArray;
  const token = '@TOKEN@';
  const reason = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);

  // The shell's transport: send(body), and deliver(batch) for events.
@TRANSPORT@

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

void replace_first(std::string& text, std::string_view from, std::string_view to)
{
    if (auto at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

} // namespace

std::string bridge_script(std::string_view token, std::string_view transport)
{
    std::string script(script_template);
    // The transport first: the token must not be read as a placeholder of it.
    replace_first(script, "@TRANSPORT@", transport);
    replace_first(script, "@TOKEN@", token);
    return script;
}

} // namespace morvane

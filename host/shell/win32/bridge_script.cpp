#include "host/shell/win32/bridge_script.hpp"

#include "host/bridge_script.hpp"

namespace morvane::shell {
namespace {

// WebView2's chrome.webview: postMessage one way, 'message' events the
// other. Every message carries a call number, which the host's answer names
// (web_bridge.hpp). WebView2 runs the script in child frames too: it acts
// only in the top frame of our own origin (@ORIGIN@).
constexpr std::string_view transport_template = R"JS(  if (window.location.origin !== '@ORIGIN@') return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const post = webview.postMessage;
  const addListener = webview.addEventListener;

  // Calls waiting for their answer, by call number.
  const pending = Object.create(null);
  let lastId = 0;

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
  apply(addListener, webview, ['message', receive]);)JS";

} // namespace

std::string webview_bridge_script(std::string_view token, std::string_view origin)
{
    std::string transport(transport_template);
    auto at = transport.find("@ORIGIN@");
    transport.replace(at, std::string_view("@ORIGIN@").size(), origin);
    return morvane::bridge_script(token, transport);
}

} // namespace morvane::shell

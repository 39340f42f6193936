#include "host/shell/gtk/bridge_script.hpp"

#include "host/bridge_script.hpp"
#include "host/event_queue.hpp"

namespace morvane::shell {
namespace {

// WebKitGTK's script message handler: postMessage returns a promise of the
// host's reply, JSON text or nothing; events arrive through the delivery
// function the host calls by name (@DELIVER@). Messages are JSON text: object
// messages lose member order.
constexpr std::string_view transport_template = R"JS(  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.morvane;
  if (!handler) return;
  const post = handler.postMessage;
  function send(body) {
    try {
      return apply(post, handler, ['{"token":"' + token + '",' + body + '}']).then(
        (reply) => (typeof reply === 'string' ? parse(reply) : null),
        (error) => { throw reason(error); });
    } catch (error) {
      return Promise.reject(reason(error));
    }
  }
  define(window, '@DELIVER@', { value: deliver });)JS";

} // namespace

std::string bridge_script(std::string_view token)
{
    std::string transport(transport_template);
    auto at = transport.find("@DELIVER@");
    transport.replace(at, std::string_view("@DELIVER@").size(), event_delivery_function);
    return morvane::bridge_script(token, transport);
}

} // namespace morvane::shell

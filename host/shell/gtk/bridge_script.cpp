#include "host/shell/gtk/bridge_script.hpp"

#include "host/bridge_script.hpp"
#include "host/event_queue.hpp"

namespace morvane::shell {
namespace {

// The transport over WebKit's script message handler; @DELIVER@ is replaced at
// start. A message's reply is the answer as JSON text; events arrive through
// a function the shell calls by its name. Object messages lose member order,
// so messages are sent as text.
constexpr std::string_view transport_template = R"JS(  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.morvane;
  if (!handler) return;
  const post = handler.postMessage;

  const send = (body) => apply(post, handler, ['{"token":"' + token + '",' + body + '}']).then(
    (reply) => (typeof reply === 'string' ? parse(reply) : null),
    (error) => { throw reason(error); });

  define(window, '@DELIVER@', { value: deliver });
)JS";

} // namespace

std::string bridge_script(std::string_view token)
{
    std::string transport(transport_template);
    transport.replace(transport.find("@DELIVER@"), 9, event_delivery_function);
    return morvane::bridge_script(transport, token);
}

} // namespace morvane::shell

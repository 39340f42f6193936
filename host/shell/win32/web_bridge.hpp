#pragma once
// The bridge of the Windows shell, where page and host exchange text messages
// (WebView2's chrome.webview.postMessage one way, PostWebMessageAsJson the
// other) instead of calls with replies. Every message from the page carries a
// call number, which the host's answer names:
//   page → host  {"token":T,"id":N,"invoke":COMMAND,"args":{...}}
//                {"token":T,"id":N,"window":ACTION}
//   host → page  {"reply":N,"ok":true,"value":RESULT}
//                {"reply":N,"ok":false,"error":LINE}
//                {"events":[[EVENT,PAYLOAD],...]}   (in the order emitted)
// Plain C++ with no Windows type, so the Linux build tests it too.

#include "host/bridge_message.hpp"
#include "host/commands.hpp"
#include "host/event_queue.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace morvane::shell {

// The virtual host the page files are served from; no request leaves the
// machine for it.
inline constexpr std::string_view webview_origin = "https://morvane.localhost";
inline constexpr std::string_view webview_start_url = "https://morvane.localhost/index.html";

// The path of a page file requested at `uri` ("https://morvane.localhost/main.js?v=1"
// gives "/main.js"), or "" for an address outside our origin.
[[nodiscard]] std::string_view webview_page_path(std::string_view uri);

// The answer to a request of the web view for `uri`: a compiled-in page file
// with its type and the security policy, or a 404 for anything else.
struct PageResponse {
    int status = 404;
    std::string reason = "Not Found";
    std::string headers;  // "Name: value" lines joined by CR LF, as WebView2 takes them
    std::string body;
};
[[nodiscard]] PageResponse serve_page(std::string_view uri);

// What the shell does with one message from the page.
struct Unanswered {
    std::string reason;  // a foreign sender, or no call number to answer
};
struct Answer {
    std::uint64_t id = 0;
    Reply reply;  // the bridge's own refusal
};
struct RunWindowAction {
    std::uint64_t id = 0;
    WindowAction action = WindowAction::minimize;
};
struct RunCall {
    std::uint64_t id = 0;
    Call call;
};
using RoutedMessage = std::variant<Unanswered, Answer, RunWindowAction, RunCall>;

// Checks one message: `source` is the address of the document that sent it
// (only our own origin is heard), `text` the message, `token` this run's
// token. A message without a call number cannot be answered and is dropped;
// any other refusal is answered with the bridge's error line.
[[nodiscard]] RoutedMessage route_web_message(std::string_view source, std::string_view text, std::string_view token);

// The answer to call `id`: its JSON result, or its error line.
[[nodiscard]] std::string reply_message(std::uint64_t id, const Reply& reply);

// One message holding `events` in order. Each payload must be JSON text.
[[nodiscard]] std::string events_message(std::span<const QueuedEvent> events);

} // namespace morvane::shell

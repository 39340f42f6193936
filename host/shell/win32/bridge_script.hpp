#pragma once
// The script the Windows shell injects into every document before its own
// scripts run: it defines window.morvane (page/BRIDGE.md) over WebView2's
// chrome.webview message channel, in the top frame of our origin only.

#include <string>
#include <string_view>

namespace morvane::shell {

// The script for one run, holding `token`, which every message it sends
// carries. `origin` is the page's origin ("https://morvane.localhost").
[[nodiscard]] std::string webview_bridge_script(std::string_view token, std::string_view origin);

} // namespace morvane::shell

#pragma once
// The WebView2 loader and runtime take settings from the process environment
// that outrank the program's own: WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS (for
// one, --remote-debugging-port, which lets any local program drive the page,
// read its token and start the game), WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a
// browser of someone else's choosing), WEBVIEW2_USER_DATA_FOLDER,
// WEBVIEW2_RELEASE_CHANNEL_PREFERENCE, WEBVIEW2_RELEASE_CHANNELS,
// WEBVIEW2_CHANNEL_SEARCH_KIND, WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER,
// WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER. A release launcher clears them before
// the loader reads any, as the GTK shell clears its inspector variables.

#include <string>
#include <vector>

namespace morvane::shell {

// Removes from this process's environment every variable whose name starts
// with "WEBVIEW2_" in any letter case (Windows' names are case-insensitive):
// the runtime's list grows with its versions, and none of it belongs to a
// player's launcher. Returns the names removed, as they were spelled.
std::vector<std::string> clear_webview2_overrides();

} // namespace morvane::shell

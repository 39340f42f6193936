#pragma once
// Where the web view may go. Our own page stays on our own origin; links the
// user opens in a new window (or with Ctrl or Shift held) go to the desktop's
// default handler when they are web, mail or phone links; everything else is
// refused. A window that opens a second window does not exist here.

#include "patching/result.hpp"

#include <string>
#include <string_view>

namespace morvane {

// The scheme and host the page files are served from.
inline constexpr std::string_view page_scheme = "morvane";
inline constexpr std::string_view page_origin = "morvane://localhost";
inline constexpr std::string_view page_start_url = "morvane://localhost/index.html";

// True when `uri` is a document of our own origin (the scheme, the host and
// no port, then a path).
[[nodiscard]] bool is_own_page(std::string_view uri);
// The same for a shell that serves the page files from another `origin`
// ("https://morvane.localhost", written without the final "/").
[[nodiscard]] bool is_own_page(std::string_view uri, std::string_view origin);

struct NavigationRequest {
    std::string_view uri;
    bool new_window = false;         // target=_blank, window.open
    bool ctrl_or_shift = false;      // held at the click
    bool user_gesture = false;       // started by a click or key, not by a timer
};

// Whether `url` may go to the desktop's default handler: only http:, https:,
// mailto: and tel: links (the scheme in any letter case) with no control
// character anywhere. Errors, with the control characters escaped:
//   "Refusing to open " + url + ": only http, https, mailto and tel links open from the launcher"
//   "Refusing to open " + url + ": the link holds a control character"
[[nodiscard]] Result<void> check_external_url(std::string_view url);

// `url` as it may stand on a command line: a link opened through the Windows
// shell becomes part of the browser's command line (often inside the quotes
// of "%1"), so a quote or a space in it could end the argument and add
// options of the page's choosing. Every byte outside the characters a URL
// may hold as they are (letters, digits and - . _ ~ : / ? # [ ] @ ! $ & ' ( )
// * + , ; =) is percent-encoded, and so is a % that does not start an escape;
// the link then means what it meant before. Non-ASCII letters become their
// UTF-8 bytes' escapes, as browsers send them anyway.
[[nodiscard]] std::string command_line_safe_url(std::string_view url);

enum class NavigationVerdict { load, open_externally, refuse };

[[nodiscard]] NavigationVerdict decide_navigation(const NavigationRequest& request);
[[nodiscard]] NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin);

} // namespace morvane

#pragma once
// The script injected at document start into the top frame of our own page.

#include <string>
#include <string_view>

namespace morvane::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view bridge_handler_name = "morvane";

// The bridge for one run: defines the frozen global `morvane` with invoke,
// listen and window, the page-side event delivery function and the drag
// regions. `token` is placed in the script's closure, out of the page's reach.
[[nodiscard]] std::string bridge_script(std::string_view token);

} // namespace morvane::shell

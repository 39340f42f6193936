#pragma once
// Checks of outside strings before they become a path or a URL, and how such
// a string is shown in an error line.

#include <string>
#include <string_view>

namespace morvane {

// True when `text` holds a control character: U+0000 to U+001F or U+007F.
[[nodiscard]] bool has_control_character(std::string_view text);

// `text` with each control character written as a JSON-style escape (a NUL
// as \u0000), so that an error line stays one line and nothing cuts it short.
[[nodiscard]] std::string escape_controls(std::string_view text);

} // namespace morvane

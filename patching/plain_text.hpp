#pragma once
// Checks of outside strings before they become a path or a URL, and how such
// a string is shown in an error line.

#include <string>
#include <string_view>

namespace morvane {

// True when `text` holds a control character: U+0000 to U+001F or U+007F.
[[nodiscard]] bool has_control_character(std::string_view text);

// True when `text` is valid UTF-8 (no overlong form, no surrogate, nothing
// above U+10FFFF) without a character that a reader would take for a control
// or a line break: the C0 controls, U+007F, the C1 controls U+0080 to U+009F
// (U+0085 is NEXT LINE), U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
[[nodiscard]] bool is_one_line_text(std::string_view text);

// `text` made fit for one line of valid UTF-8, whatever it holds: each
// character that is_one_line_text refuses is written as a JSON-style escape
// (a NUL as \u0000, U+2028 as \u2028), and each byte that is not part of a
// valid UTF-8 sequence as \xNN (lower-case hexadecimal). Everything else,
// "\" included, is kept as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Valid UTF-8 text without the white space (Unicode White_Space, which does
// not include the byte-order mark) at its ends: what a data.ini line and value
// lose when read.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace morvane

#pragma once
// What differs by operating system, as a handful of free functions. Exactly one
// platform_<os>.cpp is compiled.

#include "patching/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::platform {

// The full path of the running executable, when the system can tell it.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The codes of the system shell's "open" operation. A start succeeded when the
// code is above `shell_open_failure_limit`; the others are the failures
// callers may meet (0 stands for "out of resources").
inline constexpr int shell_open_failure_limit = 32;
inline constexpr int shell_open_ok = 42;
inline constexpr int shell_open_out_of_resources = 0;
inline constexpr int shell_open_file_not_found = 2;
inline constexpr int shell_open_path_not_found = 3;
inline constexpr int shell_open_access_denied = 5;
inline constexpr int shell_open_bad_format = 11;
inline constexpr int shell_open_no_association = 31;

// Opens `file` the way the desktop shell does when the user opens it: a
// program is started with `parameters` (one text, words separated by spaces)
// in `directory`, without waiting for it and without keeping any handle to
// it; a folder or a document goes to the desktop's default handler. Returns a
// code above `shell_open_failure_limit` on success, otherwise one of the
// failure codes above (file not found, path not found, access denied, not a
// runnable program, no handler for the file).
[[nodiscard]] int shell_open(const std::filesystem::path& file, const std::string& parameters,
                             const std::filesystem::path& directory);

// Hands `url` unchanged to the desktop's default handler for its scheme.
// Error: the desktop's own one-line description.
[[nodiscard]] Result<void> open_url(const std::string& url);

} // namespace morvane::platform

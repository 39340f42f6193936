#pragma once
// What differs by operating system, as a handful of free functions. Exactly one
// platform_<os>.cpp is compiled.

#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// Run first thing in the program, while it has one thread: puts the null
// device into any standard descriptor (input, output, error) the program was
// started without, so that none of the launcher's own files or sockets lands
// in one of those slots, and keeps a copy of the environment as the program
// received it. Programs that shell_open starts get that copy, without the
// variables the launcher and its libraries later set for themselves.
void init_process();

// The key of this system's launcher in the patch list's `launcher` member:
// "linux" or "windows". In a small file per system, release_platform_<os>.cpp.
[[nodiscard]] std::string_view release_platform();

// Reads a small file that must be a regular file (a pipe, a device or a
// folder is refused without being read) of at most `limit` bytes. Errors:
//   "not a regular file", "larger than " + limit + " bytes", or the system's
//   description when it cannot be opened or read.
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit);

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
// program (a native executable, a script starting with "#!", a Windows
// program, or any file marked executable) is started with `parameters` (one
// text, words separated by spaces) in `directory`, without waiting for it and
// without keeping any handle to it; it gets the environment init_process kept
// and none of the launcher's descriptors. Only a folder or a document goes to
// the desktop's default handler: a program that may not be run (no execute
// permission, a noexec mount) answers "access denied". Returns a code above
// `shell_open_failure_limit` on success, otherwise one of the failure codes
// above (file not found, path not found, access denied, not a runnable
// program, no handler for the file).
[[nodiscard]] int shell_open(const std::filesystem::path& file, const std::string& parameters,
                             const std::filesystem::path& directory);

// The launcher's own data folder, never the game folder (which may not be
// writable, and belongs to the game): on Linux the user's cache folder
// ($XDG_CACHE_HOME when it is an absolute path, otherwise ~/.cache) +
// "MorvaneRO", on Windows the local application data folder + "MorvaneRO".
// The folder need not exist yet. Error: one line saying which folder the
// system could not name.
[[nodiscard]] Result<std::filesystem::path> launcher_data_folder();

// Hands `url` unchanged to the desktop's default handler for its scheme.
// Error: the desktop's own one-line description.
[[nodiscard]] Result<void> open_url(const std::string& url);

} // namespace morvane::platform

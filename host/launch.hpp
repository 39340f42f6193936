#pragma once
// Starting the game from the game folder, and the pieces of that algorithm.

#include "host/app.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace morvane {

// `game_exe` joined to `folder` by ordinary path joining: an absolute
// `game_exe` replaces the folder, sub-folders are kept, an empty one gives the
// folder with a trailing separator.
[[nodiscard]] std::filesystem::path game_executable_path(const std::filesystem::path& folder,
                                                         const std::string& game_exe);

// The arguments joined by single spaces, with no quoting; none gives "".
[[nodiscard]] std::string join_game_args(const std::vector<std::string>& args);

// Loads launcher.json afresh, checks that the executable exists and starts it
// through `app.shell_open` in the game folder; on success asks `app` to exit
// with status 0. A `game_exe` or `game_dir` holding a control character
// (U+0000 to U+001F, U+007F) or starting or ending with a space is not
// looked up at all: it counts as missing. Errors:
//   "Can't find " + game_exe as configured (control characters escaped, a
//   NUL as \u0000) + " in the game folder."
//   "Couldn't start the game (ShellExecute code " + code + ")"
[[nodiscard]] Result<void> launch_game(HostApp& app);

} // namespace morvane

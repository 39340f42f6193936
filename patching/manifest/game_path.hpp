#pragma once
// Where a path from the manifest lands in the game folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane {

// The manifest is written for the Windows client, where "\" and "/" both
// separate folders and names ignore letter case, and players run the client
// under Wine, which looks names up the same way. So the path is split at both
// separators ("" and "." components are skipped) and walked from `game_dir`:
// a component that exists under its own spelling is taken as it is; otherwise
// an existing entry of that folder whose name equals it ignoring ASCII case is
// taken in the spelling on disk (the first in byte order when several do); the
// first component that matches nothing, and everything after it, is kept as
// written. A patch thus replaces the player's MorvaneRO.grf rather than adding
// a twin morvanero.grf beside it. The path must have passed is_safe_patch_path.
[[nodiscard]] std::filesystem::path game_path(const std::filesystem::path& game_dir, std::string_view relative);

// True when the folder that holds `path` (a file under `game_dir`, as
// game_path gives it), every link on the way followed, is the game folder or
// a folder inside it, the game folder's own links followed too. The file
// itself is not looked at: it may be missing, or a link to anywhere (an
// archive moved to another drive). A folder that does not exist or cannot be
// looked at is not inside.
[[nodiscard]] bool folder_stays_in_game_folder(const std::filesystem::path& game_dir,
                                               const std::filesystem::path& path);

} // namespace morvane

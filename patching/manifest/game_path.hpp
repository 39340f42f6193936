#pragma once
// Where a path from the manifest lands in the game folder.

#include "patching/result.hpp"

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

// Refuses a write at `target`, a path game_path gave under `game_dir`, when
// a folder on its way is a link (on Windows a junction too) that leads
// outside the game folder: each of the target's folders that exists is
// followed to where it finally is, which must be the game folder or inside
// it. Folders that do not exist yet are not looked at: creating them after
// this check puts them inside what was checked. The game folder may itself be
// a link, and the target may be one (a rename replaces the link itself; the
// launcher's own files never open through one): neither is looked at. Used
// before every write of a patch, a part and its note, and a repair.
// Error: "the folder " FOLDER " is a link that leads outside the game
// folder.", FOLDER as written from the game folder with "/"; the system's
// description when a folder cannot be followed.
[[nodiscard]] Result<void> check_folders_inside(const std::filesystem::path& game_dir,
                                                const std::filesystem::path& target);

} // namespace morvane

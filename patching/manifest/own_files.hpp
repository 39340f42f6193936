#pragma once
// The names of the files the launcher keeps for itself. The path rules refuse
// a patch that would write over any of them, so they are declared here, below
// the archive code and the state that use them.

#include <string_view>

namespace morvane {

// The player's list of archives, in the game folder.
inline constexpr std::string_view data_ini_name = "data.ini";

// The state file's name; it lives in the launcher folder.
inline constexpr std::string_view state_file_name = "morvane_patch.json";

// The undo journal of a merge written in place, in the launcher folder.
inline constexpr std::string_view merge_journal_name = "morvane_merge.journal";

} // namespace morvane

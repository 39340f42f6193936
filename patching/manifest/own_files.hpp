#pragma once
// The names of the files the launcher keeps for itself. The path rules refuse
// a patch that would write over any of them, so they are declared here, below
// the archive code and the state that use them.

#include <cstdint>
#include <string_view>

namespace morvane {

// The player's list of archives, in the game folder.
inline constexpr std::string_view data_ini_name = "data.ini";

// The most bytes of data.ini the launcher reads: a list of archive names,
// a few hundred bytes in practice, some kilobytes with the client's other
// sections and comments.
inline constexpr std::uint64_t data_ini_size_limit = std::uint64_t{4} << 20;

// The state file's name; it lives in the launcher folder.
inline constexpr std::string_view state_file_name = "morvane_patch.json";

// The most bytes of the state file the launcher reads. The state holds one
// number and a record per archive the launcher wrote into the game folder
// (its name from the patch list, a size, a digest, a seq): under 200 bytes
// and the name each. 64 MiB, four times the largest patch list, holds over
// 300,000 records; a game folder holds a few dozen archives.
inline constexpr std::uint64_t state_file_size_limit = std::uint64_t{64} << 20;

// The undo journal of a merge written in place, in the launcher folder.
inline constexpr std::string_view merge_journal_name = "morvane_merge.journal";

} // namespace morvane

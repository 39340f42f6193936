#pragma once
// The undo journal of a merge written in place, and the recovery that every
// start runs before anything else opens the archive.
//
// Before the first byte of an archive changes in place, the journal holds
// the archive's old length and the old bytes of every range that will be
// overwritten or cut off, and is flushed with its folder. The journal lives
// in the game folder under one fixed name, which no patch may use:
//
//   "MVNJ", version (u32, 1), seq (u64), name length (u32), name (UTF-8,
//   the archive relative to the game folder, "/" between folders),
//   old length (u64), range count (u64), per range: offset (u64),
//   length (u64), the old bytes; then the SHA-256 text (64 characters) of
//   everything before it. Integers little-endian.
//
// seq is the last patch the written archive holds: once the patch state
// records it (or a later one), the journal is spent and only deleted. A
// journal without its closing digest was cut short while being written,
// before the archive was touched, and is deleted too.

#include "patching/manifest/own_files.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct JournalHeader {
    std::uint32_t seq = 0;
    std::string archive;  // relative to the game folder
    std::uint64_t old_size = 0;
};

// Writes the journal at `journal` from the open archive (its current bytes
// in `ranges`, which lie within old_size), flushes it and its folder.
// Error: "Disk write failed: " ERROR (the journal is deleted).
[[nodiscard]] Result<void> write_merge_journal(const std::filesystem::path& journal, const JournalHeader& header,
                                               fileio::File& archive, const std::vector<ByteRange>& ranges);

// The start of the line that reports a journal set aside.
inline constexpr std::string_view damaged_journal_line = "Ignored a damaged merge journal: ";

// True when a run may write an archive of `old_size` bytes in place to a
// result of `new_size` bytes, and so the lengths a journal vouches for: the
// longer at most twice the shorter. Every length the archive passes through
// while its journal is unspent lies between the two, so the recovery holds
// the old length against the archive's length by the same rule. Outside it
// the rewrite beside the archive costs little more: at most twice the bytes
// of a growth in place, and fewer than the journal of a cut.
[[nodiscard]] bool lengths_a_journal_bounds(std::uint64_t old_size, std::uint64_t new_size);

// The file that a write in place of the archive `name` (relative to the game
// folder, as a journal records it) writes, and that the recovery puts back:
// game_path's file with every link followed to its final target (an archive
// moved to another drive and linked back stays supported), when the name
// passes is_safe_archive_path and the folder that holds it stays inside the
// game folder (folder_stays_in_game_folder: no folder link out of it). Both
// sides use it, so a kill at any moment leaves a journal that the recovery
// follows to the file the write touched. Error: the reason, for the line.
[[nodiscard]] Result<std::filesystem::path> in_place_archive(const std::filesystem::path& game_dir,
                                                             std::string_view name);

// Puts the journal's old bytes and length back into the archive open in
// `archive` (the write in place undoes through the handle it holds for itself
// alone, so that no game opens the archive half-restored), flushes it and
// deletes the journal. The journal is read as the recovery reads it; one cut
// short is deleted without touching the archive. Error: "Couldn't restore "
// NAME " from the merge journal: " ERROR, NAME being grf's file name (the
// journal stays, for the next start to try again).
[[nodiscard]] Result<void> undo_merge(const std::filesystem::path& journal, const std::filesystem::path& grf,
                                      fileio::File& archive);

// Run at every start before the archives are opened: a journal left in
// `game_dir` by a run that ended before the state recorded its result is
// undone, leaving the archive as it was before that run; a spent or cut-short
// journal is deleted. No journal: nothing happens.
//
// The journal is outside input: a regular file only, opened without
// following a link or waiting on a pipe; its header read first, and nothing
// more of it read until its archive name passes in_place_archive and its old
// length, its range count, each range and its own size fit what the archive's
// length allows (lengths_a_journal_bounds; ranges within the old length,
// apart, ascending; past the archive's end, the old bytes saved); then its
// closing digest. Anything else is set aside as morvane_merge.journal.bad
// (replacing an older one), the archive untouched, and the answer is the one
// line damaged_journal_line + WHY, for the caller to show once; the start
// goes on. Otherwise the answer is "". Errors: those of undo_merge, and
// "Couldn't restore " NAME " from the merge journal: " ERROR when the archive
// cannot be opened for itself alone (a game has it open).
[[nodiscard]] Result<std::string> recover_merge_journal(const std::filesystem::path& game_dir,
                                                        const std::filesystem::path& launcher_dir);

// The bytes write_merge_journal writes for `header` and `ranges`: the free
// space an in-place write needs besides what the archive grows by.
[[nodiscard]] std::uint64_t merge_journal_size(const JournalHeader& header, const std::vector<ByteRange>& ranges);

} // namespace morvane

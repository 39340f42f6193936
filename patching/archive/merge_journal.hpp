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

// Puts the journal's old bytes and length back into `grf`, flushes it and
// deletes the journal. A journal cut short is deleted without touching the
// archive. `open_archive`: the archive already open for writing (the write in
// place undoes through the handle it holds for itself alone, so that no game
// opens the archive half-restored); null: it is opened here. Error:
// "Couldn't restore " NAME " from the merge journal: " ERROR (the journal
// stays, for the next start to try again).
[[nodiscard]] Result<void> undo_merge(const std::filesystem::path& journal, const std::filesystem::path& grf,
                                      fileio::File* open_archive = nullptr);

// Run at every start before the archives are opened: a journal left in
// `game_dir` by a run that ended before the state recorded its result is
// undone, leaving the archive as it was before that run; a spent or cut-short
// journal is deleted. No journal: nothing happens. Errors: those of undo_merge.
[[nodiscard]] Result<void> recover_merge_journal(const std::filesystem::path& game_dir,
                                                 const std::filesystem::path& launcher_dir);

// The bytes write_merge_journal writes for `header` and `ranges`: the free
// space an in-place write needs besides what the archive grows by.
[[nodiscard]] std::uint64_t merge_journal_size(const JournalHeader& header, const std::vector<ByteRange>& ranges);

} // namespace morvane

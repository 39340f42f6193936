#pragma once
// Whether a write fits on the drive that takes it, decided before its first
// byte: a step that cannot finish stops with one line and changes nothing,
// instead of filling the player's disk for minutes and failing at the end.

#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane {

// What a step is about to write, and so what it needs on the disk.
enum class WriteKind {
    rewrite,   // a new file beside the archive (GRF.merged): the whole result
    in_place,  // over the archive itself: what it grows by, plus the undo journal
    download,  // a part file (a patch, a full copy): what it does not hold yet
};

struct PlannedWrite {
    WriteKind kind = WriteKind::rewrite;
    std::uint64_t size = 0;     // rewrite and in place: the result's size; download: the listed size
    std::uint64_t present = 0;  // in place: the archive's size now; download: the bytes the part holds
    std::uint64_t journal = 0;  // in place: the size of the undo journal
};

// The bytes the write adds to the disk. Nothing for a download whose part
// already holds its listed size, or that has no listed size (0), and nothing
// beyond the journal for an archive that does not grow. Saturates at 2^64 - 1.
[[nodiscard]] std::uint64_t bytes_needed(const PlannedWrite& write);

// A size as the player reads it. Both numbers of the line take the unit of
// the larger one, so they compare at a glance: GB with one decimal from
// 1 GB up, whole MB below. The units are those of Windows' own file views
// (1 GB = 1024^3 bytes, 1 MB = 1024^2), which is what players compare with.
// A need is rounded up and free space down, so a shortfall never reads as
// two equal numbers.
enum class Rounding { up, down };
[[nodiscard]] std::string size_text(std::uint64_t bytes, std::uint64_t larger, Rounding rounding);

// The decision alone: nothing when `needed` bytes fit in `free`, else
//   "Not enough free space on the game's drive: the update needs " NEED ", " FREE " is free."
[[nodiscard]] Result<void> space_verdict(std::uint64_t needed, std::uint64_t free);

// space_verdict for `write` on the volume of `where` (the file to be written
// or one beside it; its nearest existing folder is asked when it is not there
// yet). When the system cannot say how much is free, the write goes ahead: a
// failure of its own then names the cause.
[[nodiscard]] Result<void> check_free_space(const std::filesystem::path& where, const PlannedWrite& write);

} // namespace morvane

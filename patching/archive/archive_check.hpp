#pragma once
// The size and digest the launcher recorded for each archive it wrote, and
// the check of the game folder against them. No network: it reads the
// archives and the state file only.

#include "patching/manifest/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The record of the archive `name` (ASCII case ignored, as game_path finds
// files), or null.
[[nodiscard]] const ArchiveRecord* find_archive_record(std::span<const ArchiveRecord> records, std::string_view name);

// Puts `record` in place of the one with the same name, or adds it.
void put_archive_record(std::vector<ArchiveRecord>& records, ArchiveRecord record);

// Records what an archive holds now in the state file of `launcher_dir`,
// keeping applied_seq and the other records. Error: the system's description.
[[nodiscard]] Result<void> record_archive(const std::filesystem::path& launcher_dir, ArchiveRecord record);

enum class ArchiveCondition {
    intact,
    missing,
    wrong_size,
    wrong_digest,
    unreadable,
    // Its bytes match the record, but the record says it holds patches past
    // the state's applied_seq: a full copy installed and its merges not yet
    // counted (a run cut short, a repair), or a copy published with a wrong
    // seq, whose later merges were counted and never merged.
    ahead_of_state,
};

struct ArchiveCheck {
    ArchiveRecord record;
    ArchiveCondition condition = ArchiveCondition::intact;
    std::uint64_t size = 0;  // the size found, when the archive is there
    std::string error;       // the system's description, when unreadable
    std::uint32_t applied_seq = 0;  // the state's, when ahead_of_state
};

// Checks one archive of the game folder against its record: missing, then
// its size (no read when it differs), then its digest, read in 1 MiB blocks.
// With a sink, "check" events follow the reading (name: the archive,
// bytes/total_bytes: how far; the first one's message "Checking " NAME).
[[nodiscard]] ArchiveCheck check_archive(const std::filesystem::path& game_dir, const ArchiveRecord& record,
                                         const ProgressSink& sink = {}, std::uint64_t index = 0,
                                         std::uint64_t count = 1);

// check_archive for every record of the state in `launcher_dir`, in order;
// an intact archive whose record's seq is above the state's applied_seq is
// ahead_of_state.
[[nodiscard]] std::vector<ArchiveCheck> check_archives(const std::filesystem::path& game_dir,
                                                       const std::filesystem::path& launcher_dir,
                                                       const ProgressSink& sink = {});

// One line for an archive that does not match its record:
//   NAME ": missing from the game folder"
//   NAME ": damaged (" N " bytes, expected " M ")"
//   NAME ": damaged (its contents changed)"
//   NAME ": can't be read: " ERROR
//   NAME ": its record holds patches up to " S ", past the last one applied (" A ")"
[[nodiscard]] std::string archive_check_line(const ArchiveCheck& check);

// True when `path` is a file of `size` bytes (any size when 0) whose SHA-256
// is `sha256`; false when `sha256` is empty, as nothing then vouches for it.
[[nodiscard]] bool file_matches(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

} // namespace morvane

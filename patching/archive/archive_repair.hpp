#pragma once
// Installing a full copy of an archive in place of the one in the game
// folder: for a repair, or in place of deltas that cost more.

#include "patching/delivery/download.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class CopyPurpose {
    repair,          // events of phase "repair", named by the archive
    replace_deltas,  // the download's own "download" events, named by the copy
};

// Downloads `copy` with download_patch (a kept part continued, retries, the
// mirrors; its sha256 always checked), flushes it to the disk and renames it
// over the archive in one step, so the archive is either the old one or the
// copy. Returns the record to keep for it: the copy's size, digest and seq.
// For a repair the events are those of the download with phase "repair",
// `name` the archive, and the first message "Repairing " ARCHIVE. Error
// lines: download_patch's (a repair's prefixed with "Couldn't repair "
// ARCHIVE ": "), and
//   "Can't write to the game folder: " ERROR   (the copy's folder; a repair's
//       prefixed as above when that folder is a link leading outside)
//   "Couldn't install " COPY ": " ERROR        (also a folder of the archive that
//       is a link leading outside; a repair's line is then "Couldn't repair "
//       ARCHIVE ": " ERROR)
//   "Disk write failed: " ERROR
//   "Couldn't install " COPY ": " ERROR
// The copy's part goes with a disk's failure and with a failed install; one
// cut by the network is kept to be continued.
[[nodiscard]] Result<ArchiveRecord> install_full_copy(const FullCopy& copy, CopyPurpose purpose, std::uint64_t index,
                                                      std::uint64_t count, PatchSources& sources,
                                                      const std::filesystem::path& game_dir,
                                                      const ProgressSink& sink, const DownloadSettings& settings);

// What became of one archive that did not match its record.
struct ArchiveRepair {
    std::string archive;
    bool repaired = false;
    std::string line;  // "repaired " NAME " from " COPY, or why not
};

// Checks every recorded archive of the game folder (check_archives) and
// installs a full copy for each one that does not match: the copy whose
// digest the record names, else the newest at or above both applied_seq
// and the record's seq (full_copy_for_record). The manifest is fetched only
// when an archive needs repairing, checked with `public_key` as a run checks
// it. Events: the check's ("check") and each repair's ("repair"). Error
// lines: fetch_manifest's; the outcome of each archive is in its entry:
//   "repaired " NAME " from " COPY
//   NAME ": " CHECK-LINE "; the patch list offers no full copy to repair it"
//   install_full_copy's line
[[nodiscard]] Result<std::vector<ArchiveRepair>> repair_damaged_archives(
    const std::string& manifest_url, const std::filesystem::path& game_dir,
    const std::filesystem::path& launcher_dir, const ProgressSink& sink, std::string_view public_key = {},
    const DownloadSettings& settings = {});

} // namespace morvane

#pragma once
// The update run: apply every pending patch in ascending seq, recording each.

#include "patching/delivery/download.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"
#include "patching/update/launcher_update.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane {

// Where a run reads and writes. The host builds it from launcher.json, loaded
// afresh for every run.
struct UpdatePaths {
    std::string manifest_url;
    std::filesystem::path game_dir;      // root of every file the run writes
    std::filesystem::path launcher_dir;  // holds the patch state file
};

// Undoes a merge left half-written in place by an earlier run
// (recover_merge_journal; a damaged journal is set aside and its line comes
// as one event of phase "notice", index and count 0), fetches the manifest, plans the pending patches
// (update_plan.hpp) and carries the plan out in ascending seq: download and
// verify, install by kind ("merge", "file", else a whole archive put first in
// data.ini), record the seq in the patch state, emit "applied". Consecutive
// merges into one archive are one run: all downloaded first, one "verify",
// the composed result written once and checked against the last entry's
// result_sha256, then the state at the run's last seq and one "applied" per
// entry. Ends with "done"; a failure ends the run at once with its line and
// emits nothing more. A state that cannot be written is ignored.
//
// A merge whose result keeps the archive's bytes at their offsets is written
// in place under an undo journal (in_place_merge.hpp), never while another
// program has the archive open: then it is written beside it and renamed,
// where the system leaves the open copy alone, else the run stops with
// "Close the game before updating." and nothing changed.
//
// Files are flushed to the disk before they are renamed into place, and an
// installed file is only ever replaced by a rename, so a kill or a power cut
// leaves either the old file or the new one. A merge whose result is already
// installed (a run killed after the rename, before the record) is recognised
// by result_sha256 (once the delta has passed the merge's own checks) and
// recorded without merging again. Paths from the manifest are joined to the
// game folder by game_path: "\" separates, and existing files are found
// whatever their ASCII case. Every such path must pass is_safe_patch_path;
// an overlay's name, a merge's archive and base_grf must also not be data.ini
// (is_safe_archive_path), while a "file" patch may replace data.ini whole.
//
// A merge, or a run of them, that meets an archive that is missing, shorter
// than the first delta's copied range, or that gives the wrong result_sha256
// (the composed result's; written in place, it is rolled back first), takes
// the newest full copy of that archive at or above the first entry's seq
// (install_full_copy, events of phase "repair"); every merge into the
// archive up to the copy's seq is then done, and those above it are merged
// into the copy. A copy is also taken before the first merge into its
// archive when the archive is missing or the copy weighs less than the
// deltas (cheaper_full_copies; a full_copy step of the plan). Without a copy
// the run ends, keeping the verified deltas, which the next run uses again
// instead of downloading them. Each archive installed, merged or repaired is
// recorded in the state (record_archive) before the seq is.
// Error lines, besides
// those of fetch_pending, download_patch, merge_delta, install_full_copy and
// the data.ini edits:
//   "Refusing unsafe patch path: " PATH          (shown by escape_controls)
//   "Couldn't install " NAME-OR-PATH ": " ERROR
//   "Couldn't create " FOLDER ": " ERROR
//   "Can't merge: " GRF " is damaged (" WHY "); the patch list offers no full copy to repair it."
//       WHY: "missing from the game folder", "shorter than " NAME " needs",
//       NAME " gave the wrong result"
//   NAME " produced a bad merge (integrity check failed) — nothing was changed."
//       (the archive still matches its record: the delta is at fault)
//   "Couldn't install the merged GRF: " ERROR
//   "Disk write failed: " ERROR                 (flushing before a rename, or in place)
//   "Close the game before updating."
//   "Couldn't restore " NAME " from the merge journal: " ERROR
//   "Not enough free space on the game's drive: the update needs " NEED ", " FREE " is free."
//       (check_free_space, before a merge writes its result beside the
//       archive or in place; downloads check it as well)
//   NAME " builds an archive of " T " bytes, not the " R " bytes the patch list gives — nothing was changed."
//       (check_result_size)
// A merge that fails deletes its GRF.merged before the line is shown.
//
// With a `public_key`, fetch_pending checks the manifest's signature and that
// every pending entry has a sha256, and the run installs from exactly the
// bytes it checked; an empty key checks nothing.
//
// Each patch is downloaded by download_patch from the manifest's folder and
// then the manifest's mirrors, the next patch starting from the source that
// served the last; one HTTP client serves the whole run, so patches from one
// host share its connection. `settings` carries the retry policy and the
// wait (tests pass their own); its block size and clock are those of the
// download.
//
// With a `launcher` and a strictly newer launcher for its system in the
// manifest, the launcher is updated first (update_launcher): on success the
// run ends there, without "done", as the new program runs the patches; on
// failure its line is shown and the patches are applied as ever.
[[nodiscard]] Result<void> apply_updates(const UpdatePaths& paths, const ProgressSink& sink,
                                         std::string_view public_key = {}, const DownloadSettings& settings = {},
                                         const LauncherUpdate* launcher = nullptr);

} // namespace morvane

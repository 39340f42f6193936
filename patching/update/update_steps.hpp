#pragma once
// The executors of an update plan (update_plan.hpp), one per kind of step,
// and the context of a run that they share. Each carries out its step and
// reports a failure with its line; none decides what comes next.

#include "patching/delivery/download.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"
#include "patching/update/pipeline.hpp"
#include "patching/update/update_plan.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvane {

// What every step of a run shares, the HTTP client and its connections included.
struct UpdateRun {
    const UpdatePaths& paths;
    std::span<const PatchEntry> pending;
    PatchSources sources;
    std::string base_grf;
    const ProgressSink& sink;
    DownloadSettings download;
    // The verified temporary download file of each entry downloaded so far.
    std::map<std::size_t, std::filesystem::path> downloaded;
    // The manifest's full copies, for repairs, and those the plan takes in
    // place of deltas (cheaper_full_copies).
    std::vector<FullCopy> full = {};
    std::vector<FullCopy> cheaper = {};
    // The archive records this run kept (keep_archive_record), whether or
    // not the state file took them: a state that cannot be written still
    // lets the run count the merges a copy it installed holds.
    std::vector<ArchiveRecord> kept = {};

    void emit(std::string phase, std::size_t index, std::string message) const;
    // Records the entry's seq in the patch state (a failure to write it is
    // ignored: a later run offers the patch again) and emits "applied".
    void record_applied(std::size_t index) const;
};

// "Refusing unsafe patch path: " PATH, the path shown by escape_controls.
[[nodiscard]] std::unexpected<std::string> refuse_path(const std::string& path);

// Flushes a file before it is renamed into place: otherwise a power cut can
// leave the real name on a zero-length file. Error: "Disk write failed: " ERROR
[[nodiscard]] Result<void> flush_to_disk(const std::filesystem::path& path);

[[nodiscard]] Result<void> run_download(UpdateRun& run, std::size_t index);
[[nodiscard]] Result<void> run_install_overlay(UpdateRun& run, std::size_t index);
[[nodiscard]] Result<void> run_install_file(UpdateRun& run, std::size_t index);
[[nodiscard]] Result<void> run_merge(UpdateRun& run, const PlanStep& step);
// A merge_run step, also of a single entry: a lone merge that can be written
// in place (merge_fits_in_place) is carried out as a run of one.
[[nodiscard]] Result<void> run_merge_run(UpdateRun& run, const PlanStep& step);

// A full_copy step: the copy chosen for step.grf is downloaded and renamed
// over it (a "repair" when the archive is missing), and recorded.
[[nodiscard]] Result<void> run_full_copy(UpdateRun& run, const PlanStep& step);
// A covered_merge step: the archive came whole from a full copy holding each
// entry, so its delta (if kept) goes, its data.ini names are dropped, and
// it is recorded as applied. An entry that merge_covered does not confirm
// ends the run with a line: nothing is counted as installed that was not.
[[nodiscard]] Result<void> run_covered_merge(UpdateRun& run, const PlanStep& step);

// True when the merge entry's archive was installed from a full copy at or
// above its seq (by an earlier run, or a repair in this one), recorded, still
// has the copy's size, and the list still names that copy (its seq and
// digest): the merge is in it already and nothing is downloaded.
[[nodiscard]] bool merge_covered(const UpdateRun& run, std::size_t index);

// Why an archive cannot take the deltas of a merge step.
enum class ArchiveDamage {
    missing,       // not in the game folder
    too_short,     // shorter than the range the first delta copies from it
    wrong_result,  // the result, composed or merged, is not the last entry's result_sha256
};

// A merge or merge_run step failed for its archive's sake (nothing of it was
// installed; an in-place write is rolled back already). With a full copy of
// the archive at or above the step's first seq, the copy is installed, the
// entries it holds are recorded, and the rest of the step is merged into the
// copy. Without one, the line names the archive and the verified deltas stay
// for the next run; a wrong result from an archive that still matches its
// record is the deltas' fault: their parts go and the line is the bad merge's.
[[nodiscard]] Result<void> repair_or_report(UpdateRun& run, const PlanStep& step, ArchiveDamage damage);

// True when the archive is shorter than the range the delta copies from it.
[[nodiscard]] bool archive_too_short(const std::filesystem::path& delta, const std::filesystem::path& grf);

// Records what an archive holds now in the state (record_archive); a record
// that cannot be written costs a later check, never the run.
void keep_archive_record(UpdateRun& run, ArchiveRecord record);

// Refuses a delta whose declared result size (target_size) is not the
// entry's result_size, when the entry gives one; before anything is written.
// Error: NAME " builds an archive of " T " bytes, not the " R " bytes the
// patch list gives — nothing was changed."
[[nodiscard]] Result<void> check_result_size(const PatchEntry& entry, std::uint64_t target_size);

// True when `delta` is well formed and its result keeps every range copied
// from `grf` at its own offset.
[[nodiscard]] bool merge_fits_in_place(const std::filesystem::path& delta, const std::filesystem::path& grf);

} // namespace morvane

#pragma once
// The executors of an update plan (update_plan.hpp), one per kind of step,
// and the context of a run that they share. Each carries out its step and
// reports a failure with its line; none decides what comes next.

#include "patching/download.hpp"
#include "patching/manifest.hpp"
#include "patching/pipeline.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"
#include "patching/update_plan.hpp"

#include <filesystem>
#include <map>
#include <span>
#include <string>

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

// True when `delta` is well formed and its result keeps every range copied
// from `grf` at its own offset.
[[nodiscard]] bool merge_fits_in_place(const std::filesystem::path& delta, const std::filesystem::path& grf);

} // namespace morvane

#include "patching/update/pipeline.hpp"

#include "patching/archive/full_copy.hpp"
#include "patching/archive/merge_journal.hpp"
#include "patching/delivery/http.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_check.hpp"
#include "patching/update/update_plan.hpp"
#include "patching/update/update_steps.hpp"

namespace morvane {
namespace {

// The merges of `step` that the archive holds already (a full copy installed
// by an earlier run or by a repair in this one) are finished as covered; the
// rest are merged. Covered entries are a leading part: seqs ascend.
Result<void> execute_merges(UpdateRun& run, PlanStep step)
{
    PlanStep covered{StepKind::covered_merge, {}, step.grf};
    while (!step.entries.empty() && merge_covered(run, step.entries.front())) {
        covered.entries.push_back(step.entries.front());
        step.entries.erase(step.entries.begin());
    }
    if (!covered.entries.empty()) {
        if (auto done = run_covered_merge(run, covered); !done)
            return done;
    }
    if (step.entries.empty())
        return {};
    return step.kind == StepKind::merge ? run_merge(run, step) : run_merge_run(run, step);
}

Result<void> execute(UpdateRun& run, const PlanStep& step)
{
    switch (step.kind) {
    case StepKind::download:
        if (merge_covered(run, step.entries.front()))
            return {};
        return run_download(run, step.entries.front());
    case StepKind::install_overlay: return run_install_overlay(run, step.entries.front());
    case StepKind::install_file: return run_install_file(run, step.entries.front());
    case StepKind::merge:
    case StepKind::merge_run: return execute_merges(run, step);
    case StepKind::full_copy: return run_full_copy(run, step);
    case StepKind::covered_merge: return run_covered_merge(run, step);
    }
    return {};
}

} // namespace

Result<void> apply_updates(const UpdatePaths& paths, const ProgressSink& sink, std::string_view public_key,
                           const DownloadSettings& settings, const LauncherUpdate* launcher)
{
    // A merge written in place by a run that ended before recording it is
    // undone before anything else opens the archive.
    // A damaged journal is set aside, told once, and the run goes on.
    auto recovered = recover_merge_journal(paths.game_dir, paths.launcher_dir);
    if (!recovered)
        return std::unexpected(std::move(recovered).error());
    if (!recovered->empty() && sink)
        sink({"notice", "", 0, 0, 0, std::move(*recovered)});
    auto updates = fetch_pending(paths.manifest_url, paths.launcher_dir, public_key);
    if (!updates)
        return std::unexpected(std::move(updates).error());
    const auto& pending = updates->pending;
    const auto& manifest = updates->manifest;
    // The mirrors come from the manifest, whose signature (when one is
    // required) has been checked: they never supply a digest of their own.
    http::Client client;
    UpdateRun run{paths, pending, patch_sources(paths.manifest_url, manifest.mirrors),
                  manifest.base_grf, sink, settings, {}, manifest.full, {}};
    if (!run.download.client)
        run.download.client = &client;
    run.cheaper = cheaper_full_copies(pending, manifest.full, manifest.base_grf, [&](const std::string& archive) {
        return is_safe_archive_path(archive) && fileio::exists(game_path(paths.game_dir, archive));
    });
    // The launcher comes first: a newer one may be needed to install what follows.
    if (launcher && update_launcher(manifest, *launcher, run.sources, sink, run.download))
        return {};
    for (const PlanStep& step : plan_updates(pending, manifest.base_grf, run.cheaper)) {
        if (auto ok = execute(run, step); !ok)
            return ok;
    }
    if (sink)
        sink({"done", "", pending.size(), pending.size(), 100, "Up to date"});
    return {};
}

} // namespace morvane

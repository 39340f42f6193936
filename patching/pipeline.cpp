#include "patching/pipeline.hpp"

#include "patching/http.hpp"
#include "patching/merge_journal.hpp"
#include "patching/update_check.hpp"
#include "patching/update_plan.hpp"
#include "patching/update_steps.hpp"

namespace morvane {
namespace {

Result<void> execute(UpdateRun& run, const PlanStep& step)
{
    switch (step.kind) {
    case StepKind::download: return run_download(run, step.entries.front());
    case StepKind::install_overlay: return run_install_overlay(run, step.entries.front());
    case StepKind::install_file: return run_install_file(run, step.entries.front());
    case StepKind::merge: return run_merge(run, step);
    case StepKind::merge_run: return run_merge_run(run, step);
    }
    return {};
}

} // namespace

Result<void> apply_updates(const UpdatePaths& paths, const ProgressSink& sink, std::string_view public_key,
                           const DownloadSettings& settings, const LauncherUpdate* launcher)
{
    // A merge written in place by a run that ended before recording it is
    // undone before anything else opens the archive.
    if (auto recovered = recover_merge_journal(paths.game_dir, paths.launcher_dir); !recovered)
        return recovered;
    auto updates = fetch_pending(paths.manifest_url, paths.launcher_dir, public_key);
    if (!updates)
        return std::unexpected(std::move(updates).error());
    const auto& pending = updates->pending;
    const auto& manifest = updates->manifest;
    // The mirrors come from the manifest, whose signature (when one is
    // required) has been checked: they never supply a digest of their own.
    http::Client client;
    UpdateRun run{paths, pending, patch_sources(paths.manifest_url, manifest.mirrors), manifest.base_grf, sink, settings, {}};
    if (!run.download.client)
        run.download.client = &client;
    // The launcher comes first: a newer one may be needed to install what follows.
    if (launcher && update_launcher(manifest, *launcher, run.sources, sink, run.download))
        return {};
    for (const PlanStep& step : plan_updates(pending, manifest.base_grf)) {
        if (auto ok = execute(run, step); !ok)
            return ok;
    }
    if (sink)
        sink({"done", "", pending.size(), pending.size(), 100, "Up to date"});
    return {};
}

} // namespace morvane

// The full copy steps: an archive replaced whole by the full copy the plan
// chose for it, and the merges that copy already holds.
#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_list.hpp"
#include "patching/archive/archive_repair.hpp"
#include "patching/archive/full_copy.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <algorithm>

namespace morvane {

namespace fs = std::filesystem;

Result<void> run_full_copy(UpdateRun& run, const PlanStep& step)
{
    auto chosen = std::ranges::find_if(run.cheaper, [&](const FullCopy& copy) { return ascii_iequals(copy.archive, step.grf); });
    if (chosen == run.cheaper.end())
        return {};
    if (!is_safe_archive_path(chosen->archive))
        return refuse_path(chosen->archive);
    // A missing archive is repaired; one that is there is replaced because the
    // copy costs fewer bytes than the deltas.
    auto purpose = fileio::exists(game_path(run.paths.game_dir, chosen->archive)) ? CopyPurpose::replace_deltas
                                                                                   : CopyPurpose::repair;
    auto record = install_full_copy(*chosen, purpose, step.entries.front(), run.pending.size(), run.sources,
                                    run.paths.game_dir, run.sink, run.download);
    if (!record)
        return std::unexpected(std::move(record).error());
    keep_archive_record(run, std::move(*record));
    return {};
}

Result<void> run_covered_merge(UpdateRun& run, const PlanStep& step)
{
    for (std::size_t index : step.entries) {
        const PatchEntry& entry = run.pending[index];
        // Only a copy installed and recorded holds the merge: a step planned
        // for a copy that never arrived must not count it as done.
        if (!merge_covered(run, index))
            return fail("Couldn't install " + entry.name + ": the full copy of " + step.grf
                        + " that holds it is not installed.");
        // A delta kept from an earlier run is of no use any more; one that a
        // folder link puts outside the game folder is not the launcher's.
        auto part = download_part_path(run.paths.game_dir, entry.name);
        if (check_folders_inside(run.paths.game_dir, part)) {
            fileio::remove_file(download_meta_path(part));
            fileio::remove_file(part);
        }
        run.downloaded.erase(index);
        for (const std::string& name : entry.remove) {
            if (!is_safe_patch_path(name))
                return refuse_path(name);
        }
        if (!entry.remove.empty()) {
            if (auto dropped = drop_archives(run.paths.game_dir, entry.remove); !dropped)
                return dropped;
        }
        run.record_applied(index);
    }
    return {};
}

bool merge_covered(const UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    if (install_kind(entry.kind) != InstallKind::merge)
        return false;
    const std::string& archive = merge_archive(entry, run.base_grf);
    if (!is_safe_archive_path(archive))
        return false;
    PatchState state = load_patch_state(run.paths.launcher_dir);
    const ArchiveRecord* record = find_archive_record(run.kept, archive);
    if (!record)
        record = find_archive_record(state.archives, archive);
    if (!record || record->seq < entry.seq)
        return false;
    // The record must be of a copy the list still vouches for: a copy once
    // published with a wrong seq (2000 for 20) would otherwise count every
    // later merge as done, each one never downloaded.
    if (!list_names_copy(run.full, *record))
        return false;
    // An archive changed since the copy was installed is merged as ever.
    std::error_code ec;
    auto size = fs::file_size(game_path(run.paths.game_dir, archive), ec);
    return !ec && size == record->size;
}

} // namespace morvane

// What a merge step does when its archive cannot take the deltas: repair the
// archive from a full copy and go on, or say that it is damaged.
#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_repair.hpp"
#include "patching/archive/full_copy.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The damage in the words of the error line.
std::string damage_text(const UpdateRun& run, const PlanStep& step, ArchiveDamage damage)
{
    switch (damage) {
    case ArchiveDamage::missing: return "missing from the game folder";
    case ArchiveDamage::too_short: return "shorter than " + run.pending[step.entries.front()].name + " needs";
    case ArchiveDamage::wrong_result: break;
    }
    return run.pending[step.entries.back()].name + " gave the wrong result";
}

bool archive_matches_record(const UpdateRun& run, const std::string& archive)
{
    PatchState state = load_patch_state(run.paths.launcher_dir);
    const ArchiveRecord* record = find_archive_record(state.archives, archive);
    return record && check_archive(run.paths.game_dir, *record).condition == ArchiveCondition::intact;
}

} // namespace

Result<void> repair_or_report(UpdateRun& run, const PlanStep& step, ArchiveDamage damage)
{
    const PatchEntry& first = run.pending[step.entries.front()];
    if (const FullCopy* found = full_copy_at_or_above(run.full, step.grf, first.seq)) {
        const FullCopy copy = *found;
        auto record = install_full_copy(copy, CopyPurpose::repair, step.entries.front(), run.pending.size(),
                                        run.sources, run.paths.game_dir, run.sink, run.download);
        if (!record)
            return std::unexpected(std::move(record).error());
        keep_archive_record(run, std::move(*record));
        PlanStep covered{StepKind::covered_merge, {}, step.grf};
        PlanStep rest{StepKind::merge_run, {}, step.grf};
        for (std::size_t index : step.entries)
            (run.pending[index].seq <= copy.seq ? covered : rest).entries.push_back(index);
        if (auto done = run_covered_merge(run, covered); !done)
            return done;
        // The copy holds at least the first entry, so a repair of the rest
        // has fewer entries: at most step.entries.size() repairs in all.
        return rest.entries.empty() ? Result<void>{} : run_merge_run(run, rest);
    }
    if (damage == ArchiveDamage::wrong_result && archive_matches_record(run, step.grf)) {
        // The archive is what the launcher wrote: the deltas do not fit it.
        for (std::size_t index : step.entries)
            fileio::remove_file(run.downloaded.at(index));
        return fail(run.pending[step.entries.back()].name
                    + " produced a bad merge (integrity check failed) — nothing was changed.");
    }
    return fail("Can't merge: " + step.grf + " is damaged (" + damage_text(run, step, damage)
                + "); the patch list offers no full copy to repair it.");
}

bool archive_too_short(const fs::path& delta, const fs::path& grf)
{
    auto fields = check_delta(delta);
    if (!fields)
        return false;
    std::error_code ec;
    auto size = fs::file_size(grf, ec);
    if (ec)
        return false;
    // A version 3 delta copies many ranges, repeated or not: what counts is
    // where the last byte it copies lies, not how many bytes it copies.
    if (fields->version == delta_version_3) {
        auto summary = check_delta_v3(delta);
        return summary && summary->copy_end > size;
    }
    // Both fields come from the delta: compared without adding them.
    return fields->copy_len != 0 && (fields->copy_offset > size || fields->copy_len > size - fields->copy_offset);
}

void keep_archive_record(UpdateRun& run, ArchiveRecord record)
{
    put_archive_record(run.kept, record);
    (void)record_archive(run.paths.launcher_dir, std::move(record));
}

} // namespace morvane

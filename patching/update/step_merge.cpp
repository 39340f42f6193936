// The merge step: one delta merged into its archive, written beside it as
// GRF.merged, checked and renamed over it.
#include "patching/archive/archive_list.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/free_space.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <optional>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A run killed after the merged archive was renamed into place, but before the
// patch was recorded, leaves the archive already merged. Merging the same delta
// into it again would fail for good, or build garbage. When the entry names the
// merged archive's digest, the delta passes every check the merge makes before
// it reads the archive, and the installed archive has the delta's target size,
// hash it: if it is that digest, this patch is already installed. A broken
// delta goes on to the merge, which reports it.
bool already_merged(const PatchEntry& entry, const fs::path& part, const fs::path& grf)
{
    if (entry.result_sha256.empty())
        return false;
    auto fields = check_delta(part);
    std::error_code ec;
    auto size = fs::file_size(grf, ec);
    if (!fields || ec || size != fields->target_size)
        return false;
    auto digest = sha256_file(grf);
    return digest && digest_matches(entry.result_sha256, digest->sha256);
}

// The merged archive's digest, or nullopt when the result is not
// result_sha256: the archive may be at fault, which repair_or_report decides.
// The merged file goes on every failure, before its line is shown: a merge
// cut short by a full disk must not leave the disk full.
Result<std::optional<std::string>> merge_into(const PatchEntry& entry, const fs::path& part, const fs::path& grf)
{
    auto merged = grf;
    merged += ".merged";
    auto digest = merge_delta(part, grf, merged);
    if (!digest) {
        fileio::remove_file(merged);
        return std::unexpected(std::move(digest).error());
    }
    if (!digest_matches(entry.result_sha256, *digest)) {
        fileio::remove_file(merged);
        return std::optional<std::string>{};
    }
    if (auto ok = flush_to_disk(merged); !ok) {
        fileio::remove_file(merged);
        return std::unexpected(std::move(ok).error());
    }
    if (auto renamed = fileio::rename_replace(merged, grf); !renamed) {
        fileio::remove_file(merged);
        return fail("Couldn't install the merged GRF: " + std::move(renamed).error());
    }
    return std::optional<std::string>{std::move(*digest)};
}

} // namespace

Result<void> check_result_size(const PatchEntry& entry, std::uint64_t target_size)
{
    if (!entry.result_size || *entry.result_size == target_size)
        return {};
    return fail(entry.name + " builds an archive of " + std::to_string(target_size) +
                " bytes, not the " + std::to_string(*entry.result_size) +
                " bytes the patch list gives — nothing was changed.");
}

Result<void> run_merge(UpdateRun& run, const PlanStep& step)
{
    const std::size_t index = step.entries.front();
    const PatchEntry& entry = run.pending[index];
    const auto& part = run.downloaded.at(index);
    // The remove names are checked too, before anything is merged: data.ini
    // could never hold an entry equal to one the rule refuses.
    if (!is_safe_archive_path(step.grf)) {
        fileio::remove_file(part);
        return refuse_path(step.grf);
    }
    for (const std::string& name : entry.remove) {
        if (!is_safe_patch_path(name)) {
            fileio::remove_file(part);
            return refuse_path(name);
        }
    }
    // A delta that cannot be read goes on to the merge, which reports it.
    auto fields = check_delta(part);
    if (fields) {
        if (auto sized = check_result_size(entry, fields->target_size); !sized) {
            fileio::remove_file(part);
            return sized;
        }
    }
    auto grf = game_path(run.paths.game_dir, step.grf);
    if (!fileio::exists(grf))
        return repair_or_report(run, step, ArchiveDamage::missing);
    // Written in place, under a journal, it only changes what the delta changes.
    if (merge_fits_in_place(part, grf))
        return run_merge_run(run, step);
    run.emit("verify", index, "Merging into " + step.grf);
    std::string digest = ascii_lower(entry.result_sha256);
    if (!already_merged(entry, part, grf)) {
        if (archive_too_short(part, grf))
            return repair_or_report(run, step, ArchiveDamage::too_short);
        auto merged_path = grf;
        merged_path += ".merged";
        if (fields) {
            if (auto room = check_free_space(merged_path, {WriteKind::rewrite, fields->target_size}); !room)
                return room;
        }
        auto merged = merge_into(entry, part, grf);
        if (!merged)
            return std::unexpected(std::move(merged).error());
        if (!*merged)
            return repair_or_report(run, step, ArchiveDamage::wrong_result);
        digest = std::move(**merged);
    }
    std::error_code ec;
    keep_archive_record(run, {step.grf, fs::file_size(grf, ec), std::move(digest), 0});
    fileio::remove_file(part);
    if (!entry.remove.empty()) {
        if (auto dropped = drop_archives(run.paths.game_dir, entry.remove); !dropped)
            return dropped;
    }
    run.record_applied(index);
    return {};
}

} // namespace morvane

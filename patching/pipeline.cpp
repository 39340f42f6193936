#include "patching/pipeline.hpp"

#include "patching/archive_check.hpp"
#include "patching/archive_list.hpp"
#include "patching/archive_repair.hpp"
#include "patching/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/download.hpp"
#include "patching/full_copy.hpp"
#include "patching/game_path.hpp"
#include "patching/http.hpp"
#include "patching/manifest.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update_check.hpp"

#include <algorithm>
#include <optional>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// What every patch of a run shares, the HTTP client and its connections
// included.
struct Run {
    const UpdatePaths& paths;
    PatchSources sources;
    std::string base_grf;
    std::uint64_t count = 0;
    const ProgressSink& sink;
    DownloadSettings download;
    // The manifest's full copies, and those taken in place of the deltas,
    // each installed when the run reaches the first merge into its archive.
    std::vector<FullCopy> full;
    std::vector<FullCopy> cheaper;

    void emit(std::string phase, const std::string& name, std::uint64_t index, std::string message) const
    {
        if (sink)
            sink({std::move(phase), name, index, count, 100, std::move(message)});
    }
};

std::unexpected<std::string> refuse(const std::string& path)
{
    return fail("Refusing unsafe patch path: " + escape_controls(path));
}

// A file must be on the disk before it is renamed into place: otherwise a
// power cut can leave the real name pointing at a zero-length or half-written
// file while the old one is gone.
Result<void> flush_to_disk(const fs::path& path)
{
    auto synced = fileio::sync_file(path);
    if (!synced)
        return fail("Disk write failed: " + std::move(synced).error());
    return {};
}

// The archive's record, kept for `repair` and `verify`; a record that cannot
// be written costs a later check, never the run.
void keep_record(const Run& run, ArchiveRecord record)
{
    (void)record_archive(run.paths.launcher_dir, std::move(record));
}

// The rename replaces the destination in one step, so the installed file is
// never missing, not even when the rename fails. base_grf may head the list
// written into data.ini, so it is checked before anything is installed.
Result<void> install_overlay(const Run& run, const PatchEntry& entry, const fs::path& part)
{
    if (!is_safe_archive_path(run.base_grf)) {
        fileio::remove_file(part);
        return refuse(run.base_grf);
    }
    auto destination = game_path(run.paths.game_dir, entry.name);
    if (auto ok = flush_to_disk(part); !ok)
        return ok;
    // The download checked the digest the list gives; without one, the file
    // is hashed here so that it can be checked later all the same.
    std::optional<FileDigest> facts;
    if (!entry.sha256.empty()) {
        std::error_code ec;
        facts = FileDigest{ascii_lower(entry.sha256), fs::file_size(part, ec)};
    } else if (auto hashed = sha256_file(part)) {
        facts = std::move(*hashed);
    }
    if (auto renamed = fileio::rename_replace(part, destination); !renamed)
        return fail("Couldn't install " + entry.name + ": " + std::move(renamed).error());
    if (facts)
        keep_record(run, {entry.name, facts->size, facts->sha256, 0});
    return put_archive_first(run.paths.game_dir, entry.name, run.base_grf);
}

Result<void> install_file(const Run& run, const PatchEntry& entry, const fs::path& part)
{
    const std::string& relative = entry.target.empty() ? entry.name : entry.target;
    if (!is_safe_patch_path(relative)) {
        fileio::remove_file(part);
        return refuse(relative);
    }
    auto destination = game_path(run.paths.game_dir, relative);
    auto folder = destination.parent_path();
    if (auto made = fileio::create_folders(folder); !made)
        return fail("Couldn't create " + folder.string() + ": " + std::move(made).error());
    if (auto ok = flush_to_disk(part); !ok)
        return ok;
    if (auto renamed = fileio::rename_replace(part, destination); !renamed)
        return fail("Couldn't install " + relative + ": " + std::move(renamed).error());
    return {};
}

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

// What a merge made of the archive: its digest, or why the archive could
// not take the delta.
enum class MergeFault { none, bad_result };

struct Merged {
    std::string sha256;
    MergeFault fault = MergeFault::none;
};

// Merges the delta into GRF.merged, checks it, and renames it over the GRF.
// A result with the wrong digest is no error here: the archive may be at
// fault, which the caller decides.
Result<Merged> merge_into(const PatchEntry& entry, const fs::path& part, const fs::path& grf)
{
    auto merged = grf;
    merged += ".merged";
    auto digest = merge_delta(part, grf, merged);
    if (!digest)
        return std::unexpected(std::move(digest).error());
    if (!digest_matches(entry.result_sha256, *digest)) {
        fileio::remove_file(merged);
        return Merged{"", MergeFault::bad_result};
    }
    if (auto ok = flush_to_disk(merged); !ok)
        return std::unexpected(std::move(ok).error());
    if (auto renamed = fileio::rename_replace(merged, grf); !renamed)
        return fail("Couldn't install the merged GRF: " + std::move(renamed).error());
    return Merged{std::move(*digest)};
}

// ---- Full copies and damaged archives -------------------------------------
// The run's side of archive_repair.hpp: where a merge meets an archive that is
// missing or damaged, and where a full copy stands in for the deltas.

// Installs `copy` and records it: every merge into its archive up to its seq
// is then done.
Result<void> take_full_copy(Run& run, const FullCopy& copy, CopyPurpose purpose, std::uint64_t index)
{
    auto record = install_full_copy(copy, purpose, index, run.count, run.sources, run.paths.game_dir, run.sink,
                                    run.download);
    if (!record)
        return std::unexpected(std::move(record).error());
    keep_record(run, std::move(*record));
    return {};
}

// A merge whose archive came whole from a full copy at or above its seq is
// already in it: the kept delta goes, its data.ini names are dropped, and the
// caller records it. The archive must still have the copy's size; otherwise
// it changed since and is merged as ever.
bool covered_by_full_copy(const Run& run, const PatchEntry& entry, const std::string& archive)
{
    PatchState state = load_patch_state(run.paths.launcher_dir);
    const ArchiveRecord* record = find_archive_record(state.archives, archive);
    if (!record || record->seq < entry.seq)
        return false;
    std::error_code ec;
    auto size = fs::file_size(game_path(run.paths.game_dir, archive), ec);
    return !ec && size == record->size;
}

Result<void> finish_covered_merge(const Run& run, const PatchEntry& entry)
{
    auto part = download_part_path(run.paths.game_dir, entry.name);
    fileio::remove_file(download_meta_path(part));
    fileio::remove_file(part);
    for (const std::string& name : entry.remove) {
        if (!is_safe_patch_path(name))
            return refuse(name);
    }
    return entry.remove.empty() ? Result<void>{} : drop_archives(run.paths.game_dir, entry.remove);
}

// Before a merge's download: the full copy chosen for its archive at the
// start comes first, then a merge the archive already holds is finished
// without downloading anything. Nothing to say: the merge goes on as ever.
std::optional<Result<void>> merge_from_full_copy(Run& run, const PatchEntry& entry, std::uint64_t index)
{
    const std::string& archive = merge_archive(entry, run.base_grf);
    if (!is_safe_archive_path(archive))
        return std::nullopt;
    auto chosen = std::find_if(run.cheaper.begin(), run.cheaper.end(),
                               [&](const FullCopy& copy) { return ascii_iequals(copy.archive, archive); });
    if (chosen != run.cheaper.end()) {
        FullCopy copy = *chosen;
        run.cheaper.erase(chosen);
        // A missing archive is repaired; one that is there is replaced because
        // the copy costs fewer bytes than the deltas.
        auto purpose = fileio::exists(game_path(run.paths.game_dir, archive)) ? CopyPurpose::replace_deltas
                                                                               : CopyPurpose::repair;
        if (auto taken = take_full_copy(run, copy, purpose, index); !taken)
            return taken;
    }
    if (!covered_by_full_copy(run, entry, archive))
        return std::nullopt;
    return finish_covered_merge(run, entry);
}

// Why an archive cannot take a delta.
enum class ArchiveDamage { missing, too_short, wrong_result };

// The damage in the words of the error line.
std::string damage_text(const PatchEntry& entry, ArchiveDamage damage)
{
    switch (damage) {
    case ArchiveDamage::missing: return "missing from the game folder";
    case ArchiveDamage::too_short: return "shorter than " + entry.name + " needs";
    case ArchiveDamage::wrong_result: break;
    }
    return entry.name + " gave the wrong result";
}

// The merge failed for the archive's sake. A full copy at or above the
// entry's seq repairs it and the merge is done; without one the run ends
// with a line that names the archive, keeping the verified delta so that the
// next run downloads nothing again. A wrong result from an archive that
// still matches its record is the delta's fault, and says so.
Result<void> repair_or_report(Run& run, const PatchEntry& entry, std::uint64_t index, const std::string& archive,
                              ArchiveDamage damage)
{
    if (const FullCopy* copy = full_copy_at_or_above(run.full, archive, entry.seq)) {
        FullCopy chosen = *copy;
        if (auto taken = take_full_copy(run, chosen, CopyPurpose::repair, index); !taken)
            return taken;
        return finish_covered_merge(run, entry);
    }
    if (damage == ArchiveDamage::wrong_result) {
        PatchState state = load_patch_state(run.paths.launcher_dir);
        const ArchiveRecord* record = find_archive_record(state.archives, archive);
        if (record && check_archive(run.paths.game_dir, *record).condition == ArchiveCondition::intact)
            return fail(entry.name + " produced a bad merge (integrity check failed) — nothing was changed.");
    }
    return fail("Can't merge: " + archive + " is damaged (" + damage_text(entry, damage)
                + "); the patch list offers no full copy to repair it.");
}

// True when the installed archive is shorter than the range the delta copies
// from it: the merge would fail half-way, so it is not started.
bool too_short_for(const fs::path& part, const fs::path& grf)
{
    auto fields = check_delta(part);
    if (!fields)
        return false;
    std::error_code ec;
    auto size = fs::file_size(grf, ec);
    return !ec && fields->copy_len != 0 && size < fields->copy_offset + fields->copy_len;
}

// A delta kept from an earlier run, complete and of the right digest, is used
// again instead of downloaded: a run that stopped at a damaged archive then
// costs nothing more until the archive changes.
std::optional<fs::path> kept_verified_part(const Run& run, const PatchEntry& entry, std::uint64_t index)
{
    auto part = download_part_path(run.paths.game_dir, entry.name);
    if (fileio::exists(download_meta_path(part)) || !file_matches(part, entry.size, entry.sha256))
        return std::nullopt;
    run.emit("download", entry.name, index, "Already downloaded " + entry.name);
    return part;
}
// ---------------------------------------------------------------------------

Result<void> install_merge(Run& run, const PatchEntry& entry, std::uint64_t index, const fs::path& part)
{
    const std::string& grf_name = entry.target.empty() ? run.base_grf : entry.target;
    // The remove names are checked too, before anything is merged: data.ini
    // could never hold an entry equal to one the rule refuses.
    if (!is_safe_archive_path(grf_name)) {
        fileio::remove_file(part);
        return refuse(grf_name);
    }
    for (const std::string& name : entry.remove) {
        if (!is_safe_patch_path(name)) {
            fileio::remove_file(part);
            return refuse(name);
        }
    }
    auto grf = game_path(run.paths.game_dir, grf_name);
    if (!fileio::exists(grf))
        return repair_or_report(run, entry, index, grf_name, ArchiveDamage::missing);
    run.emit("verify", entry.name, index, "Merging into " + grf_name);
    if (already_merged(entry, part, grf)) {
        std::error_code ec;
        keep_record(run, {grf_name, fs::file_size(grf, ec), ascii_lower(entry.result_sha256), 0});
    } else {
        if (too_short_for(part, grf))
            return repair_or_report(run, entry, index, grf_name, ArchiveDamage::too_short);
        auto merged = merge_into(entry, part, grf);
        if (!merged)
            return std::unexpected(std::move(merged).error());
        if (merged->fault == MergeFault::bad_result)
            return repair_or_report(run, entry, index, grf_name, ArchiveDamage::wrong_result);
        std::error_code ec;
        keep_record(run, {grf_name, fs::file_size(grf, ec), merged->sha256, 0});
    }
    fileio::remove_file(part);
    if (entry.remove.empty())
        return {};
    return drop_archives(run.paths.game_dir, entry.remove);
}

Result<void> apply_patch(Run& run, const PatchEntry& entry, std::uint64_t index)
{
    // An overlay installs the archive under its name: one named data.ini
    // would replace the list it is then put first in.
    const InstallKind kind = install_kind(entry.kind);
    if (kind == InstallKind::overlay ? !is_safe_archive_path(entry.name) : !is_safe_patch_path(entry.name))
        return refuse(entry.name);
    Result<void> installed;
    std::optional<Result<void>> from_copy;
    if (kind == InstallKind::merge)
        from_copy = merge_from_full_copy(run, entry, index);
    if (from_copy) {
        installed = std::move(*from_copy);
    } else {
        Result<fs::path> part = kept_verified_part(run, entry, index).value_or(fs::path());
        if (part->empty())
            part = download_patch(entry, index, run.count, run.sources, run.paths.game_dir, run.sink, run.download);
        if (!part)
            return std::unexpected(std::move(part).error());
        switch (kind) {
        case InstallKind::overlay: installed = install_overlay(run, entry, *part); break;
        case InstallKind::file: installed = install_file(run, entry, *part); break;
        case InstallKind::merge: installed = install_merge(run, entry, index, *part); break;
        }
    }
    if (!installed)
        return installed;
    // A state that cannot be written is no failure: a later run offers the patch again.
    save_applied_seq(run.paths.launcher_dir, entry.seq);
    run.emit("applied", entry.name, index, "Installed " + entry.name);
    return {};
}

} // namespace

Result<void> apply_updates(const UpdatePaths& paths, const ProgressSink& sink, std::string_view public_key,
                           const DownloadSettings& settings, const LauncherUpdate* launcher)
{
    auto updates = fetch_pending(paths.manifest_url, paths.launcher_dir, public_key);
    if (!updates)
        return std::unexpected(std::move(updates).error());
    const auto& pending = updates->pending;
    const auto& manifest = updates->manifest;
    // The mirrors come from the manifest, whose signature (when one is
    // required) has been checked: they never supply a digest of their own.
    PatchSources sources{{patch_base_url(paths.manifest_url)}, 0};
    sources.base_urls.insert(sources.base_urls.end(), manifest.mirrors.begin(), manifest.mirrors.end());
    http::Client client;
    Run run{paths, std::move(sources), manifest.base_grf, pending.size(), sink, settings, {}, {}};
    if (!run.download.client)
        run.download.client = &client;
    run.full = manifest.full;
    run.cheaper = cheaper_full_copies(pending, manifest.full, manifest.base_grf, [&](const std::string& archive) {
        return is_safe_archive_path(archive) && fileio::exists(game_path(paths.game_dir, archive));
    });
    // The launcher comes first: a newer one may be needed to install what follows.
    if (launcher && update_launcher(manifest, *launcher, run.sources, sink, run.download))
        return {};
    for (std::uint64_t index = 0; index < pending.size(); ++index) {
        if (auto ok = apply_patch(run, pending[index], index); !ok)
            return ok;
    }
    if (sink)
        sink({"done", "", run.count, run.count, 100, "Up to date"});
    return {};
}

} // namespace morvane

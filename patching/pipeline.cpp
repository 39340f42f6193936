#include "patching/pipeline.hpp"

#include "patching/archive_list.hpp"
#include "patching/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/download.hpp"
#include "patching/game_path.hpp"
#include "patching/http.hpp"
#include "patching/manifest.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update_check.hpp"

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
    if (auto renamed = fileio::rename_replace(part, destination); !renamed)
        return fail("Couldn't install " + entry.name + ": " + std::move(renamed).error());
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

// Merges the delta into GRF.merged, checks it, and renames it over the GRF.
Result<void> merge_into(const PatchEntry& entry, const fs::path& part, const fs::path& grf)
{
    auto merged = grf;
    merged += ".merged";
    auto digest = merge_delta(part, grf, merged);
    if (!digest)
        return std::unexpected(std::move(digest).error());
    if (!digest_matches(entry.result_sha256, *digest)) {
        fileio::remove_file(merged);
        fileio::remove_file(part);
        return fail(entry.name + " produced a bad merge (integrity check failed) — nothing was changed.");
    }
    if (auto ok = flush_to_disk(merged); !ok)
        return ok;
    if (auto renamed = fileio::rename_replace(merged, grf); !renamed)
        return fail("Couldn't install the merged GRF: " + std::move(renamed).error());
    return {};
}

Result<void> install_merge(const Run& run, const PatchEntry& entry, std::uint64_t index, const fs::path& part)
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
    if (!fileio::exists(grf)) {
        fileio::remove_file(part);
        return fail("Can't merge: " + grf_name + " is missing from the game folder.");
    }
    run.emit("verify", entry.name, index, "Merging into " + grf_name);
    if (!already_merged(entry, part, grf)) {
        if (auto ok = merge_into(entry, part, grf); !ok)
            return ok;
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
    auto part = download_patch(entry, index, run.count, run.sources, run.paths.game_dir, run.sink, run.download);
    if (!part)
        return std::unexpected(std::move(part).error());
    Result<void> installed;
    switch (kind) {
    case InstallKind::overlay: installed = install_overlay(run, entry, *part); break;
    case InstallKind::file: installed = install_file(run, entry, *part); break;
    case InstallKind::merge: installed = install_merge(run, entry, index, *part); break;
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
    http::Client client;
    Run run{paths, patch_sources(paths.manifest_url, manifest.mirrors), manifest.base_grf, pending.size(), sink,
            settings};
    if (!run.download.client)
        run.download.client = &client;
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

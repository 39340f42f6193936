// The download step: one patch fetched and verified into its temporary file.
#include "patching/archive/archive_check.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <optional>

namespace morvane {
namespace {

// A download kept whole from an earlier run (no .meta: not one in progress)
// and of the right digest is used again: a run that stopped at a damaged
// archive then costs nothing more until the archive changes.
std::optional<std::filesystem::path> kept_verified_part(const UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    auto part = download_part_path(run.paths.game_dir, entry.name);
    if (fileio::exists(download_meta_path(part)) || !file_matches(part, entry.size, entry.sha256))
        return std::nullopt;
    run.emit("download", index, "Already downloaded " + entry.name);
    return part;
}

} // namespace

Result<void> run_download(UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    // An overlay installs the archive under its name: one named data.ini
    // would replace the list it is then put first in.
    const bool overlay = install_kind(entry.kind) == InstallKind::overlay;
    if (overlay ? !is_safe_archive_path(entry.name) : !is_safe_patch_path(entry.name))
        return refuse_path(entry.name);
    // A part kept through a folder link would be read, then moved, from outside.
    auto part_path = download_part_path(run.paths.game_dir, entry.name);
    if (auto inside = check_folders_inside(run.paths.game_dir, part_path); !inside)
        return fail("Can't write to the game folder: " + std::move(inside).error());
    if (auto kept = kept_verified_part(run, index)) {
        run.downloaded[index] = std::move(*kept);
        return {};
    }
    auto part = download_patch(entry, index, run.pending.size(), run.sources, run.paths.game_dir, run.sink,
                               run.download);
    if (!part)
        return std::unexpected(std::move(part).error());
    run.downloaded[index] = std::move(*part);
    return {};
}

} // namespace morvane

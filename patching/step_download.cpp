// The download step: one patch fetched and verified into its temporary file.
#include "patching/patch_path.hpp"
#include "patching/update_steps.hpp"

namespace morvane {

Result<void> run_download(UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    // An overlay installs the archive under its name: one named data.ini
    // would replace the list it is then put first in.
    const bool overlay = install_kind(entry.kind) == InstallKind::overlay;
    if (overlay ? !is_safe_archive_path(entry.name) : !is_safe_patch_path(entry.name))
        return refuse_path(entry.name);
    auto part = download_patch(entry, index, run.pending.size(), run.sources, run.paths.game_dir, run.sink,
                               run.download);
    if (!part)
        return std::unexpected(std::move(part).error());
    run.downloaded[index] = std::move(*part);
    return {};
}

} // namespace morvane

// The file step: a file renamed into place under its relative path.
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

namespace morvane {

Result<void> run_install_file(UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    const auto& part = run.downloaded.at(index);
    const std::string& relative = entry.target.empty() ? entry.name : entry.target;
    if (!is_safe_patch_path(relative)) {
        fileio::remove_file(part);
        return refuse_path(relative);
    }
    auto destination = game_path(run.paths.game_dir, relative);
    // Checked before any folder is made: a folder made through a link would
    // already be outside.
    if (auto inside = check_folders_inside(run.paths.game_dir, destination); !inside)
        return fail("Couldn't install " + relative + ": " + std::move(inside).error());
    auto folder = destination.parent_path();
    if (auto made = fileio::create_folders(folder); !made)
        return fail("Couldn't create " + folder.string() + ": " + std::move(made).error());
    if (auto ok = flush_to_disk(part); !ok)
        return ok;
    if (auto renamed = fileio::rename_replace(part, destination); !renamed)
        return fail("Couldn't install " + relative + ": " + std::move(renamed).error());
    run.record_applied(index);
    return {};
}

} // namespace morvane

// The overlay step: a whole archive renamed into place and put first in data.ini.
#include "patching/archive/archive_list.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <optional>

namespace morvane {

// The rename replaces the destination in one step, so the installed file is
// never missing, not even when the rename fails. base_grf may head the list
// written into data.ini, so it is checked before anything is installed.
Result<void> run_install_overlay(UpdateRun& run, std::size_t index)
{
    const PatchEntry& entry = run.pending[index];
    const auto& part = run.downloaded.at(index);
    if (!is_safe_archive_path(run.base_grf)) {
        fileio::remove_file(part);
        return refuse_path(run.base_grf);
    }
    auto destination = game_path(run.paths.game_dir, entry.name);
    if (auto inside = check_folders_inside(run.paths.game_dir, destination); !inside)
        return fail("Couldn't install " + entry.name + ": " + std::move(inside).error());
    if (auto ok = flush_to_disk(part); !ok)
        return ok;
    // The download checked the digest the list gives; without one, the file
    // is hashed here so that it can be checked later all the same.
    std::optional<FileDigest> facts;
    if (!entry.sha256.empty()) {
        std::error_code ec;
        facts = FileDigest{ascii_lower(entry.sha256), std::filesystem::file_size(part, ec)};
    } else if (auto hashed = sha256_file(part)) {
        facts = std::move(*hashed);
    }
    if (auto renamed = fileio::rename_replace(part, destination); !renamed)
        return fail("Couldn't install " + entry.name + ": " + std::move(renamed).error());
    if (facts)
        keep_archive_record(run, {entry.name, facts->size, facts->sha256, 0});
    if (auto listed = put_archive_first(run.paths.game_dir, entry.name, run.base_grf); !listed)
        return listed;
    run.record_applied(index);
    return {};
}

} // namespace morvane

// What the executors of an update plan share.
#include "patching/update/update_steps.hpp"

#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"

namespace morvane {

void UpdateRun::emit(std::string phase, std::size_t index, std::string message) const
{
    if (sink)
        sink({std::move(phase), pending[index].name, index, pending.size(), 100, std::move(message)});
}

// Call this in ascending order, once the entry's files are in place: pending_patches drops entries
// at or below the saved number, so an earlier one left undone would not be offered again.
void UpdateRun::record_applied(std::size_t index) const
{
    save_applied_seq(paths.launcher_dir, pending[index].seq);
    emit("applied", index, "Installed " + pending[index].name);
}

std::unexpected<std::string> refuse_path(const std::string& path)
{
    return fail("Refusing unsafe patch path: " + escape_controls(path));
}

// The archive rewrite calls this before its rename, so a failed sync leaves the old archive in
// place.
Result<void> flush_to_disk(const std::filesystem::path& path)
{
    auto synced = fileio::sync_file(path);
    if (!synced)
        return fail("Disk write failed: " + std::move(synced).error());
    return {};
}

} // namespace morvane

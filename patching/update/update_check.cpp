/*
 * Works out which patches a client still lacks and reports them as a struct or as JSON.
 * fetch_pending gets the manifest, reads the saved sequence number and has pending_patches filter
 * and sort the entries; check_updates then adds up their sizes and looks for a newer launcher. A
 * failure on the way comes back as an error line, not as a partly filled status.
 */
#include "patching/update/update_check.hpp"

#include "patching/delivery/manifest_fetch.hpp"
#include "patching/update/launcher_update.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace morvane {

std::vector<PatchEntry> pending_patches(const std::vector<PatchEntry>& patches, std::uint32_t applied_seq)
{
    std::vector<PatchEntry> pending;
    for (const PatchEntry& entry : patches) {
        if (entry.seq > applied_seq)
            pending.push_back(entry);
    }
    // The stable sort keeps manifest order among equal numbers: with applied_seq 3, entries 5, 3,
    // 4, 5 become 4 and then the two 5s as listed.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PatchEntry& a, const PatchEntry& b) { return a.seq < b.seq; });
    return pending;
}

Result<PendingUpdates> fetch_pending(const std::string& manifest_url, const std::filesystem::path& launcher_dir,
                                     std::string_view public_key)
{
    auto manifest = fetch_manifest(manifest_url, public_key);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    PendingUpdates updates{std::move(*manifest), load_applied_seq(launcher_dir), {}};
    updates.pending = pending_patches(updates.manifest.patches, updates.applied_seq);
    // Entries at or below applied_seq are never downloaded again, so an old
    // entry without a digest does not stop a signed list.
    if (!public_key.empty()) {
        if (auto checked = require_digests(updates.pending); !checked)
            return fail("The patch list looks corrupt: " + std::move(checked).error());
    }
    return updates;
}

Result<UpdateStatus> check_updates(const std::string& manifest_url, const std::filesystem::path& launcher_dir,
                                   std::string_view public_key, std::string_view platform,
                                   std::string_view own_version)
{
    auto updates = fetch_pending(manifest_url, launcher_dir, public_key);
    if (!updates)
        return std::unexpected(std::move(updates).error());
    UpdateStatus status;
    status.applied_seq = updates->applied_seq;
    // Just the pending list is moved out; the manifest inside updates stays whole, because
    // newer_launcher still reads it below.
    status.pending = std::move(updates->pending);
    for (const PatchEntry& entry : status.pending)
        status.total_bytes += entry.size;
    if (const LauncherRelease* newer = newer_launcher(updates->manifest, platform, own_version))
        status.launcher = *newer;
    // Needs both fields set above: an empty pending list together with a newer launcher still
    // gives false.
    status.up_to_date = status.pending.empty() && !status.launcher;
    return status;
}

std::string update_status_json(const UpdateStatus& status)
{
    std::string out = "{\"applied_seq\":" + std::to_string(status.applied_seq) + ",\"pending\":[";
    for (std::size_t i = 0; i < status.pending.size(); ++i) {
        if (i > 0)
            out += ',';
        out += patch_entry_json(status.pending[i]);
    }
    out += "],\"total_bytes\":" + std::to_string(status.total_bytes);
    out += ",\"up_to_date\":";
    out += status.up_to_date ? "true" : "false";
    if (status.launcher) {
        nlohmann::ordered_json launcher;
        launcher["version"] = status.launcher->version;
        launcher["name"] = status.launcher->name;
        launcher["size"] = status.launcher->size;
        // The indent of -1 keeps the object on one line, and the replace handler puts a
        // replacement character for invalid UTF-8, where dump would otherwise throw.
        out += ",\"launcher\":" + launcher.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out += '}';
    return out;
}

} // namespace morvane

#pragma once
// The update check: fetch the manifest, compare with the local state, and say
// how many patches and bytes stand between the client and the server.

#include "patching/delivery/manifest_fetch.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct UpdateStatus {
    std::uint32_t applied_seq = 0;
    std::vector<PatchEntry> pending;
    std::uint64_t total_bytes = 0;
    bool up_to_date = true;
    // A launcher strictly newer than the running one, for its system; it
    // makes the client not up to date. Not counted in total_bytes.
    std::optional<LauncherRelease> launcher;
};

// The entries with `seq` above `applied_seq`, copied, stably sorted by `seq`.
[[nodiscard]] std::vector<PatchEntry> pending_patches(const std::vector<PatchEntry>& patches,
                                                      std::uint32_t applied_seq);

// What the server offers this client, as the check and the run both start.
struct PendingUpdates {
    Manifest manifest;
    std::uint32_t applied_seq = 0;
    std::vector<PatchEntry> pending;
};

// Fetches the manifest (checking its signature when `public_key` is not
// empty), only then reads the state from `launcher_dir`, and picks the
// pending entries. With a key, a pending entry without a sha256 is refused
// too, before anything is downloaded: the signature vouches for a patch only
// through its digest. Error lines: those of fetch_manifest, and
// "The patch list looks corrupt: " + require_digests's line.
[[nodiscard]] Result<PendingUpdates> fetch_pending(const std::string& manifest_url,
                                                   const std::filesystem::path& launcher_dir,
                                                   std::string_view public_key);

// fetch_pending, summed up for the page. With a `platform` and the running
// launcher's `own_version`, also the newer launcher (newer_launcher).
[[nodiscard]] Result<UpdateStatus> check_updates(const std::string& manifest_url,
                                                 const std::filesystem::path& launcher_dir,
                                                 std::string_view public_key = {}, std::string_view platform = {},
                                                 std::string_view own_version = {});

// Compact JSON: applied_seq, pending (full entries), total_bytes, up_to_date,
// and only when there is one, "launcher": {version, name, size}.
[[nodiscard]] std::string update_status_json(const UpdateStatus& status);

} // namespace morvane

#pragma once
// The update check: fetch the manifest, compare with the local state, and say
// how many patches and bytes stand between the client and the server.

#include "patching/manifest.hpp"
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

// The most a manifest may be: far above any real patch list, far below what
// a hostile or broken server could send to fill the player's memory.
inline constexpr std::uint64_t max_manifest_bytes = 16u << 20;

// One GET of normalize_url(manifest_url), decoded strictly. With a
// `public_key` (the text form of signature.hpp) the manifest's bytes must
// first pass check_manifest_signature, and exactly those bytes are decoded; an
// empty key checks nothing. A body over max_manifest_bytes, declared or
// received, ends the request there. Error lines:
//   "Couldn't reach the patch server: " + the transport failure's description
//   "Patch server returned " + code + " " + standard reason phrase
//   "The patch list looks corrupt: it is larger than 16 MiB"
//   "The patch list looks corrupt: " + a generic decoding description
//   those of check_manifest_signature (manifest_signature.hpp)
[[nodiscard]] Result<Manifest> fetch_manifest(const std::string& manifest_url, std::string_view public_key = {});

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

// The folder the patch files are fetched from: the manifest address cut before
// its last "/", or the whole address when it has none.
[[nodiscard]] std::string patch_base_url(std::string_view manifest_url);

// An address as a URL parser normalises it before the request, so that an
// operator's "patches/new files/manifest.json" works: after the scheme and the
// host, "\" in the path becomes "/", and every byte an address may not hold
// raw is percent-encoded (upper-case hexadecimal): the controls, space,
// bytes above 0x7E, and " < > ` { }. "%" is left alone, so an address already
// encoded stays as it is.
[[nodiscard]] std::string normalize_url(std::string_view url);

// The address of a patch: normalize_url(base_url), "/" and the name as a
// path, "\" turned into "/" and every other byte but the letters, digits and
// "-" "." "_" "~" percent-encoded (upper-case hexadecimal), "%" included, so
// that decoding the path gives back the name: "a b.grf" is requested as
// "a%20b.grf", "50%.grf" as "50%25.grf", "%2e%2e%2fx.grf" as
// "%252e%252e%252fx.grf".
[[nodiscard]] std::string patch_url(std::string_view base_url, std::string_view name);

} // namespace morvane

#pragma once
// The server's patch list and the local record of applied patches.

#include "patching/manifest/own_files.hpp"
#include "patching/result.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// One patch, members in their defined (and written) order.
struct PatchEntry {
    std::uint32_t seq = 0;
    std::string name;
    std::string sha256;
    std::uint64_t size = 0;
    std::string date;
    std::string notes;
    std::string kind = "overlay";
    std::string target;
    std::string result_sha256;
    std::vector<std::string> remove;
    // Optional, written after `remove`: for "merge", the size of the archive
    // the delta builds. A delta that declares another is refused before
    // anything is written; absent, the delta's own declaration stands.
    std::optional<std::uint64_t> result_size;
};

// A release of the launcher itself, for one system.
struct LauncherRelease {
    std::string version;  // dotted numbers: is_launcher_version
    std::string name;     // its file in the manifest's folder: is_safe_patch_path
    std::uint64_t size = 0;
    std::string sha256;   // 64 hexadecimal characters, always given
};

// The member `launcher`: one release per system, each optional. A launcher
// reads only its own system's (platform::release_platform names it).
struct LauncherReleases {
    std::optional<LauncherRelease> windows;
    std::optional<LauncherRelease> linux_release;  // the key "linux"
};

// A whole archive as it stands after every patch up to `seq`, served from
// the manifest's folder and the mirrors like a patch. A run installs it when
// an archive cannot be merged into (missing or damaged), or when it costs
// fewer bytes than the pending deltas into that archive.
struct FullCopy {
    std::string archive;  // in the game folder: is_safe_archive_path
    std::uint32_t seq = 0;
    std::string name;     // its file in the manifest's folder: is_safe_patch_path
    std::uint64_t size = 0;
    std::string sha256;   // 64 hexadecimal characters, always given
};

struct Manifest {
    std::string base_grf = "morvanero.grf";
    std::vector<PatchEntry> patches;
    // Folders holding the same patch files as the manifest's own, tried in
    // order when it fails: absolute http or https addresses (is_mirror_url).
    // Optional; written after `patches`, also in the array form.
    std::vector<std::string> mirrors;
    // Optional; absent, nothing about the launcher itself changes.
    LauncherReleases launcher;
    // Optional, written after `launcher`; absent, a damaged archive can only
    // be reported, not repaired.
    std::vector<FullCopy> full;
};

// The release for `platform` ("windows" or "linux"), or null when the
// manifest has none for it.
[[nodiscard]] const LauncherRelease* launcher_release_for(const Manifest& manifest, std::string_view platform);

// True for a version of dotted numbers: one to four components of one to
// nine decimal digits each ("1", "1.10.0"); no sign, no space, no empty part.
[[nodiscard]] bool is_launcher_version(std::string_view version);

// Compares two versions that pass is_launcher_version numerically, component
// by component, a missing component counting as 0: 1.10 > 1.9, 1.0 == 1.0.0.
[[nodiscard]] std::strong_ordering compare_launcher_versions(std::string_view a, std::string_view b);

// Writes the member as a JSON object, the releases present only, each with
// version, name, size and sha256 in that order; "{}" when there are none.
[[nodiscard]] std::string launcher_releases_json(const LauncherReleases& releases);

// Writes the member `full` as a JSON array of objects with archive, seq,
// name, size and sha256 in that order; "[]" when there are none.
[[nodiscard]] std::string full_copies_json(std::span<const FullCopy> copies);

// What the launcher knew of an archive when it last wrote it: its size and
// digest then, and for one installed from a full copy the copy's seq (0
// otherwise): every merge into it up to that seq is already in it.
struct ArchiveRecord {
    std::string name;  // as the manifest names the archive
    std::uint64_t size = 0;
    std::string sha256;
    std::uint32_t seq = 0;
};

// The local record. `archives` is an optional member of the state file that
// older launchers skip; a state file without it, or with one that does not
// decode, has no records.
struct PatchState {
    std::uint32_t applied_seq = 0;
    std::vector<ArchiveRecord> archives;
};

// How a patch is installed, chosen by `kind` without regard to ASCII case.
enum class InstallKind { overlay, file, merge };
[[nodiscard]] InstallKind install_kind(std::string_view kind);

// True for a mirror address: "http://" or "https://" (any ASCII case), a
// host, then an optional path; no query, no fragment, no control character,
// no white space, valid UTF-8.
[[nodiscard]] bool is_mirror_url(std::string_view url);

// Decodes a whole manifest body by the strict rules. The error says what was
// wrong, for tests; the update check shows players a generic line instead.
[[nodiscard]] Result<Manifest> decode_manifest(std::string_view body);

// A full copy holds every merge into its archive up to its `seq`, so a run
// counts those merges as done once it is installed. A `seq` above the list's
// last merge into that archive (its `target`, else `base_grf`; ASCII case
// ignored) would also count merges published later, never downloaded: such a
// copy makes the list corrupt. With no merge into the archive at all, the
// bound is the list's last patch. decode_manifest applies it; the list tools
// check a list with it before writing one. Error: "full copy " NAME " of "
// ARCHIVE " claims seq " S ", above the list's last patch into it (" L ")".
[[nodiscard]] Result<void> check_full_copy_seqs(const Manifest& manifest);

// A signed list vouches for a patch through its `sha256` alone: an entry
// without one is installed unchecked, whatever the server sends for it. Used
// with a key on the entries a run would install, and by the signing commands
// on every entry. Error: "patch " SEQ " (" NAME ") has no sha256", the first
// such entry, its name shown by escape_controls.
[[nodiscard]] Result<void> require_digests(std::span<const PatchEntry> entries);

// Writes an entry as a compact JSON object with its ten members in order,
// then `result_size` when it has one.
[[nodiscard]] std::string patch_entry_json(const PatchEntry& entry);

// Reads `applied_seq` from the state file in `launcher_dir`: 0 when the file is
// missing, unreadable, not a regular file (a link is followed), larger than
// state_file_size_limit, not UTF-8 or not a valid state. Never fails, and
// never waits on a pipe.
[[nodiscard]] std::uint32_t load_applied_seq(const std::filesystem::path& launcher_dir);

// Records `seq` as the last applied patch, keeping the archive records. The
// text is written to a temporary file beside the state file, flushed to disk
// and renamed over it, so a crash leaves either the old or the new record,
// never a truncated one. Failures are ignored: the next run then offers the
// same patches again.
void save_applied_seq(const std::filesystem::path& launcher_dir, std::uint32_t seq);

// The whole state: load_applied_seq's number, and the archive records when
// the file has a well-formed `archives` member. Never fails.
[[nodiscard]] PatchState load_patch_state(const std::filesystem::path& launcher_dir);

// Writes the whole state as save_applied_seq does. Error: the system's
// description (callers decide whether it matters).
[[nodiscard]] Result<void> save_patch_state(const std::filesystem::path& launcher_dir, const PatchState& state);

// The exact text of a state file recording `seq`, and of a whole state
// (`archives` written only when there are records).
[[nodiscard]] std::string patch_state_text(std::uint32_t seq);
[[nodiscard]] std::string patch_state_text(const PatchState& state);

} // namespace morvane

#pragma once
// Updating the launcher itself, the first step of an update run when the
// patch list names a newer launcher for this system. A failure here never
// ends the run: the game patches follow, and the player can still play.

#include "patching/delivery/download.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/progress.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morvane {

// What a run needs to put a newer launcher in place. The host fills it in;
// the engine never learns which system it runs on.
struct LauncherUpdate {
    std::string platform;     // the key of this system's release: "windows" or "linux"
    std::string own_version;  // the running launcher's version
    std::filesystem::path program;  // the running launcher's file
    // Puts the verified file (beside `program`) in its place and starts it.
    // On success the run ends at once, this process being replaced or about
    // to end; on failure it has kept the old program and returns one line
    // (the system's description, without a prefix of its own), the verified
    // file is discarded, and the run goes on with the game patches.
    std::function<Result<void>(const std::filesystem::path& verified, const LauncherRelease& release)> replace;
};

// The release for `platform` when it is strictly newer than `own_version`,
// otherwise null: an equal or older one (an old list served again) is never
// installed.
[[nodiscard]] const LauncherRelease* newer_launcher(const Manifest& manifest, std::string_view platform,
                                                    std::string_view own_version);

// Downloads `release` from `sources` into the temporary file
// download_part_path(program's folder, last part of release.name), beside the
// program whatever folders the name has on the server, so that putting it in
// place is a rename within one folder, and checks its
// size and sha256. Emits "launcher" events (file_pct as the download goes,
// message "Updating the launcher to " VERSION). On any failure nothing is
// left beside the program. Error lines, each to be shown after
// "Couldn't update the launcher: ":
//   "its folder " FOLDER " is not writable (" ERROR ")"
//   download_patch's lines (a dead server, a corrupt download, a full disk)
//   NAME " is " N " bytes, not the " M " the patch list gives"
[[nodiscard]] Result<std::filesystem::path> download_launcher(const LauncherRelease& release,
                                                              const std::filesystem::path& program,
                                                              PatchSources& sources, const ProgressSink& sink,
                                                              const DownloadSettings& settings);

// The whole step: nothing when no newer release exists, or when the
// program's own file already has the release's digest (a release that
// reports another version than the list gives); otherwise the download, then
// update.replace. Returns true when the replace succeeded
// (the run must end now). A failure emits one "launcher-failed" event whose
// message is "Couldn't update the launcher: " + the line, and returns false.
[[nodiscard]] bool update_launcher(const Manifest& manifest, const LauncherUpdate& update, PatchSources& sources,
                                   const ProgressSink& sink, const DownloadSettings& settings);

} // namespace morvane

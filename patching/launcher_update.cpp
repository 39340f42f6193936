#include "patching/launcher_update.hpp"

#include "patching/platform/file_io.hpp"

#include <system_error>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The part and what a download keeps to continue it: a launcher update that
// failed leaves neither behind.
void discard(const fs::path& part)
{
    fileio::remove_file(part);
    fileio::remove_file(download_meta_path(part));
}

std::string updating_line(const LauncherRelease& release)
{
    return "Updating the launcher to " + release.version;
}

} // namespace

const LauncherRelease* newer_launcher(const Manifest& manifest, std::string_view platform,
                                      std::string_view own_version)
{
    const LauncherRelease* release = launcher_release_for(manifest, platform);
    if (!release || !is_launcher_version(own_version))
        return nullptr;
    if (compare_launcher_versions(release->version, own_version) != std::strong_ordering::greater)
        return nullptr;
    return release;
}

Result<fs::path> download_launcher(const LauncherRelease& release, const fs::path& program, PatchSources& sources,
                                   const ProgressSink& sink, const DownloadSettings& settings)
{
    auto folder = program.parent_path();
    auto part = download_part_path(folder, release.name);
    // A folder the player may not write (a game under a system folder) is
    // found before anything is asked of the server. A part that is a link
    // (or anything but a regular file) is not ours: the name is freed first.
    if (fileio::kind_of(part) == fileio::Kind::other)
        discard(part);
    {
        auto probe = fileio::File::open(part, fileio::Mode::write_keep);
        if (!probe)
            return fail("its folder " + folder.string() + " is not writable (" + probe.error() + ")");
    }
    PatchEntry entry;
    entry.name = release.name;
    entry.sha256 = release.sha256;
    entry.size = release.size;
    ProgressSink launcher_sink;
    if (sink) {
        launcher_sink = [&sink, &release](const PatchProgress& progress) {
            PatchProgress shown = progress;
            shown.phase = "launcher";
            shown.message = updating_line(release);
            sink(shown);
        };
    }
    auto downloaded = download_patch(entry, 0, 1, sources, folder, launcher_sink, settings);
    if (!downloaded) {
        discard(part);
        return std::unexpected(std::move(downloaded).error());
    }
    fileio::remove_file(download_meta_path(*downloaded));
    std::error_code ec;
    auto size = fs::file_size(*downloaded, ec);
    if (ec || size != release.size) {
        discard(*downloaded);
        return fail(release.name + " is " + (ec ? std::string("unreadable") : std::to_string(size) + " bytes")
                    + ", not the " + std::to_string(release.size) + " the patch list gives");
    }
    return downloaded;
}

bool update_launcher(const Manifest& manifest, const LauncherUpdate& update, PatchSources& sources,
                     const ProgressSink& sink, const DownloadSettings& settings)
{
    const LauncherRelease* release = newer_launcher(manifest, update.platform, update.own_version);
    if (!release || !update.replace)
        return false;
    auto failed = [&](const std::string& line) {
        if (sink)
            sink({"launcher-failed", release->name, 0, 1, 100, "Couldn't update the launcher: " + line});
        return false;
    };
    if (sink)
        sink({"launcher", release->name, 0, 1, 0, updating_line(*release)});
    auto verified = download_launcher(*release, update.program, sources, sink, settings);
    if (!verified)
        return failed(verified.error());
    auto replaced = update.replace(*verified, *release);
    if (!replaced) {
        discard(*verified);
        return failed(replaced.error());
    }
    return true;
}

} // namespace morvane

#include "patching/update/launcher_update.hpp"

#include "patching/delivery/patch_url.hpp"
#include "patching/digest.hpp"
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

// The release's name is where it lies on the server. Beside the program it is
// its last part alone: the folders of the name go into the sources'
// addresses, so the swap stays a rename within the program's folder and no
// folder is made beside it.
struct ServerPlace {
    PatchEntry entry;
    PatchSources sources;
};

ServerPlace server_place(const LauncherRelease& release, const PatchSources& sources)
{
    ServerPlace place{{}, sources};
    place.entry.sha256 = release.sha256;
    place.entry.size = release.size;
    std::size_t slash = release.name.find_last_of("/\\");
    if (slash == std::string::npos) {
        place.entry.name = release.name;
        return place;
    }
    place.entry.name = release.name.substr(slash + 1);
    std::string_view folders = std::string_view(release.name).substr(0, slash);
    for (std::size_t i = 0; i < place.sources.base_urls.size(); ++i) {
        std::string base = place.sources.base_urls[i];
        // A mirror may end in "/" (download_patch takes it off the same way);
        // the manifest's folder is used as it stands.
        while (i != 0 && base.ends_with('/') && !base.ends_with("//"))
            base.pop_back();
        place.sources.base_urls[i] = patch_url(base, folders);
    }
    return place;
}

// A release whose file is the program's own is in place already, whatever
// version the program reports: fetching it again would restart into the same
// program, run after run.
bool already_in_place(const fs::path& program, const LauncherRelease& release)
{
    auto own = sha256_file(program);
    return own && digest_matches(release.sha256, own->sha256);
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
    auto place = server_place(release, sources);
    auto part = download_part_path(folder, place.entry.name);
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
    ProgressSink launcher_sink;
    if (sink) {
        launcher_sink = [&sink, &release](const PatchProgress& progress) {
            PatchProgress shown = progress;
            shown.phase = "launcher";
            shown.name = release.name;
            shown.message = updating_line(release);
            sink(shown);
        };
    }
    auto downloaded = download_patch(place.entry, 0, 1, place.sources, folder, launcher_sink, settings);
    sources.preferred = place.sources.preferred;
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
    if (!release || !update.replace || already_in_place(update.program, *release))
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

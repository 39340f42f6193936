// manifest launcher: publishes a launcher release by setting one system's
// entry of the manifest's `launcher` member, with the digest and size
// computed from the file.

#include "tools/morvane_patch/commands.hpp"

#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/plain_text.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/manifest_member.hpp"

#include <array>
#include <ostream>
#include <string_view>

namespace morvane::tools {

// Sets one of two fixed slots in the manifest, one per system, so publishing for one system leaves
// the other's release as it was. read_request checks the platform, version and name;
// record_release then passes record_member a callback that completes the release with FILE's
// digest and size and assigns it to the slot. record_member does the loading, hashing and writing,
// and run_recording turns the outcome into output and an exit status. Nothing is written unless
// each of these steps succeeds.
const char* const manifest_launcher_usage =
    "morvane-patch manifest launcher MANIFEST FILE --platform windows|linux --version V [options]\n"
    "  Sets the launcher release for one system in MANIFEST, with the sha256 and\n"
    "  size computed from FILE; launchers of an older version on that system\n"
    "  replace themselves with it before they install any patch. Creates\n"
    "  MANIFEST when it does not exist. The file is replaced atomically.\n"
    "  --platform SYSTEM  windows or linux (required)\n"
    "  --version V        the release's version, dotted numbers such as 1.2.0: the\n"
    "                     version the launcher in FILE reports (required)\n"
    "  --name NAME        its name on the server, relative to the manifest's\n"
    "                     folder (default: the file name of FILE)\n"
    "  --key FILE         also writes MANIFEST.sig with this private key, as\n"
    "                     manifest sign does\n";

namespace {

constexpr auto known_options = std::to_array<std::string_view>({"--platform", "--version", "--name", "--key"});

// Keeps the platform apart from the release because it selects the slot and is not stored in the
// release itself.
struct LauncherRequest {
    MemberFile member;
    std::string platform;
    LauncherRelease release;  // without the computed members
};

// Returns at the first missing or refused argument. On success the platform is exactly "windows"
// or "linux", which record_release relies on when it picks the slot.
Result<LauncherRequest> read_request(const ParsedArgs& parsed)
{
    auto member = read_member_file(parsed, "manifest launcher");
    if (!member)
        return std::unexpected(std::move(member).error());
    auto platform = parsed.last("--platform");
    if (!platform)
        return fail("--platform is required (windows or linux)");
    // The comparison is exact, so "Windows" is refused. Without this check any other word would
    // end up in the Linux slot, because the choice made later tests for "windows" alone.
    if (*platform != "windows" && *platform != "linux")
        return fail("Unknown platform: " + escape_controls(*platform) + " (expected windows or linux)");
    auto version = parsed.last("--version");
    if (!version)
        return fail("--version is required");
    // Checked here so that a malformed version is never stored; 1.2.0 passes, while five numbers
    // are too many.
    if (!is_launcher_version(*version))
        return fail("Refusing a version that is not dotted numbers (at most four, such as 1.2.0): "
                    + escape_controls(*version));
    auto name = read_served_name(parsed, member->file);
    if (!name)
        return std::unexpected(std::move(name).error());
    // member is moved from at this point, so read_served_name has to run before it. The release
    // starts empty and gets its version and name just below; the digest and size wait for the
    // callback.
    LauncherRequest request{std::move(*member), *platform, {}};
    request.release.version = *version;
    request.release.name = std::move(*name);
    // The launcher refuses these; refuse them before publishing.
    if (!is_safe_patch_path(request.release.name))
        return fail("Refusing unsafe patch path: " + escape_controls(request.release.name));
    return request;
}

// The release named by the arguments, with the digest and size of its file,
// set in the manifest; returns the report.
Result<std::string> record_release(const ParsedArgs& parsed)
{
    auto request = read_request(parsed);
    if (!request)
        return std::unexpected(std::move(request).error());
    const MemberFile& member = request->member;
    const std::string& platform = request->platform;
    // Runs inside record_member once FILE has been hashed, and refers to request, which outlives
    // that call.
    auto put = [&](Manifest& manifest, const FileDigest& file) {
        LauncherRelease release = request->release;
        release.sha256 = file.sha256;
        release.size = file.size;
        // This has to be a reference: with a plain auto the assignment below would change a local
        // copy and the manifest would be written back without the new release.
        auto& slot = platform == "windows" ? manifest.launcher.windows : manifest.launcher.linux_release;
        // The verb and the previous version must be taken before the slot is assigned, or the
        // report would name the new release as the old one. Publishing 1.3.0 over 1.2.0 gives
        // "replaced the windows launcher 1.3.0 (was 1.2.0)"; an empty slot gives "set" and no
        // bracket.
        std::string verb = slot ? "replaced" : "set";
        std::string previous = slot ? " (was " + slot->version + ")" : "";
        slot = release;
        return verb + " the " + platform + " launcher " + release.version + previous + ": " + release.name + " ("
               + std::to_string(release.size) + " bytes, sha256 " + release.sha256 + ") in "
               + member.manifest.string();
    };
    const std::string& name = request->release.name;
    return record_member(member, "launcher", put, member.manifest.parent_path() / name, name);
}

} // namespace

int run_manifest_launcher(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    return run_recording(args, known_options, manifest_launcher_usage, record_release, out, err);
}

} // namespace morvane::tools

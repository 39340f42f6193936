// manifest launcher: publishes a launcher release by setting one system's
// entry of the manifest's `launcher` member, with the digest and size
// computed from the file.

#include "tools/morvane_patch/commands.hpp"

#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

namespace morvane::tools {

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

namespace fs = std::filesystem;

constexpr auto known_options = std::to_array<std::string_view>({"--platform", "--version", "--name", "--key"});

struct LauncherRequest {
    fs::path manifest;
    fs::path file;
    std::string platform;
    std::optional<fs::path> key;
    LauncherRelease release;  // without the computed members
};

Result<LauncherRequest> read_request(const ParsedArgs& parsed)
{
    if (parsed.positional.size() != 2)
        return fail("expected MANIFEST and FILE after \"manifest launcher\" (see morvane-patch help)");
    for (const auto& [option, value] : parsed.options) {
        if (!json::is_valid_utf8(value))
            return fail("The value of " + option + " is not valid UTF-8");
    }
    LauncherRequest request;
    request.manifest = fileio::path_from_utf8(parsed.positional[0]);
    request.file = fileio::path_from_utf8(parsed.positional[1]);
    auto platform = parsed.last("--platform");
    if (!platform)
        return fail("--platform is required (windows or linux)");
    if (*platform != "windows" && *platform != "linux")
        return fail("Unknown platform: " + escape_controls(*platform) + " (expected windows or linux)");
    request.platform = *platform;
    auto version = parsed.last("--version");
    if (!version)
        return fail("--version is required");
    if (!is_launcher_version(*version))
        return fail("Refusing a version that is not dotted numbers (at most four, such as 1.2.0): "
                    + escape_controls(*version));
    request.release.version = *version;
    request.release.name = parsed.last("--name").value_or(request.file.filename().string());
    if (!json::is_valid_utf8(request.release.name))
        return fail("The file's name is not valid UTF-8; give one with --name");
    // The launcher refuses these; refuse them before publishing.
    if (!is_safe_patch_path(request.release.name))
        return fail("Refusing unsafe patch path: " + escape_controls(request.release.name));
    if (auto key = parsed.last("--key"))
        request.key = fileio::path_from_utf8(*key);
    return request;
}

Result<Manifest> load_manifest(const fs::path& path)
{
    if (!fileio::exists(path))
        return Manifest{};
    auto text = fileio::read_file(path);
    if (!text)
        return fail("Can't read manifest " + path.string() + ": " + text.error());
    auto decoded = decode_manifest(*text);
    if (!decoded)
        return fail("Manifest " + path.string() + " is not valid: " + decoded.error());
    return decoded;
}

Result<std::string> set_release(const LauncherRequest& request)
{
    auto manifest = load_manifest(request.manifest);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    auto facts = sha256_file(request.file);
    if (!facts)
        return fail("Can't read launcher " + request.file.string() + ": " + facts.error());
    LauncherRelease release = request.release;
    release.sha256 = facts->sha256;
    release.size = facts->size;
    auto& slot = request.platform == "windows" ? manifest->launcher.windows : manifest->launcher.linux_release;
    std::string verb = slot ? "replaced" : "set";
    std::string previous = slot ? " (was " + slot->version + ")" : "";
    slot = release;

    std::string text = manifest_text(*manifest);
    // Signed before anything is written, so a key that can't be used changes nothing.
    std::optional<std::string> signature;
    if (request.key) {
        auto signed_text = sign_manifest(request.manifest, *manifest, text, *request.key);
        if (!signed_text)
            return std::unexpected(std::move(signed_text).error());
        signature = signature_text(*signed_text);
    }
    if (auto written = fileio::write_file_atomically(request.manifest, text); !written)
        return fail("Can't write manifest " + request.manifest.string() + ": " + written.error());

    std::string report = verb + " the " + request.platform + " launcher " + release.version + previous + ": "
                         + release.name + " (" + std::to_string(release.size) + " bytes, sha256 " + release.sha256
                         + ") in " + request.manifest.string();
    return finish_member_report(std::move(report), request.manifest, request.file,
                                request.manifest.parent_path() / release.name, release.name, signature);
}

} // namespace

int run_manifest_launcher(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, known_options);
    if (!parsed) {
        err << "morvane-patch manifest: " << parsed.error() << '\n';
        return 1;
    }
    if (parsed->help) {
        out << manifest_launcher_usage;
        return 0;
    }
    auto request = read_request(*parsed);
    if (!request) {
        err << "morvane-patch manifest: " << request.error() << '\n';
        return 1;
    }
    auto done = set_release(*request);
    if (!done) {
        err << "morvane-patch manifest: " << done.error() << '\n';
        return 1;
    }
    out << *done << '\n';
    return 0;
}

} // namespace morvane::tools

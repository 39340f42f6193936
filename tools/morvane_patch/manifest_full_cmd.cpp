// manifest full: publishes a full copy of an archive by adding (or
// replacing) its entry in the manifest's `full` member, with the digest and
// size computed from the file.

#include "tools/morvane_patch/commands.hpp"

#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

namespace morvane::tools {

const char* const manifest_full_usage =
    "morvane-patch manifest full MANIFEST FILE --archive NAME --seq N [options]\n"
    "  Names FILE in MANIFEST as the full copy of the archive NAME as it stands\n"
    "  after every patch up to seq N, with its sha256 and size computed from\n"
    "  FILE. A launcher downloads it instead of merging when the archive in the\n"
    "  game folder is missing or damaged, or when the pending deltas into it add\n"
    "  up to more bytes. Replaces the copy of the same archive and seq. Creates\n"
    "  MANIFEST when it does not exist. The file is replaced atomically.\n"
    "  --archive NAME     the archive in the game folder, as merges name it\n"
    "                     (their target, or base_grf) (required)\n"
    "  --seq N            the last patch whose changes FILE holds (required)\n"
    "  --name NAME        its name on the server, relative to the manifest's\n"
    "                     folder (default: the file name of FILE)\n"
    "  --key FILE         also writes MANIFEST.sig with this private key, as\n"
    "                     manifest sign does\n";

namespace {

namespace fs = std::filesystem;

constexpr auto known_options = std::to_array<std::string_view>({"--archive", "--seq", "--name", "--key"});

struct FullRequest {
    fs::path manifest;
    fs::path file;
    std::optional<fs::path> key;
    FullCopy copy;  // without the computed members
};

Result<FullRequest> read_request(const ParsedArgs& parsed)
{
    if (parsed.positional.size() != 2)
        return fail("expected MANIFEST and FILE after \"manifest full\" (see morvane-patch help)");
    for (const auto& [option, value] : parsed.options) {
        if (!json::is_valid_utf8(value))
            return fail("The value of " + option + " is not valid UTF-8");
    }
    FullRequest request;
    request.manifest = fileio::path_from_utf8(parsed.positional[0]);
    request.file = fileio::path_from_utf8(parsed.positional[1]);
    auto archive = parsed.last("--archive");
    if (!archive)
        return fail("--archive is required");
    auto seq = required_u32(parsed, "--seq");
    if (!seq)
        return std::unexpected(std::move(seq).error());
    request.copy.archive = *archive;
    request.copy.seq = *seq;
    request.copy.name = parsed.last("--name").value_or(request.file.filename().string());
    if (!json::is_valid_utf8(request.copy.name))
        return fail("The file's name is not valid UTF-8; give one with --name");
    // The launcher refuses these; refuse them before publishing.
    if (!is_safe_archive_path(request.copy.archive))
        return fail("Refusing an archive that is not a file in the game folder: "
                    + escape_controls(request.copy.archive));
    if (!is_safe_patch_path(request.copy.name))
        return fail("Refusing unsafe patch path: " + escape_controls(request.copy.name));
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

// Replaces the copy of the same archive (ASCII case ignored) and seq, or
// appends it; says which.
std::string put_copy(Manifest& manifest, const FullCopy& copy)
{
    auto same = std::find_if(manifest.full.begin(), manifest.full.end(), [&](const FullCopy& kept) {
        return kept.seq == copy.seq && ascii_iequals(kept.archive, copy.archive);
    });
    if (same == manifest.full.end()) {
        manifest.full.push_back(copy);
        return "added";
    }
    *same = copy;
    return "replaced";
}

Result<std::string> set_copy(const FullRequest& request)
{
    auto manifest = load_manifest(request.manifest);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    auto facts = sha256_file(request.file);
    if (!facts)
        return fail("Can't read full copy " + request.file.string() + ": " + facts.error());
    FullCopy copy = request.copy;
    copy.sha256 = facts->sha256;
    copy.size = facts->size;
    std::string verb = put_copy(*manifest, copy);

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

    std::string report = verb + " the full copy of " + copy.archive + " as of seq " + std::to_string(copy.seq)
                         + ": " + copy.name + " (" + std::to_string(copy.size) + " bytes, sha256 " + copy.sha256
                         + ") in " + request.manifest.string();
    return finish_member_report(std::move(report), request.manifest, request.file,
                                request.manifest.parent_path() / fileio::path_from_utf8(copy.name), copy.name, signature);
}

} // namespace

int run_manifest_full(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, known_options);
    if (!parsed) {
        err << "morvane-patch manifest: " << parsed.error() << '\n';
        return 1;
    }
    if (parsed->help) {
        out << manifest_full_usage;
        return 0;
    }
    auto request = read_request(*parsed);
    if (!request) {
        err << "morvane-patch manifest: " << request.error() << '\n';
        return 1;
    }
    auto done = set_copy(*request);
    if (!done) {
        err << "morvane-patch manifest: " << done.error() << '\n';
        return 1;
    }
    out << *done << '\n';
    return 0;
}

} // namespace morvane::tools

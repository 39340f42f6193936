// manifest add: publishes a patch file by adding (or replacing) its entry in a
// manifest, with the digests and size computed from the files themselves.

#include "tools/morvane_patch/commands.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "patching/json_strict.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/pipeline.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/manifest_member.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::tools {

const char* const manifest_usage =
    "morvane-patch manifest add MANIFEST PATCH --seq N [options]\n"
    "  Adds PATCH to MANIFEST, or replaces the entry with the same seq and name,\n"
    "  with its sha256 and size computed from the file. Creates MANIFEST when it\n"
    "  does not exist. The file is replaced atomically.\n"
    "  --seq N            the patch's sequence number (required)\n"
    "  --name NAME        its name on the server, relative to the manifest's\n"
    "                     folder (default: the file name of PATCH)\n"
    "  --kind KIND        overlay (default), file or merge; a merge entry gets\n"
    "                     result_size, the size its delta declares it builds\n"
    "  --target PATH      file: where it goes in the game folder; merge: the\n"
    "                     archive it merges into (default: base_grf)\n"
    "  --result NEW       merge: the archive the merge must produce; its SHA-256\n"
    "                     becomes result_sha256 and its size is checked\n"
    "  --remove NAME      merge: an archive to drop from data.ini (repeatable)\n"
    "  --base-grf NAME    sets the manifest's base_grf (default for a new\n"
    "                     manifest: morvanero.grf)\n"
    "  --mirror URL       an http or https folder holding the same patch files,\n"
    "                     tried when the manifest's own folder fails (repeatable;\n"
    "                     replaces the manifest's mirrors, which are otherwise kept)\n"
    "  --date TEXT, --notes TEXT   shown to players as they are\n"
    "  --key FILE         also writes MANIFEST.sig with this private key, as\n"
    "                     manifest sign does (nothing is written when an entry\n"
    "                     has no sha256)\n";

namespace {

namespace fs = std::filesystem;
using fileio::File;

constexpr auto known_options = std::to_array<std::string_view>(
    {"--seq", "--name", "--kind", "--target", "--result", "--remove", "--base-grf", "--mirror", "--date", "--notes",
     "--key"});

// Streams a file through SHA-256.
Result<FileDigest> digest_file(const fs::path& path, std::string_view what)
{
    auto facts = sha256_file(path);
    if (!facts)
        return fail("Can't read " + std::string(what) + " " + path.string() + ": " + facts.error());
    return facts;
}

// The options of one `manifest add`, checked.
struct AddRequest {
    fs::path manifest;
    fs::path patch;
    std::optional<fs::path> result;
    std::optional<std::string> base_grf;
    std::vector<std::string> mirrors;  // empty: the manifest's are kept
    std::optional<fs::path> key;  // sign the manifest once it is written
    PatchEntry entry;  // without the computed members
};

// Refuses what the launcher would trip over, or what is surely a typo.
Result<void> check_request(const ParsedArgs& parsed, AddRequest& request)
{
    PatchEntry& entry = request.entry;
    for (const auto& [option, value] : parsed.options) {
        if (!json::is_valid_utf8(value))
            return fail("The value of " + option + " is not valid UTF-8");
    }
    if (!json::is_valid_utf8(entry.name))
        return fail("The patch's name is not valid UTF-8; give one with --name");
    if (entry.name.empty())
        return fail("The patch's name is empty; give one with --name");

    // The launcher takes any other word for an overlay; here it is a typo.
    if (!ascii_iequals(entry.kind, "overlay") && !ascii_iequals(entry.kind, "file") && !ascii_iequals(entry.kind, "merge"))
        return fail("Unknown kind: " + entry.kind + " (expected overlay, file or merge)");
    entry.kind = ascii_lower(entry.kind);
    InstallKind kind = install_kind(entry.kind);
    if (kind != InstallKind::merge && request.result)
        return fail("--result applies only to --kind merge");
    if (kind != InstallKind::merge && !entry.remove.empty())
        return fail("--remove applies only to --kind merge");
    if (kind == InstallKind::overlay && !entry.target.empty())
        return fail("--target applies only to --kind file or merge");
    // The launcher refuses these; refuse them before publishing. An archive
    // (an overlay's name, a merge's target) may not be data.ini, which only a
    // file patch may replace.
    std::vector<std::pair<const std::string*, bool>> paths = {{&entry.name, kind == InstallKind::overlay}};
    if (!entry.target.empty())
        paths.emplace_back(&entry.target, kind == InstallKind::merge);
    for (const std::string& name : entry.remove)
        paths.emplace_back(&name, false);
    for (const auto& [path, archive] : paths) {
        if (archive ? !is_safe_archive_path(*path) : !is_safe_patch_path(*path))
            return fail("Refusing unsafe patch path: " + escape_controls(*path));
    }
    if (request.base_grf && !is_safe_archive_path(*request.base_grf))
        return fail("Refusing a base_grf that is not a file in the game folder: " + escape_controls(*request.base_grf));
    for (const std::string& mirror : request.mirrors) {
        if (!is_mirror_url(mirror))
            return fail("Refusing a mirror that is not an http or https folder address: " + escape_controls(mirror));
    }
    return {};
}

Result<AddRequest> read_request(const ParsedArgs& parsed)
{
    if (parsed.positional.size() != 2)
        return fail("expected MANIFEST and PATCH after \"manifest add\" (see morvane-patch help)");
    AddRequest request;
    request.manifest = fileio::path_from_utf8(parsed.positional[0]);
    request.patch = fileio::path_from_utf8(parsed.positional[1]);
    auto seq = required_u32(parsed, "--seq");
    if (!seq)
        return std::unexpected(std::move(seq).error());

    PatchEntry& entry = request.entry;
    entry.seq = *seq;
    entry.name = parsed.last("--name").value_or(request.patch.filename().string());
    entry.kind = parsed.last("--kind").value_or("overlay");
    entry.target = parsed.last("--target").value_or("");
    entry.date = parsed.last("--date").value_or("");
    entry.notes = parsed.last("--notes").value_or("");
    entry.remove = parsed.all("--remove");
    request.base_grf = parsed.last("--base-grf");
    request.mirrors = parsed.all("--mirror");
    if (auto result = parsed.last("--result"))
        request.result = fileio::path_from_utf8(*result);
    if (auto key = parsed.last("--key"))
        request.key = fileio::path_from_utf8(*key);

    if (auto checked = check_request(parsed, request); !checked)
        return std::unexpected(std::move(checked).error());
    return request;
}

// The manifest as it stands, or a new one, with the options that apply to the
// whole list.
Result<Manifest> manifest_to_change(const AddRequest& request)
{
    auto manifest = load_manifest(request.manifest);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    if (request.base_grf)
        manifest->base_grf = *request.base_grf;
    if (!request.mirrors.empty())
        manifest->mirrors = request.mirrors;
    return manifest;
}

// The computed members of the entry: the patch's digest and size and, for a
// merge, the digest of the archive it must produce.
Result<PatchEntry> complete_entry(const AddRequest& request)
{
    PatchEntry entry = request.entry;
    auto patch = digest_file(request.patch, "patch");
    if (!patch)
        return std::unexpected(std::move(patch).error());
    entry.sha256 = patch->sha256;
    entry.size = patch->size;
    if (install_kind(entry.kind) != InstallKind::merge)
        return entry;

    // A whole archive published as a merge by mistake would fail on every
    // player's machine; refuse it here instead.
    auto fields = check_delta(request.patch);
    if (!fields)
        return fail("Patch " + request.patch.string() + " is not a delta the launcher can merge: " + fields.error());
    const std::uint64_t target_size = fields->target_size;
    // The launcher refuses a delta that declares another size before it
    // writes, and an unsigned list's bytes cannot be changed unnoticed.
    entry.result_size = target_size;
    if (!request.result)
        return entry;
    auto result = digest_file(*request.result, "merge result");
    if (!result)
        return std::unexpected(std::move(result).error());
    if (result->size != target_size)
        return fail("The delta builds " + std::to_string(target_size) + " bytes but " + request.result->string()
                    + " has " + std::to_string(result->size));
    entry.result_sha256 = result->sha256;
    return entry;
}

// Replaces the entry with the same seq and name, or appends it; says which.
std::string put_entry(Manifest& manifest, const PatchEntry& entry)
{
    auto& patches = manifest.patches;
    auto same = std::find_if(patches.begin(), patches.end(),
                             [&](const PatchEntry& e) { return e.seq == entry.seq && e.name == entry.name; });
    if (same == patches.end()) {
        patches.push_back(entry);
        return "added";
    }
    *same = entry;
    return "replaced";
}

// A version 3 delta merges only in a launcher that reads it. The list's own
// launcher releases say which launcher players are sent; without them the
// operator must know, and is reminded.
std::string version_3_warnings(const Manifest& manifest, const AddRequest& request, const PatchEntry& entry)
{
    if (install_kind(entry.kind) != InstallKind::merge)
        return "";
    auto fields = check_delta(request.patch);
    if (!fields || fields->version != delta_version_3)
        return "";
    const std::string first(delta_v3_first_launcher);
    const std::pair<const char*, const std::optional<LauncherRelease>*> releases[] = {
        {"windows", &manifest.launcher.windows}, {"linux", &manifest.launcher.linux_release}};
    std::string lines;
    bool named = false;
    for (const auto& [platform, release] : releases) {
        if (!*release)
            continue;
        named = true;
        if (compare_launcher_versions((*release)->version, first) < 0)
            lines += "\nwarning: " + entry.name + " is a version 3 delta, which launchers before " + first +
                     " cannot merge, but the list's " + platform + " launcher is " + (*release)->version +
                     ": publish " + first + " or later in this list before this patch";
    }
    if (!named)
        lines += "\nnote: " + entry.name + " is a version 3 delta: only launchers " + first +
                 " or later merge it; publish it once every player has one";
    return lines;
}

// The patch named by the arguments, with its computed members, recorded in
// the manifest; returns the report with its warnings.
Result<std::string> record_entry(const ParsedArgs& parsed)
{
    auto read = read_request(parsed);
    if (!read)
        return std::unexpected(std::move(read).error());
    const AddRequest& request = *read;
    auto manifest = manifest_to_change(request);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    auto entry = complete_entry(request);
    if (!entry)
        return std::unexpected(std::move(entry).error());
    std::string verb = put_entry(*manifest, *entry);
    auto signature = write_manifest(request.manifest, *manifest, request.key);
    if (!signature)
        return std::unexpected(std::move(signature).error());

    std::string report = verb + " seq " + std::to_string(entry->seq) + " " + entry->name + " (" + entry->kind + ", "
                         + std::to_string(entry->size) + " bytes, sha256 " + entry->sha256
                         + (entry->result_sha256.empty() ? "" : ", result_sha256 " + entry->result_sha256) + ") in "
                         + request.manifest.string();
    report += version_3_warnings(*manifest, request, *entry);
    return finish_member_report(std::move(report), request.manifest, request.patch,
                                request.manifest.parent_path() / entry->name, entry->name, *signature);
}

int refuse(std::ostream& err, const std::string& line)
{
    err << "morvane-patch manifest: " << line << '\n';
    return 1;
}

} // namespace

std::string manifest_text(const Manifest& manifest)
{
    nlohmann::ordered_json patches = nlohmann::ordered_json::array();
    for (const PatchEntry& entry : manifest.patches)
        patches.push_back(nlohmann::ordered_json::parse(patch_entry_json(entry)));
    nlohmann::ordered_json root;
    root["base_grf"] = manifest.base_grf;
    root["patches"] = std::move(patches);
    if (!manifest.mirrors.empty())
        root["mirrors"] = manifest.mirrors;
    if (manifest.launcher.windows || manifest.launcher.linux_release)
        root["launcher"] = nlohmann::ordered_json::parse(launcher_releases_json(manifest.launcher));
    if (!manifest.full.empty())
        root["full"] = nlohmann::ordered_json::parse(full_copies_json(manifest.full));
    return root.dump(2) + "\n";
}

int run_manifest(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    if (!args.empty() && is_help_flag(args[0])) {
        out << manifest_usage;
        return 0;
    }
    if (!args.empty() && args[0] == "sign")
        return run_manifest_sign(args.subspan(1), out, err);
    if (!args.empty() && args[0] == "verify")
        return run_manifest_verify(args.subspan(1), out, err);
    if (!args.empty() && args[0] == "launcher")
        return run_manifest_launcher(args.subspan(1), out, err);
    if (!args.empty() && args[0] == "full")
        return run_manifest_full(args.subspan(1), out, err);
    if (args.empty() || args[0] != "add")
        return refuse(err, "expected \"manifest add\", \"manifest launcher\", \"manifest full\", \"manifest sign\""
                           " or \"manifest verify\" (see morvane-patch help)");
    return run_recording(args.subspan(1), known_options, manifest_usage, record_entry, out, err);
}

} // namespace morvane::tools

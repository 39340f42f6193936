// manifest full: publishes a full copy of an archive by adding (or
// replacing) its entry in the manifest's `full` member, with the digest and
// size computed from the file.

#include "tools/morvane_patch/commands.hpp"

#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/manifest_member.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string_view>

namespace morvane::tools {

// Builds the request from the command line, then hands a callback to record_member, which loads
// the manifest, hashes FILE and writes the result back. The work splits in two because the digest
// and size are unknown while arguments are read: read_request fills the archive, seq and name, and
// the callback in record_copy adds the computed values before put_copy places the entry. A refused
// argument therefore ends the run before the manifest is opened. run_recording supplies the option
// parsing, the help text and the exit status around all of this.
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

constexpr auto known_options = std::to_array<std::string_view>({"--archive", "--seq", "--name", "--key"});

// Carries the checked arguments from read_request to record_copy, which must keep it alive until
// record_member returns, since the callback there refers into it.
struct FullRequest {
    MemberFile member;
    FullCopy copy;  // without the computed members
};

// Stops at the first argument that fails, so one run reports one error. The two path checks come
// last, once the request is filled in; nothing has been read from or written to the manifest by
// then.
Result<FullRequest> read_request(const ParsedArgs& parsed)
{
    auto member = read_member_file(parsed, "manifest full");
    if (!member)
        return std::unexpected(std::move(member).error());
    auto archive = parsed.last("--archive");
    if (!archive)
        return fail("--archive is required");
    auto seq = required_u32(parsed, "--seq");
    if (!seq)
        return std::unexpected(std::move(seq).error());
    auto name = read_served_name(parsed, member->file);
    if (!name)
        return std::unexpected(std::move(name).error());
    // The member is moved out here, so this must stay below read_served_name, which still needs
    // member->file.
    FullRequest request{std::move(*member), {}};
    request.copy.archive = *archive;
    request.copy.seq = *seq;
    request.copy.name = std::move(*name);
    // The launcher refuses these; refuse them before publishing.
    if (!is_safe_archive_path(request.copy.archive))
        return fail("Refusing an archive that is not a file in the game folder: "
                    + escape_controls(request.copy.archive));
    if (!is_safe_patch_path(request.copy.name))
        return fail("Refusing unsafe patch path: " + escape_controls(request.copy.name));
    return request;
}

// Replaces the copy of the same archive (ASCII case ignored) and seq, or
// appends it; says which.
std::string put_copy(Manifest& manifest, const FullCopy& copy)
{
    // Both parts of the key must match. With data.grf at seq 12 listed, adding Data.grf at seq 12
    // replaces that entry, while data.grf at seq 13 is appended beside it.
    auto same = std::find_if(manifest.full.begin(), manifest.full.end(), [&](const FullCopy& kept) {
        return kept.seq == copy.seq && ascii_iequals(kept.archive, copy.archive);
    });
    // The end iterator must not be dereferenced, so the append returns before the assignment
    // below. That assignment overwrites the whole entry, including the spelling of the archive
    // name.
    if (same == manifest.full.end()) {
        manifest.full.push_back(copy);
        return "added";
    }
    *same = copy;
    return "replaced";
}

// The copy named by the arguments, with the digest and size of its file,
// recorded in the manifest; returns the report.
Result<std::string> record_copy(const ParsedArgs& parsed)
{
    auto request = read_request(parsed);
    if (!request)
        return std::unexpected(std::move(request).error());
    const MemberFile& member = request->member;
    const FullCopy& named = request->copy;
    // Capturing by reference is sound because record_member calls this before it returns, while
    // request is still in scope. The edit touches only the manifest in memory; the file changes
    // later, in write_manifest.
    auto put = [&](Manifest& manifest, const FileDigest& file) {
        // Works on a copy because named is const and holds no digest or size; both are filled in
        // before put_copy stores the entry.
        FullCopy copy = named;
        copy.sha256 = file.sha256;
        copy.size = file.size;
        std::string verb = put_copy(manifest, copy);
        return verb + " the full copy of " + copy.archive + " as of seq " + std::to_string(copy.seq) + ": "
               + copy.name + " (" + std::to_string(copy.size) + " bytes, sha256 " + copy.sha256 + ") in "
               + member.manifest.string();
    };
    // The served path is the name resolved against the manifest's folder: for pub/list.json and
    // full/data.grf it is pub/full/data.grf. It goes along with the plain name so that the report
    // can be finished for both.
    return record_member(member, "full copy", put, member.manifest.parent_path() / fileio::path_from_utf8(named.name),
                         named.name);
}

} // namespace

int run_manifest_full(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    return run_recording(args, known_options, manifest_full_usage, record_copy, out, err);
}

} // namespace morvane::tools

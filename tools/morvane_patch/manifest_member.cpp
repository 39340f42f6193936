/*
 * Gives the recording commands one path from arguments to a rewritten manifest, so that they
 * differ only in the member they place. run_recording parses and reports, while record_member
 * loads the manifest, hashes the file, lets the command's callback edit the manifest in memory,
 * then writes it. The order matters: each check, and the signing, comes before the atomic write,
 * so a failure up to then leaves the manifest file as it was. The signature text is handed on to
 * the report step, which follows the write.
 */
#include "tools/morvane_patch/manifest_member.hpp"

#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/commands.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <ostream>

namespace morvane::tools {

namespace fs = std::filesystem;

int run_recording(std::span<const std::string> args, std::span<const std::string_view> known, std::string_view usage,
                  Result<std::string> (*record)(const ParsedArgs&), std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, known);
    // Help is answered before record runs, so it needs neither the positional arguments nor the
    // required options.
    if (parsed && parsed->help) {
        out << usage;
        return 0;
    }
    // Folds a parse error and a record error into one result, so both leave through the same error
    // line and status 1. record is never called with arguments that failed to parse.
    Result<std::string> done = parsed ? record(*parsed) : std::unexpected(std::move(parsed).error());
    if (!done) {
        err << "morvane-patch manifest: " << done.error() << '\n';
        return 1;
    }
    out << *done << '\n';
    return 0;
}

Result<MemberFile> read_member_file(const ParsedArgs& parsed, std::string_view command)
{
    if (parsed.positional.size() != 2)
        return fail("expected MANIFEST and FILE after \"" + std::string(command) + "\" (see morvane-patch help)");
    // Covers the value of every parsed option, not just those used here, so callers can put
    // --archive or --version into the manifest without testing the encoding again.
    for (const auto& [option, value] : parsed.options) {
        if (!json::is_valid_utf8(value))
            return fail("The value of " + option + " is not valid UTF-8");
    }
    MemberFile member;
    member.manifest = fileio::path_from_utf8(parsed.positional[0]);
    member.file = fileio::path_from_utf8(parsed.positional[1]);
    if (auto key = parsed.last("--key"))
        member.key = fileio::path_from_utf8(*key);
    return member;
}

Result<std::string> read_served_name(const ParsedArgs& parsed, const fs::path& file)
{
    // For out/data.grf the default is data.grf, without its folder. A name taken from the file has
    // not been through the option check, which is why it is tested below.
    std::string name = parsed.last("--name").value_or(file.filename().string());
    if (!json::is_valid_utf8(name))
        return fail("The file's name is not valid UTF-8; give one with --name");
    return name;
}

Result<Manifest> load_manifest(const fs::path& path)
{
    // Only an absent file yields an empty manifest. One that exists but can't be read or decoded
    // is an error, so a damaged manifest is not replaced by a nearly empty one.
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

Result<std::optional<std::string>> write_manifest(const fs::path& path, const Manifest& manifest,
                                                  const std::optional<fs::path>& key)
{
    // A list the launchers would refuse is never written.
    if (auto seqs = check_full_copy_seqs(manifest); !seqs)
        return fail("Refusing to write manifest " + path.string() + ": " + seqs.error());
    // Rendered once and used for both the signing and the write, so the signature belongs to
    // exactly the text that lands in the file.
    std::string text = manifest_text(manifest);
    std::optional<std::string> signature;
    if (key) {
        auto signed_text = sign_manifest(path, manifest, text, *key);
        if (!signed_text)
            return std::unexpected(std::move(signed_text).error());
        signature = signature_text(*signed_text);
    }
    if (auto written = fileio::write_file_atomically(path, text); !written)
        return fail("Can't write manifest " + path.string() + ": " + written.error());
    // Empty when no key was given, which is a success and differs from the error results above.
    return signature;
}

Result<std::string> record_member(const MemberFile& member, std::string_view what, const PutMember& put,
                                  const fs::path& served, const std::string& name)
{
    auto manifest = load_manifest(member.manifest);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    auto facts = sha256_file(member.file);
    if (!facts)
        return fail("Can't read " + std::string(what) + " " + member.file.string() + ": " + facts.error());
    // The callback runs only after the manifest has loaded and FILE has been hashed. Its text is
    // held back until the write has succeeded, so no entry is reported that was not stored.
    std::string report = put(*manifest, *facts);
    auto signature = write_manifest(member.manifest, *manifest, member.key);
    if (!signature)
        return std::unexpected(std::move(signature).error());
    return finish_member_report(std::move(report), member.manifest, member.file, served, name, *signature);
}

} // namespace morvane::tools

// keygen, manifest sign and manifest verify: the operators' side of signed
// patch lists. A launcher built with a public key accepts a manifest only with
// a MANIFEST.sig beside it that the matching private key made.

#include "tools/morvane_patch/commands.hpp"

#include "patching/delivery/manifest_signature.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"
#include "tools/morvane_patch/signing.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>

namespace morvane::tools {

const char* const keygen_usage =
    "morvane-patch keygen PRIVATE_KEY_FILE\n"
    "  Makes a new signing key: writes the private key to PRIVATE_KEY_FILE,\n"
    "  readable only by you (an existing file is never replaced), and prints\n"
    "  the public key on the last line. Build the launcher with it:\n"
    "  cmake -DMORVANE_MANIFEST_PUBLIC_KEY=THAT_LINE. Keep the private key off\n"
    "  the web server.\n";

const char* const manifest_sign_usage =
    "morvane-patch manifest sign MANIFEST --key PRIVATE_KEY_FILE\n"
    "  Writes MANIFEST.sig, the signature over MANIFEST's exact bytes. Sign\n"
    "  again after every change, and publish both files together. A list with\n"
    "  an entry without a sha256 is not signed: the launcher would refuse it.\n"
    "morvane-patch manifest verify MANIFEST [--public-key TEXT]\n"
    "  Checks MANIFEST.sig as the launcher does, with TEXT (default: the key\n"
    "  this program was built with): exit 0, or the launcher's error line.\n";

namespace {

namespace fs = std::filesystem;

constexpr auto sign_options = std::to_array<std::string_view>({"--key"});
constexpr auto verify_options = std::to_array<std::string_view>({"--public-key"});

int refuse(std::ostream& err, std::string_view command, const std::string& line)
{
    err << "morvane-patch " << command << ": " << line << '\n';
    return 1;
}

fs::path signature_path(const fs::path& manifest)
{
    fs::path path = manifest;
    path += ".sig";
    return path;
}

// The signature file's contents, or nullopt when there is none.
Result<std::optional<std::string>> read_signature(const fs::path& path)
{
    if (!fileio::exists(path))
        return std::optional<std::string>();
    auto text = fileio::read_file(path);
    if (!text)
        return fail("Can't read " + path.string() + ": " + text.error());
    return std::optional<std::string>(std::move(*text));
}

// Signs `text`, the manifest's bytes, and replaces MANIFEST.sig atomically.
Result<std::string> write_manifest_signature(const fs::path& manifest, const Manifest& decoded, std::string_view text,
                                             const fs::path& key_file)
{
    auto signature = sign_manifest(manifest, decoded, text, key_file);
    if (!signature)
        return std::unexpected(std::move(signature).error());
    fs::path path = signature_path(manifest);
    if (auto written = fileio::write_file_atomically(path, signature_text(*signature)); !written)
        return fail("Can't write " + path.string() + ": " + written.error());
    return "signed " + manifest.string() + ": wrote " + path.string();
}

} // namespace

int run_keygen(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, {});
    if (!parsed)
        return refuse(err, "keygen", parsed.error());
    if (parsed->help) {
        out << keygen_usage;
        return 0;
    }
    if (parsed->positional.size() != 1)
        return refuse(err, "keygen", "expected PRIVATE_KEY_FILE (see morvane-patch help)");
    const fs::path path = fileio::path_from_utf8(parsed->positional[0]);
    auto key = create_signing_key(path);
    if (!key)
        return refuse(err, "keygen", key.error());
    out << "Wrote the private key to " << path.string() << " (readable only by you).\n"
        << "Keep it off the web server, and sign every manifest you publish:\n"
        << "  morvane-patch manifest sign MANIFEST --key " << path.string() << "\n"
        << "The public key, for cmake -DMORVANE_MANIFEST_PUBLIC_KEY=... and manifest verify:\n"
        << public_key_text(*key) << '\n';
    return 0;
}

int run_manifest_sign(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, sign_options);
    if (!parsed)
        return refuse(err, "manifest", parsed.error());
    if (parsed->help) {
        out << manifest_sign_usage;
        return 0;
    }
    auto key_file = parsed->last("--key");
    if (parsed->positional.size() != 1 || !key_file)
        return refuse(err, "manifest", "expected MANIFEST --key PRIVATE_KEY_FILE after \"manifest sign\"");
    const fs::path manifest = fileio::path_from_utf8(parsed->positional[0]);
    auto text = fileio::read_file(manifest);
    if (!text)
        return refuse(err, "manifest", "Can't read manifest " + manifest.string() + ": " + text.error());
    // A signed broken manifest would still fail on every player's machine.
    auto decoded = decode_manifest(*text);
    if (!decoded)
        return refuse(err, "manifest", "Manifest " + manifest.string() + " is not valid: " + decoded.error());
    auto done = write_manifest_signature(manifest, *decoded, *text, fileio::path_from_utf8(*key_file));
    if (!done)
        return refuse(err, "manifest", done.error());
    out << *done << '\n';
    return 0;
}

int run_manifest_verify(std::span<const std::string> args, std::ostream& out, std::ostream& err)
{
    auto parsed = parse_args(args, verify_options);
    if (!parsed)
        return refuse(err, "manifest", parsed.error());
    if (parsed->help) {
        out << manifest_sign_usage;
        return 0;
    }
    if (parsed->positional.size() != 1)
        return refuse(err, "manifest", "expected MANIFEST after \"manifest verify\"");
    std::string public_key = parsed->last("--public-key").value_or(std::string(built_in_manifest_key()));
    if (public_key.empty())
        return refuse(err, "manifest", "--public-key is required: this program was built without a key");
    const fs::path manifest = fileio::path_from_utf8(parsed->positional[0]);
    auto text = fileio::read_file(manifest);
    if (!text)
        return refuse(err, "manifest", "Can't read manifest " + manifest.string() + ": " + text.error());
    auto signature = read_signature(signature_path(manifest));
    if (!signature)
        return refuse(err, "manifest", signature.error());
    // The launcher's own line, unprefixed, as a player would see it.
    if (auto valid = verify_manifest_signature(*text, *signature, public_key); !valid) {
        err << valid.error() << '\n';
        return 1;
    }
    auto decoded = decode_manifest(*text);
    if (!decoded)
        return refuse(err, "manifest", "Manifest " + manifest.string() + " is not valid: " + decoded.error());
    // A fresh player's launcher has every entry pending.
    if (auto checked = require_digests(decoded->patches); !checked) {
        err << "The patch list looks corrupt: " << checked.error() << '\n';
        return 1;
    }
    out << signature_path(manifest).string() << " matches: the launcher accepts " << manifest.string() << '\n';
    return 0;
}

} // namespace morvane::tools

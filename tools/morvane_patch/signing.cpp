// Making a key and signing, alike on every platform, on top of the
// platform's key operations (private_key.hpp).
#include "tools/morvane_patch/signing.hpp"

#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/private_key.hpp"

namespace morvane::tools {

// Makes signing keys, signs manifests and completes the report of a recorded member, using the
// platform's key operations for anything cryptographic. Control runs from sign_manifest, which
// checks the entries' digests, to sign_message, which reads the key file, parses it, signs, and
// verifies its own result before giving it out. Each step returns early on failure, so a signature
// reaches the caller only after every check has passed. A new key's public half is returned only
// once the private half is on disk.
Result<P256PublicKey> create_signing_key(const std::filesystem::path& path)
{
    auto key = generate_p256_key();
    if (!key)
        return fail("Can't make a key: " + std::move(key).error());
    if (auto written = create_private_file(path, private_key_pem(*key)); !written)
        return std::unexpected(std::move(written).error());
    return key->public_key;
}

Result<P256Signature> sign_message(const std::filesystem::path& key_file, std::string_view message)
{
    // Gives each failure below the same opening with the key file's path, so callers see one form
    // of error whichever step failed.
    auto refuse = [&key_file](std::string_view why) {
        return fail("Can't use the private key " + key_file.string() + ": " + std::string(why));
    };
    auto text = fileio::read_file(key_file);
    if (!text)
        return refuse(text.error());
    auto key = parse_private_key_pem(*text);
    if (!key)
        return refuse(key.error());
    auto signature = ecdsa_p256_sha256_sign(*key, message);
    if (!signature)
        return refuse(signature.error());
    // What is published must be what the launcher accepts; a key file whose
    // public point is not its private number's fails here.
    auto valid = ecdsa_p256_sha256_verify(key->public_key, message, *signature);
    // Two failures share this branch: the check could not be run (no value), or it ran and
    // answered false. Testing only the first would let a mismatched signature out.
    if (!valid || !*valid)
        return refuse("the new signature does not verify against the key's public point");
    return signature;
}

Result<P256Signature> sign_manifest(const std::filesystem::path& path, const Manifest& manifest, std::string_view text,
                                    const std::filesystem::path& key_file)
{
    if (auto checked = require_digests(manifest.patches); !checked)
        return fail("Refusing to sign " + path.string() + ": " + std::move(checked).error()
                    + " (a launcher with the key would refuse the list)");
    return sign_message(key_file, text);
}

Result<std::string> finish_member_report(std::string report, const std::filesystem::path& manifest,
                                         const std::filesystem::path& file, const std::filesystem::path& served,
                                         const std::string& name, const std::optional<std::string>& signature)
{
    std::error_code ec;
    // With `ec` passed, a failed comparison returns false instead of throwing. A `served` path
    // that does not exist yet therefore gets the note, which is the case where a copy is needed.
    if (!std::filesystem::equivalent(served, file, ec))
        report += "\nnote: the launcher downloads it from the manifest's folder as " + name + "; copy "
                  + file.string() + " to " + served.string() + " on the server";
    if (!signature)
        return report;
    std::filesystem::path signature_path = manifest;
    // Appends to the whole name and keeps the extension: list.json becomes list.json.sig, not
    // list.sig.
    signature_path += ".sig";
    if (auto written = fileio::write_file_atomically(signature_path, *signature); !written)
        return fail("Can't write " + signature_path.string() + ": " + written.error()
                    + " (the manifest was written; sign it again)");
    return report + "\nsigned it: wrote " + signature_path.string();
}

} // namespace morvane::tools

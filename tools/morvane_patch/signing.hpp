#pragma once
// The operators' half of the patch list's signature: making a key and signing
// with it. The launcher never signs, so this lives with the tool, on Linux
// and Windows alike: a key file made on either system signs there and on the
// other, and the `openssl` command line reads it too (private_key.hpp).

#include "patching/manifest/manifest.hpp"
#include "patching/manifest/signature.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::tools {

// Makes a new P-256 key and writes it to `path` as a PEM private key (the
// PKCS#8 form `openssl genpkey` writes) that only its owner can read. Refuses
// to replace anything already at `path`. Returns the public key.
// Errors: "Refusing to overwrite " PATH; "Can't write the private key " PATH ": " ERROR.
[[nodiscard]] Result<P256PublicKey> create_signing_key(const std::filesystem::path& path);

// Signs `message` with the P-256 private key in the PEM file `key_file` (as
// keygen or `openssl genpkey`/`openssl ecparam -genkey` write it; not
// encrypted). The signature is checked against the key before it is returned.
// Error: "Can't use the private key " PATH ": " WHY.
[[nodiscard]] Result<P256Signature> sign_message(const std::filesystem::path& key_file, std::string_view message);

// Signs `text`, the exact bytes of the manifest at `path`, which decode to
// `manifest`. A list with an entry without a sha256 is refused before the key
// is read: a launcher with the key refuses it as soon as that entry is
// pending. Errors: those of sign_message; "Refusing to sign " PATH ": "
// require_digests's line.
[[nodiscard]] Result<P256Signature> sign_manifest(const std::filesystem::path& path, const Manifest& manifest,
                                                  std::string_view text, const std::filesystem::path& key_file);

// Ends the report of a member just recorded in `manifest`: a note when `file`
// is not where the launcher fetches it (`served`, named `name` in the list),
// then, with a `signature`, the signature written beside the manifest.
// Error: "Can't write " PATH.sig ": " ERROR " (the manifest was written; sign it again)".
[[nodiscard]] Result<std::string> finish_member_report(std::string report, const std::filesystem::path& manifest,
                                                       const std::filesystem::path& file,
                                                       const std::filesystem::path& served, const std::string& name,
                                                       const std::optional<std::string>& signature);

} // namespace morvane::tools

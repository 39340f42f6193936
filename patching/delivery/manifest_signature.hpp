#pragma once
// The patch list's signature: a launcher built with a public key trusts a
// manifest only when the file beside it, the manifest's name + ".sig", signs
// its exact bytes (ECDSA P-256 over SHA-256, see signature.hpp). Every failure
// reads "The patch list looks corrupt: " + one of:
//   "no signature"                  the server has no .sig file (404 or 410)
//   "the signature is malformed"    empty, too long, or not a signature at all
//   "the signature does not match"  another key signed it, or the bytes changed

#include "patching/delivery/document_fetch.hpp"
#include "patching/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// The signature's address: ".sig" added to the manifest's path, before any
// query or fragment.
[[nodiscard]] std::string manifest_signature_url(std::string_view manifest_url);

// Checks the contents of the signature file (nullopt when there is none)
// against the manifest's bytes. Errors: the lines above, and parse_public_key's
// line for a malformed `public_key`.
[[nodiscard]] Result<void> verify_manifest_signature(std::string_view manifest,
                                                     const std::optional<std::string>& signature,
                                                     std::string_view public_key);

// Fetches the signature beside `manifest_url` with fetch_document (retried
// like the patch list) and checks it against the manifest's bytes. Errors:
// those of verify_manifest_signature, and for the signature's own request
// "Couldn't reach the patch server: " + the transport failure, "Couldn't
// download the patch list: " + a stall's description, or "Patch server
// returned " + a status other than 404 and 410.
[[nodiscard]] Result<void> check_manifest_signature(const std::string& manifest_url, std::string_view manifest,
                                                    std::string_view public_key, const DocumentFetch& fetch = {});

} // namespace morvane

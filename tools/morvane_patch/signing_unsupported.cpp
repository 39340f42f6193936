// Signing where the tool has no implementation yet: the commands say so
// instead of pretending.
#include "tools/morvane_patch/signing.hpp"

namespace morvane::tools {

Result<P256PublicKey> create_signing_key(const std::filesystem::path&)
{
    return fail("Making a signing key is not supported on this platform; use morvane-patch keygen on Linux");
}

Result<P256Signature> sign_message(const std::filesystem::path&, std::string_view)
{
    return fail("Signing is not supported on this platform; sign with morvane-patch on Linux");
}

} // namespace morvane::tools

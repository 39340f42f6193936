#pragma once
// The operator's private key: its file form, written and read here alike on
// every platform, and the few operations on it that are the platform's own
// (signing_openssl.cpp, signing_bcrypt.cpp). Like signature.hpp on the
// launcher's side, the platform sees nothing but fixed-size big-endian
// numbers, so a key file made on one system signs on the other.

#include "patching/manifest/signature.hpp"
#include "patching/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::tools {

// A P-256 key pair: the private number d, and the public point d·G.
struct P256PrivateKey {
    std::array<std::uint8_t, 32> d{};
    P256PublicKey public_key{};
};

// The PEM text of the key in the PKCS#8 form `openssl genpkey` writes
// ("-----BEGIN PRIVATE KEY-----", 64 characters a line), byte for byte.
[[nodiscard]] std::string private_key_pem(const P256PrivateKey& key);

// Reads the first private key block of a PEM text: PKCS#8 ("PRIVATE KEY", as
// keygen and `openssl genpkey` write it) or SEC 1 ("EC PRIVATE KEY", as
// `openssl ecparam -genkey` writes it). Other blocks around it, CRLF line
// ends and text before the block are passed over, as OpenSSL does. Errors:
//   "not a PEM private key without a passphrase"   no such block (a public
//                                                   key, an encrypted key), or
//                                                   a block that is not DER
//   "not a P-256 (prime256v1) key"                 another curve or algorithm
//   "the key file does not hold its public key"    the optional public point
//                                                   is missing or compressed
[[nodiscard]] Result<P256PrivateKey> parse_private_key_pem(std::string_view text);

// The platform's: a new key from the system's random source.
// Error: the library's reason.
[[nodiscard]] Result<P256PrivateKey> generate_p256_key();

// The platform's: an ECDSA signature over SHA-256(`message`). The caller
// checks it against the public key. Error: the library's reason.
[[nodiscard]] Result<P256Signature> ecdsa_p256_sha256_sign(const P256PrivateKey& key, std::string_view message);

// The platform's: creates `path` with `text`, readable and writable by the
// current user alone (POSIX mode 0600; on Windows a protected access list
// that names only that user). Never replaces or follows anything already at
// `path`. Errors: "Refusing to overwrite " PATH;
// "Can't write the private key " PATH ": " the system's description.
[[nodiscard]] Result<void> create_private_file(const std::filesystem::path& path, std::string_view text);

} // namespace morvane::tools

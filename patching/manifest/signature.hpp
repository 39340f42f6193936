#pragma once
// Detached signatures: ECDSA on the P-256 curve over SHA-256. The text forms
// and every check on them are written once here (signature.cpp), so all
// platforms accept and refuse the same texts; only the curve arithmetic is the
// platform's (platform/signature_*.cpp), and it sees nothing but fixed-size
// big-endian numbers, the form that both OpenSSL and Windows CNG take.

#include "patching/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// A public key: the curve point's X then Y, 32 big-endian bytes each.
using P256PublicKey = std::array<std::uint8_t, 64>;

// A signature: the numbers r then s, 32 big-endian bytes each.
using P256Signature = std::array<std::uint8_t, 64>;

// The public key's text: the base64 of its SubjectPublicKeyInfo DER, which is
// the body of an OpenSSL "PUBLIC KEY" PEM block. Spaces and line breaks are
// ignored. For P-256 it is 124 characters, all starting with the same 36.
// Error: "The public key is malformed (expected the base64 of a P-256 public key)".
[[nodiscard]] Result<P256PublicKey> parse_public_key(std::string_view text);
[[nodiscard]] std::string public_key_text(const P256PublicKey& key);

// A signature's text: the base64 of the DER ECDSA-Sig-Value (a SEQUENCE of the
// INTEGERs r and s), spaces and line breaks ignored. The DER bytes themselves,
// as `openssl dgst -sha256 -sign` writes them, are accepted too: a DER
// sequence holds bytes that base64 never uses, so the two cannot be confused.
// Error: "malformed" (callers add what it was).
[[nodiscard]] Result<P256Signature> parse_signature(std::string_view text);
// One line of base64 and a line feed.
[[nodiscard]] std::string signature_text(const P256Signature& signature);

// True when the key's X and Y are below the field's prime and satisfy the
// curve's equation y^2 = x^3 - 3x + b. Platforms whose import of a key does not
// make this check (Wine's CNG, for one) call it first.
[[nodiscard]] bool is_on_p256_curve(const P256PublicKey& key);

// The platform's check: true when `signature` signs SHA-256(`message`) under
// `key`. Error: "the public key is not a point on the P-256 curve".
[[nodiscard]] Result<bool> ecdsa_p256_sha256_verify(const P256PublicKey& key, std::string_view message,
                                                    const P256Signature& signature);

// Base64 with padding, the standard alphabet, no line breaks. decode_base64
// skips spaces, tabs and line breaks and refuses anything else that is not
// canonical base64.
[[nodiscard]] std::string encode_base64(std::string_view bytes);
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

} // namespace morvane

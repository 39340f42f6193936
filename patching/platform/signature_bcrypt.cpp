// ECDSA P-256 verification through Windows' CNG (BCrypt): the Windows side of
// the signature seam.
#include "patching/manifest/signature.hpp"

#include "patching/platform/cng_win32.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace morvane {
namespace {

using cng::HashHandle;
using cng::KeyHandle;
using cng::sha256_provider;

// CNG's public key blob: a header naming the curve and the coordinate size,
// then X and Y, big-endian, exactly as the seam hands them over. The import
// refuses a point that is not on the curve.
bool import_key(const P256PublicKey& key, KeyHandle& handle)
{
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header.cbKey = 32;
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.data(), key.size());
    return BCRYPT_SUCCESS(::BCryptImportKeyPair(cng::ecdsa_p256_provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, handle.out(),
                                                blob.data(), static_cast<ULONG>(blob.size()), 0));
}

bool sha256(std::string_view message, std::array<UCHAR, 32>& out)
{
    HashHandle hash;
    if (!sha256_provider() || !BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), hash.out(), nullptr, 0, nullptr, 0, 0)))
        return false;
    // BCryptHashData takes a 32-bit length; a signed manifest is far smaller,
    // but feed it in pieces all the same.
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t at = 0; at < message.size(); at += piece) {
        std::size_t n = std::min(piece, message.size() - at);
        // The input is not const-qualified in the header but is only read.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data() + at));
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), data, static_cast<ULONG>(n), 0)))
            return false;
    }
    return BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0));
}

} // namespace

Result<bool> ecdsa_p256_sha256_verify(const P256PublicKey& key, std::string_view message,
                                      const P256Signature& signature)
{
    // Windows refuses a point off the curve at the import; Wine does not.
    KeyHandle handle;
    if (!is_on_p256_curve(key) || !cng::ecdsa_p256_provider() || !import_key(key, handle))
        return fail("the public key is not a point on the P-256 curve");
    std::array<UCHAR, 32> digest{};
    if (!sha256(message, digest))
        return false;
    // CNG takes the signature as r then s, 32 big-endian bytes each: the
    // seam's own form.
    P256Signature sig = signature;
    NTSTATUS status = ::BCryptVerifySignature(handle.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                              sig.data(), static_cast<ULONG>(sig.size()), 0);
    return BCRYPT_SUCCESS(status);
}

} // namespace morvane

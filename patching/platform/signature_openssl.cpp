// ECDSA P-256 verification through OpenSSL's EVP interface: the POSIX side of
// the signature seam.
#include "patching/manifest/signature.hpp"

#include "patching/platform/p256_openssl.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>

#include <memory>

namespace morvane {
namespace {

using openssl::Deleter;
using openssl::MdCtxPtr;
using openssl::PkeyPtr;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// OpenSSL verifies the DER form; r and s become INTEGERs again.
std::basic_string<unsigned char> der_signature(const P256Signature& signature)
{
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0)
        return {};
    std::basic_string<unsigned char> der(static_cast<std::size_t>(length), 0);
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

} // namespace

Result<bool> ecdsa_p256_sha256_verify(const P256PublicKey& key, std::string_view message,
                                      const P256Signature& signature)
{
    PkeyPtr pkey = openssl::import_p256_key(key);
    if (!pkey) {
        ERR_clear_error();
        return fail("the public key is not a point on the P-256 curve");
    }
    auto der = der_signature(signature);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    bool valid = !der.empty() && ctx
                 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1
                 && EVP_DigestVerify(ctx.get(), der.data(), der.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size())
                        == 1;
    // A refused signature leaves OpenSSL's reasons queued on this thread.
    ERR_clear_error();
    return valid;
}

} // namespace morvane

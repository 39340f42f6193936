// ECDSA P-256 verification through OpenSSL's EVP interface: the POSIX side of
// the signature seam.
#include "patching/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace morvane {
namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The import refuses a point that is not on the curve.
PkeyPtr import_key(const P256PublicKey& key)
{
    std::array<unsigned char, 65> point{};
    point[0] = 0x04;  // uncompressed: X then Y follow
    std::copy(key.begin(), key.end(), point.begin() + 1);
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        || !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(pkey);
}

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
    PkeyPtr pkey = import_key(key);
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

#pragma once
// P-256 keys with OpenSSL's EVP interface: the owning pointers and the key
// import that both the patch list's check and the operator's signing tool use.
// Only *_openssl.cpp files include this header.

#include "patching/manifest/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace morvane::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;

// The key as OpenSSL holds it: the curve and the uncompressed point, and the
// private number d when one is given (then the key is a pair). Null when
// OpenSSL refuses it; the import refuses a point that is not on the curve.
[[nodiscard]] inline PkeyPtr import_p256_key(const P256PublicKey& public_key,
                                             const std::array<std::uint8_t, 32>* d = nullptr)
{
    std::array<unsigned char, 65> point{};
    point[0] = 0x04;  // uncompressed: X then Y follow
    std::copy(public_key.begin(), public_key.end(), point.begin() + 1);
    BnPtr number(d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr);
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if ((d && !number) || !build
        || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)
        || (d && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, number.get()))
        || !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
        return nullptr;
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(pkey);
}

} // namespace morvane::openssl

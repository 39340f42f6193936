#pragma once
// Windows' CNG (BCrypt) for P-256 ECDSA and SHA-256: the providers and the
// handles both the patch list's check and the operator's signing tool use.
// Only *_bcrypt.cpp files include this header.

#include <windows.h>
#include <bcrypt.h>

namespace morvane::cng {

// Each provider is opened once for the whole process; one provider serves any
// thread. Null when the system has none.
[[nodiscard]] inline BCRYPT_ALG_HANDLE open_provider(LPCWSTR algorithm)
{
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)))
        return nullptr;
    return handle;
}

[[nodiscard]] inline BCRYPT_ALG_HANDLE ecdsa_p256_provider()
{
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return provider;
}

[[nodiscard]] inline BCRYPT_ALG_HANDLE sha256_provider()
{
    static const BCRYPT_ALG_HANDLE provider = open_provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

// A CNG handle destroyed with its owner.
template <class Handle, NTSTATUS(WINAPI* Destroy)(Handle)>
class Owned {
public:
    Owned() = default;
    ~Owned()
    {
        if (m_handle)
            Destroy(m_handle);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle* out() { return &m_handle; }
    Handle get() const { return m_handle; }

private:
    Handle m_handle = nullptr;
};

using KeyHandle = Owned<BCRYPT_KEY_HANDLE, ::BCryptDestroyKey>;
using HashHandle = Owned<BCRYPT_HASH_HANDLE, ::BCryptDestroyHash>;

} // namespace morvane::cng

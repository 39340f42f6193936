// The operator's key with Windows' CNG (BCrypt), and its file with an access
// list for its owner alone: the Windows side of private_key.hpp.
#include "tools/morvane_patch/private_key.hpp"

#include "patching/platform/win32_text.hpp"

#include "patching/platform/cng_win32.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;

std::string describe_status(NTSTATUS status)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string("CNG status ") + code;
}

using cng::KeyHandle;
using cng::sha256_provider;

// CNG's private key blob: a header naming the curve and the coordinate size,
// then X, Y and d, big-endian: the numbers of P256PrivateKey as they are.
using PrivateBlob = std::array<UCHAR, sizeof(BCRYPT_ECCKEY_BLOB) + 96>;

PrivateBlob private_blob(const P256PrivateKey& key)
{
    PrivateBlob blob{};
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
    header.cbKey = 32;
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, key.public_key.data(), key.public_key.size());
    std::memcpy(blob.data() + sizeof header + 64, key.d.data(), key.d.size());
    return blob;
}

// The handle and the memory of an open file; the file is deleted unless
// keep() is called, so a failed write leaves nothing behind.
class NewFile {
public:
    NewFile(HANDLE handle, std::wstring path) : m_handle(handle), m_path(std::move(path)) {}
    ~NewFile()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
        if (!m_kept)
            ::DeleteFileW(m_path.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    [[nodiscard]] HANDLE get() const { return m_handle; }
    // Closes now, so that a failure of the last write shows.
    [[nodiscard]] bool close()
    {
        HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) != 0;
    }
    void keep() { m_kept = true; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    std::wstring m_path;
    bool m_kept = false;
};

// A security descriptor whose access list grants the current user full
// control and nobody else anything, and inherits nothing from the folder.
class OwnerOnly {
public:
    [[nodiscard]] bool build()
    {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size);
        bool got = size > 0 && ::GetTokenInformation(token, TokenUser, m_user.data(), size, &size);
        ::CloseHandle(token);
        if (!got)
            return false;
        PSID sid = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        m_acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(m_acl.data());
        return ::InitializeAcl(acl, static_cast<DWORD>(m_acl.size()), ACL_REVISION)
               && ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)
               && ::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)
               && ::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)
               && ::SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    SECURITY_ATTRIBUTES attributes()
    {
        return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &m_descriptor, FALSE};
    }

private:
    std::vector<unsigned char> m_user;
    std::vector<unsigned char> m_acl;
    SECURITY_DESCRIPTOR m_descriptor{};
};

} // namespace

Result<P256PrivateKey> generate_p256_key()
{
    KeyHandle handle;
    if (!cng::ecdsa_p256_provider())
        return fail("the system has no P-256 ECDSA provider");
    NTSTATUS status = ::BCryptGenerateKeyPair(cng::ecdsa_p256_provider(), handle.out(), 256, 0);
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptFinalizeKeyPair(handle.get(), 0);
    PrivateBlob blob{};
    ULONG size = 0;
    if (BCRYPT_SUCCESS(status))
        status = ::BCryptExportKey(handle.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                                   static_cast<ULONG>(blob.size()), &size, 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("key generation failed (" + describe_status(status) + ")");
    BCRYPT_ECCKEY_BLOB header{};
    std::memcpy(&header, blob.data(), sizeof header);
    if (size != blob.size() || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC || header.cbKey != 32)
        return fail("key generation failed (an unexpected key blob)");
    P256PrivateKey key;
    std::memcpy(key.public_key.data(), blob.data() + sizeof header, key.public_key.size());
    std::memcpy(key.d.data(), blob.data() + sizeof header + 64, key.d.size());
    ::SecureZeroMemory(blob.data(), blob.size());
    return key;
}

Result<P256Signature> ecdsa_p256_sha256_sign(const P256PrivateKey& key, std::string_view message)
{
    if (!cng::ecdsa_p256_provider() || !sha256_provider())
        return fail("the system has no P-256 ECDSA provider");
    KeyHandle handle;
    PrivateBlob blob = private_blob(key);
    NTSTATUS status = ::BCryptImportKeyPair(cng::ecdsa_p256_provider(), nullptr, BCRYPT_ECCPRIVATE_BLOB, handle.out(),
                                            blob.data(), static_cast<ULONG>(blob.size()), 0);
    ::SecureZeroMemory(blob.data(), blob.size());
    if (!BCRYPT_SUCCESS(status))
        return fail("not a P-256 key pair (" + describe_status(status) + ")");
    // BCryptHash takes a 32-bit length; a manifest is far below 4 GiB, and
    // the update check refuses one over 16 MiB.
    if (message.size() > 0xFFFFFFFFu)
        return fail("the manifest is too large to sign");
    std::array<UCHAR, 32> digest{};
    // The input is not const-qualified in the header but is only read.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
    status = ::BCryptHash(sha256_provider(), nullptr, 0, data, static_cast<ULONG>(message.size()), digest.data(),
                          static_cast<ULONG>(digest.size()));
    if (!BCRYPT_SUCCESS(status))
        return fail("hashing failed (" + describe_status(status) + ")");
    // CNG writes r then s, 32 big-endian bytes each: the seam's own form.
    P256Signature signature{};
    ULONG size = 0;
    status = ::BCryptSignHash(handle.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()), signature.data(),
                              static_cast<ULONG>(signature.size()), &size, 0);
    if (!BCRYPT_SUCCESS(status) || size != signature.size())
        return fail("signing failed (" + describe_status(status) + ")");
    return signature;
}

Result<void> create_private_file(const fs::path& path, std::string_view text)
{
    OwnerOnly owner_only;
    if (!owner_only.build())
        return fail("Can't write the private key " + path.string() + ": " + win32::describe(::GetLastError()));
    SECURITY_ATTRIBUTES attributes = owner_only.attributes();
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            return fail("Refusing to overwrite " + path.string());
        return fail("Can't write the private key " + path.string() + ": " + win32::describe(error));
    }
    NewFile file(handle, path.wstring());
    auto failed = [&path] {
        return fail("Can't write the private key " + path.string() + ": " + win32::describe(::GetLastError()));
    };
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote != text.size())
        return failed();
    if (!::FlushFileBuffers(file.get()) || !file.close())
        return failed();
    file.keep();
    return {};
}

} // namespace morvane::tools

// The operator's key with OpenSSL, and its file with POSIX modes: the POSIX
// side of private_key.hpp.
#include "tools/morvane_patch/private_key.hpp"

#include "patching/platform/p256_openssl.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;

using openssl::BnPtr;
using openssl::MdCtxPtr;
using openssl::PkeyPtr;

// OpenSSL's first queued reason, or `fallback` when it queued none.
std::string openssl_reason(std::string_view fallback)
{
    // Takes the oldest queued error, then drops the rest, so that a later failure on this thread
    // does not report a reason left over from this one.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    // Null when OpenSSL has no text for the code, and a std::string must not be built from null.
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : std::string(fallback);
}

// An open file descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, so that a failure of the last write shows.
    [[nodiscard]] bool close()
    {
        int fd = m_fd;
        // Cleared before the call, so the destructor does not close the same number again, even
        // when close reports a failure. By then the number could belong to another open file.
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

} // namespace

Result<P256PrivateKey> generate_p256_key()
{
    PkeyPtr pkey(EVP_EC_gen("P-256"));
    if (!pkey)
        return fail(openssl_reason("key generation failed"));
    BIGNUM* raw_d = nullptr;
    // Given a null pointer, OpenSSL allocates the number itself and the caller must free it, which
    // is why BnPtr takes it over straight after.
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) != 1)
        return fail(openssl_reason("the new key has no private number"));
    BnPtr d(raw_d);
    // An uncompressed P-256 point is 65 bytes: the marker 0x04, then X and Y of 32 bytes each.
    std::array<unsigned char, 65> point{};
    std::size_t point_size = 0;
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &point_size) != 1
        || point_size != point.size() || point[0] != 0x04)
        return fail(openssl_reason("the new key has no uncompressed public point"));
    P256PrivateKey key;
    // Pads with zeros on the left to the full width of `d`. A number that fits in 31 bytes gets
    // one leading zero byte, where a plain conversion would write 31 bytes and shift them all. A
    // number that does not fit returns -1.
    if (BN_bn2binpad(d.get(), key.d.data(), static_cast<int>(key.d.size())) != static_cast<int>(key.d.size()))
        return fail("the new key's private number is too large");
    // Skips the marker byte, leaving the 64 bytes of X then Y that `public_key` holds.
    std::copy(point.begin() + 1, point.end(), key.public_key.begin());
    return key;
}

Result<P256Signature> ecdsa_p256_sha256_sign(const P256PrivateKey& key, std::string_view message)
{
    PkeyPtr pkey = openssl::import_p256_key(key.public_key, &key.d);
    if (!pkey)
        return fail(openssl_reason("not a P-256 key pair"));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    auto bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    // The call without an output buffer only asks for the largest possible signature size, which
    // sizes `der` below. The second call does the signing.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size()) != 1)
        return fail(openssl_reason("signing failed"));
    std::string der(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes, message.size()) != 1)
        return fail(openssl_reason("signing failed"));
    // DER drops leading zeros from r and s, so the real signature can be shorter than the size
    // announced. The second call stored the true length, and the unused tail must go before
    // parsing.
    der.resize(length);
    auto signature = parse_signature(der);
    if (!signature)
        return fail("OpenSSL made a signature this program cannot read");
    return *signature;
}

// An existing file or link is never opened, so nothing there is replaced or
// made readable.
Result<void> create_private_file(const fs::path& path, std::string_view text)
{
    // Mode 0600 is given at creation, so there is no moment when others could open the file; the
    // umask can only take bits away. O_EXCL makes the existence check and the creation one step.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return fail("Refusing to overwrite " + path.string());
        return fail("Can't write the private key " + path.string() + ": " + std::strerror(errno));
    }
    // The error comes in as an argument because unlink may change errno before the message is
    // built. Call this only after the open succeeded: it deletes whatever is at `path`.
    auto failed = [&path](int error) {
        ::unlink(path.c_str());
        return fail("Can't write the private key " + path.string() + ": " + std::strerror(error));
    };
    while (!text.empty()) {
        ssize_t wrote = ::write(fd.get(), text.data(), text.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return failed(errno);
        // write may take fewer bytes than offered. If 100 of 240 are taken, the next round offers
        // the remaining 140.
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // Some write errors show only when the data is forced to disk, so success is not reported
    // before this and the close have both passed.
    if (::fsync(fd.get()) != 0)
        return failed(errno);
    if (!fd.close())
        return failed(errno);
    return {};
}

} // namespace morvane::tools

// Making and using a signing key with OpenSSL, and writing the private key
// with POSIX file modes.
#include "tools/morvane_patch/signing.hpp"

#include "patching/platform/file_io.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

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
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

// OpenSSL's first queued reason, or `fallback` when it queued none.
std::string openssl_reason(std::string_view fallback)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : std::string(fallback);
}

// The key's public half in the launcher's text form; refuses any key that is
// not on P-256.
Result<P256PublicKey> public_half(EVP_PKEY* pkey)
{
    // A key file may ask for compressed points; the text form is uncompressed.
    EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    ERR_clear_error();
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(pkey, &der);
    if (length <= 0)
        return fail(openssl_reason("no public key"));
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    auto key = parse_public_key(encode_base64(bytes));
    if (!key)
        return fail("not a P-256 (prime256v1) key");
    return key;
}

std::string pem_text(EVP_PKEY* pkey)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Creates `path` for its owner alone; an existing file or link is never
// opened, so nothing there is replaced or made readable.
Result<void> write_private_file(const fs::path& path, std::string_view text)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return fail("Refusing to overwrite " + path.string());
        return fail("Can't write the private key " + path.string() + ": " + std::strerror(errno));
    }
    auto failed = [&path](int error) {
        ::unlink(path.c_str());
        return fail("Can't write the private key " + path.string() + ": " + std::strerror(error));
    };
    while (!text.empty()) {
        ssize_t wrote = ::write(fd.get(), text.data(), text.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return failed(errno);
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd.get()) != 0)
        return failed(errno);
    if (!fd.close())
        return failed(errno);
    return {};
}

// No passphrase is ever asked for: an encrypted key fails to load instead of
// waiting on the terminal.
int no_passphrase(char*, int, int, void*)
{
    return -1;
}

Result<PkeyPtr> load_private_key(const fs::path& key_file)
{
    auto text = fileio::read_file(key_file);
    if (!text)
        return fail(std::move(text).error());
    BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!pkey) {
        ERR_clear_error();
        return fail("not a PEM private key without a passphrase");
    }
    return pkey;
}

Result<std::string> der_signature(EVP_PKEY* pkey, std::string_view message)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    auto bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size()) != 1)
        return fail(openssl_reason("signing failed"));
    std::string der(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes, message.size()) != 1)
        return fail(openssl_reason("signing failed"));
    der.resize(length);
    return der;
}

} // namespace

Result<P256PublicKey> create_signing_key(const fs::path& path)
{
    PkeyPtr pkey(EVP_EC_gen("P-256"));
    if (!pkey)
        return fail("Can't make a key: " + openssl_reason("key generation failed"));
    auto key = public_half(pkey.get());
    std::string pem = pem_text(pkey.get());
    if (!key || pem.empty())
        return fail("Can't make a key: " + openssl_reason("the new key could not be written out"));
    if (auto written = write_private_file(path, pem); !written)
        return std::unexpected(std::move(written).error());
    return key;
}

Result<P256Signature> sign_message(const fs::path& key_file, std::string_view message)
{
    auto refuse = [&key_file](std::string_view why) {
        return fail("Can't use the private key " + key_file.string() + ": " + std::string(why));
    };
    auto pkey = load_private_key(key_file);
    if (!pkey)
        return refuse(pkey.error());
    auto key = public_half(pkey->get());
    if (!key)
        return refuse(key.error());
    auto der = der_signature(pkey->get(), message);
    if (!der)
        return refuse(der.error());
    auto signature = parse_signature(*der);
    if (!signature)
        return refuse("OpenSSL made a signature this program cannot read");
    // What is published must be what the launcher accepts.
    auto valid = ecdsa_p256_sha256_verify(*key, message, *signature);
    if (!valid || !*valid)
        return refuse("the new signature does not verify");
    return signature;
}

} // namespace morvane::tools

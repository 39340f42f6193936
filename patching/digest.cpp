#include "patching/digest.hpp"

#include "patching/platform/file_io.hpp"

#include <openssl/evp.h>

#include <cassert>
#include <vector>

namespace morvane {

void Sha256::Deleter::operator()(evp_md_ctx_st* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new())
{
    // Allocation failure of a few hundred bytes is not something we recover from.
    assert(m_ctx);
    [[maybe_unused]] int ok = EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr);
    assert(ok == 1);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes)
{
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string Sha256::finish_hex()
{
    Sha256Bytes out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len);
    assert(len == out.size());
    return to_hex(out);
}

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

Result<FileDigest> sha256_file(const std::filesystem::path& path)
{
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return std::unexpected(std::move(file).error());
    Sha256 digest;
    FileDigest result;
    std::vector<std::byte> buffer(std::size_t{1} << 20);
    for (;;) {
        auto got = file->read_some(buffer);
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            break;
        digest.update(std::span<const std::byte>(buffer).first(*got));
        result.size += *got;
    }
    result.sha256 = digest.finish_hex();
    return result;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool digest_matches(std::string_view expected, std::string_view actual)
{
    if (expected.empty())
        return true;
    return ascii_iequals(expected, actual);
}

} // namespace morvane

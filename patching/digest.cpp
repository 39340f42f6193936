/*
 * Produces SHA-256 text for strings and files and compares such texts without regard to ASCII
 * case. The one-shot helpers feed a fresh Sha256 context and finish it once, so no digest state
 * outlives a call.
 */
#include "patching/digest.hpp"

#include "patching/platform/file_io.hpp"

#include <vector>

namespace morvane {

void Sha256::update(std::string_view bytes)
{
    update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string to_hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0xA7 gives digits[10] and then digits[7], the text "a7".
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
        // A read of zero bytes is the end of the file, so an empty file yields size 0 and the
        // digest of no bytes.
        if (*got == 0)
            break;
        // A read may fill only part of the buffer; bytes past *got are not from this read and must
        // stay out of the digest.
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

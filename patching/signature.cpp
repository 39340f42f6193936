#include "patching/signature.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace morvane {
namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every P-256 SubjectPublicKeyInfo starts with these bytes: the algorithm
// (id-ecPublicKey on prime256v1), the BIT STRING's head, and 0x04 for an
// uncompressed point. X and Y follow.
constexpr std::array<std::uint8_t, 27> p256_spki_prefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

constexpr std::uint8_t der_sequence = 0x30;
constexpr std::uint8_t der_integer = 0x02;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::optional<std::uint8_t> base64_value(char c)
{
    auto at = base64_alphabet.find(c);
    if (at == std::string_view::npos)
        return std::nullopt;
    return static_cast<std::uint8_t>(at);
}

bool looks_like_base64_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_space(c) || c == '=' || base64_value(c).has_value(); });
}

// Reads one DER INTEGER that must be positive, minimally encoded and fit 32
// bytes, into `out` (big-endian, right-aligned). Advances `der` past it.
bool read_der_integer(std::span<const std::uint8_t>& der, std::span<std::uint8_t, 32> out)
{
    if (der.size() < 2 || der[0] != der_integer)
        return false;
    std::size_t length = der[1];
    if (length == 0 || length > 33 || der.size() < 2 + length)
        return false;
    auto value = der.subspan(2, length);
    if (value[0] & 0x80)
        return false;  // negative
    if (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80))
        return false;  // a leading zero that is not needed
    if (value[0] == 0 && value.size() > 1)
        value = value.subspan(1);
    if (value.size() > 32)
        return false;
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
    der = der.subspan(2 + length);
    return true;
}

std::optional<P256Signature> parse_der_signature(std::string_view bytes)
{
    std::span<const std::uint8_t> der(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Both numbers together stay far below 128 bytes, so the length is one byte.
    if (der.size() < 2 || der[0] != der_sequence || der[1] >= 0x80 || der.size() != 2u + der[1])
        return std::nullopt;
    der = der.subspan(2);
    P256Signature signature{};
    auto whole = std::span(signature);
    if (!read_der_integer(der, whole.first<32>()) || !read_der_integer(der, whole.last<32>()) || !der.empty())
        return std::nullopt;
    return signature;
}

void append_der_integer(std::string& out, std::span<const std::uint8_t, 32> number)
{
    auto first = std::find_if(number.begin(), number.end() - 1, [](std::uint8_t b) { return b != 0; });
    std::span<const std::uint8_t> value(first, number.end());
    bool pad = (value[0] & 0x80) != 0;
    out += static_cast<char>(der_integer);
    out += static_cast<char>(value.size() + (pad ? 1 : 0));
    if (pad)
        out += '\0';
    out.append(reinterpret_cast<const char*>(value.data()), value.size());
}

} // namespace

std::string encode_base64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? base64_alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
    return out;
}

Result<std::string> decode_base64(std::string_view text)
{
    std::string compact;
    for (char c : text) {
        if (!is_space(c))
            compact += c;
    }
    if (compact.size() % 4 != 0)
        return fail("not base64: its length is not a multiple of 4");
    std::size_t padding = 0;
    while (padding < 2 && padding < compact.size() && compact[compact.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    std::uint32_t group = 0;
    std::size_t data_chars = compact.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i) {
        auto value = base64_value(compact[i]);
        if (!value)
            return fail("not base64: unexpected character");
        group = (group << 6) | *value;
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
        }
    }
    // The last group's unused bits must be zero, so one text maps to one byte string.
    if (padding == 1) {
        if (group & 0x3)
            return fail("not base64: stray bits");
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    } else if (padding == 2) {
        if (group & 0xf)
            return fail("not base64: stray bits");
        out += static_cast<char>(group >> 4);
    }
    return out;
}

Result<P256PublicKey> parse_public_key(std::string_view text)
{
    auto malformed = [] { return fail("The public key is malformed (expected the base64 of a P-256 public key)"); };
    auto der = decode_base64(text);
    if (!der || der->size() != p256_spki_prefix.size() + 64)
        return malformed();
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(der->data()), der->size());
    if (!std::equal(p256_spki_prefix.begin(), p256_spki_prefix.end(), bytes.begin()))
        return malformed();
    P256PublicKey key{};
    std::copy(bytes.begin() + p256_spki_prefix.size(), bytes.end(), key.begin());
    return key;
}

std::string public_key_text(const P256PublicKey& key)
{
    std::string der(p256_spki_prefix.begin(), p256_spki_prefix.end());
    der.append(reinterpret_cast<const char*>(key.data()), key.size());
    return encode_base64(der);
}

Result<P256Signature> parse_signature(std::string_view text)
{
    std::string der(text);
    if (looks_like_base64_text(text)) {
        auto decoded = decode_base64(text);
        if (!decoded)
            return fail("malformed");
        der = std::move(*decoded);
    }
    auto signature = parse_der_signature(der);
    if (!signature)
        return fail("malformed");
    return *signature;
}

std::string signature_text(const P256Signature& signature)
{
    auto whole = std::span(signature);
    std::string numbers;
    append_der_integer(numbers, whole.first<32>());
    append_der_integer(numbers, whole.last<32>());
    std::string der;
    der += static_cast<char>(der_sequence);
    der += static_cast<char>(numbers.size());
    der += numbers;
    return encode_base64(der) + "\n";
}

} // namespace morvane

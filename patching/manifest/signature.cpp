/*
 * Turns P-256 public keys and ECDSA signatures from text into fixed 64-byte arrays and back, and
 * tests whether a key lies on the curve. Reading goes from base64 to DER to big-endian numbers,
 * and writing goes the other way through the same base64 and DER rules. Both readers want exact
 * lengths and minimal encodings, so apart from white space a key has one accepted text. The curve
 * test is a separate step with its own small modular arithmetic: parse_public_key checks only the
 * encoding and does not call it.
 */
#include "patching/manifest/signature.hpp"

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

// Vertical tab and form feed are not in this set, so decode_base64 refuses them as unexpected
// characters.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A character's position in the alphabet is its six-bit value: 'A' is 0, 'a' is 26, '/' is 63. '='
// has no value, which is how decode_base64 refuses padding in the middle of a text.
std::optional<std::uint8_t> base64_value(char c)
{
    auto at = base64_alphabet.find(c);
    if (at == std::string_view::npos)
        return std::nullopt;
    return static_cast<std::uint8_t>(at);
}

// Raw DER fails this test at the INTEGER tag: 0x02 is neither white space nor a base64 character.
// An empty text passes, decodes to no bytes and is then refused by the DER parser.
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
    // 33 is 32 bytes of number plus one sign byte. The limit also refuses DER's long length form,
    // whose first byte is 0x80 or more.
    if (length == 0 || length > 33 || der.size() < 2 + length)
        return false;
    auto value = der.subspan(2, length);
    if (value[0] & 0x80)
        return false;  // negative
    // 00 80 is accepted, because without the 00 it would read as negative; 00 7F is refused,
    // because 7F alone says the same.
    if (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80))
        return false;  // a leading zero that is not needed
    if (value[0] == 0 && value.size() > 1)
        value = value.subspan(1);
    // Still possible here: 33 bytes whose first is 01 to 7F, a number too large for `out`.
    if (value.size() > 32)
        return false;
    // A shorter number is padded on the left: 31 bytes land in out[1] to out[31], and out[0] stays
    // 0.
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
    // The operands run left to right: the first call moves `der` past r, the second reads s, and
    // only then does empty() show that nothing trails them.
    if (!read_der_integer(der, whole.first<32>()) || !read_der_integer(der, whole.last<32>()) || !der.empty())
        return std::nullopt;
    return signature;
}

void append_der_integer(std::string& out, std::span<const std::uint8_t, 32> number)
{
    // The search stops before the last byte, so a number that is all zeros still keeps one byte,
    // as a DER INTEGER needs.
    auto first = std::find_if(number.begin(), number.end() - 1, [](std::uint8_t b) { return b != 0; });
    std::span<const std::uint8_t> value(first, number.end());
    // A set top bit would make the number negative in DER, so a 00 goes in front and is counted in
    // the length.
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
        // Missing bytes count as zero bits. The cast to unsigned matters: a negative char would be
        // sign-extended and overwrite the bytes already in the group.
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 characters, and '=' fills the rest: the single byte 0x41 gives the
        // values 16 and 16, so "QQ==".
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
    // At most two '=' count as padding; a third stays among the data characters and is refused
    // there.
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
        // Two characters carry 12 bits, of which 8 are data. "QQ==" gives 0x41; "QR==" would give
        // the same byte but leaves a low bit set, so it is refused.
        if (group & 0xf)
            return fail("not base64: stray bits");
        out += static_cast<char>(group >> 4);
    }
    return out;
}

namespace {

// Numbers modulo the P-256 prime, as eight 32-bit limbs, least significant
// first. Only the public key's check uses them, once per key, so plain
// double-and-add multiplication is fast enough.
using Field = std::array<std::uint32_t, 8>;

// 2^256 - 2^224 + 2^192 + 2^96 - 1, lowest limb first.
constexpr Field p256_prime = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                              0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr Field p256_b = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                          0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};

// Byte 0 becomes the top byte of limb 7, and byte 31 the low byte of limb 0.
Field from_big_endian(std::span<const std::uint8_t, 32> bytes)
{
    Field out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[(31 - i) / 4] |= std::uint32_t{bytes[i]} << (8 * ((31 - i) % 4));
    return out;
}

// The highest limb that differs decides. The prime itself is not below the prime.
bool below_prime(const Field& a)
{
    for (std::size_t i = 8; i-- > 0;) {
        if (a[i] != p256_prime[i])
            return a[i] < p256_prime[i];
    }
    return false;
}

// a - b, returning the borrow.
std::uint32_t subtract(Field& a, const Field& b)
{
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t d = std::uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<std::uint32_t>(d);
        // When the limb goes below zero the 64-bit difference wraps, which sets bit 32: 0 - 1
        // leaves 0xFFFFFFFF and a borrow of 1.
        borrow = (d >> 32) & 1;
    }
    return static_cast<std::uint32_t>(borrow);
}

// a + b, returning the carry.
std::uint32_t add(Field& a, const Field& b)
{
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t s = std::uint64_t{a[i]} + b[i] + carry;
        a[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    return static_cast<std::uint32_t>(carry);
}

// Both inputs must be below the prime: the sum is then below twice the prime, and one subtraction
// reduces it. After a carry, `a` lacks 2^256, and the borrow that the subtraction drops makes up
// for it.
Field add_mod(Field a, const Field& b)
{
    if (add(a, b) || !below_prime(a))
        subtract(a, p256_prime);
    return a;
}

Field sub_mod(Field a, const Field& b)
{
    // A borrow leaves a - b + 2^256; adding the prime wraps it past 2^256
    // again, to a - b + p.
    if (subtract(a, b))
        add(a, p256_prime);
    return a;
}

// Goes through b from its top bit, doubling r each time and adding a where the bit is set: for b =
// 5 (101), r becomes a, 2a, then 5a. Each step reduces, so r stays below the prime if a is.
Field mul_mod(const Field& a, const Field& b)
{
    Field r{};
    for (std::size_t bit = 256; bit-- > 0;) {
        r = add_mod(r, r);
        if ((b[bit / 32] >> (bit % 32)) & 1)
            r = add_mod(r, a);
    }
    return r;
}

} // namespace

bool is_on_p256_curve(const P256PublicKey& key)
{
    auto bytes = std::span(key);
    Field x = from_big_endian(bytes.first<32>());
    Field y = from_big_endian(bytes.last<32>());
    // The arithmetic below relies on reduced inputs, and refusing larger ones leaves each
    // coordinate a single spelling.
    if (!below_prime(x) || !below_prime(y))
        return false;
    Field three_x = add_mod(add_mod(x, x), x);
    Field rhs = add_mod(sub_mod(mul_mod(mul_mod(x, x), x), three_x), p256_b);
    // Both sides are fully reduced, so equal limbs mean equal numbers.
    return mul_mod(y, y) == rhs;
}

Result<P256PublicKey> parse_public_key(std::string_view text)
{
    auto malformed = [] { return fail("The public key is malformed (expected the base64 of a P-256 public key)"); };
    auto der = decode_base64(text);
    // Exactly 27 + 64 = 91 bytes. This must come before the prefix comparison and the copy, which
    // rely on that length.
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
    // Text made only of base64 characters has to decode; it is not tried as raw DER afterwards.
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
    // One length byte is enough: each INTEGER takes at most 2 + 33 bytes, so both take at most 70,
    // below the 128 where DER's long form starts.
    der += static_cast<char>(numbers.size());
    der += numbers;
    return encode_base64(der) + "\n";
}

} // namespace morvane

#include "tools/morvane_patch/private_key.hpp"

#include <algorithm>
#include <optional>
#include <span>

namespace morvane::tools {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view pkcs8_label = "PRIVATE KEY";
constexpr std::string_view sec1_label = "EC PRIVATE KEY";

constexpr std::string_view not_pem = "not a PEM private key without a passphrase";
constexpr std::string_view not_p256 = "not a P-256 (prime256v1) key";
constexpr std::string_view no_public_key = "the key file does not hold its public key";

constexpr std::uint8_t der_integer = 0x02;
constexpr std::uint8_t der_bit_string = 0x03;
constexpr std::uint8_t der_octet_string = 0x04;
constexpr std::uint8_t der_oid = 0x06;
constexpr std::uint8_t der_sequence = 0x30;
constexpr std::uint8_t der_context_0 = 0xa0;
constexpr std::uint8_t der_context_1 = 0xa1;

constexpr std::array<std::uint8_t, 7> oid_ec_public_key = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> oid_prime256v1 = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// What `openssl genpkey` writes for every P-256 key, around d and the point:
// the PKCS#8 head with the curve, the SEC 1 key's head, and the head of its
// public key (an uncompressed point follows the 0x04).
constexpr std::array<std::uint8_t, 36> pkcs8_head = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr std::array<std::uint8_t, 6> pkcs8_point_head = {0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};

struct Der {
    std::uint8_t tag = 0;
    Bytes value;
};

// Reads one element from the front of `in` and advances past it. Lengths in
// a key file stay far below 64 KiB.
std::optional<Der> read_der(Bytes& in)
{
    if (in.size() < 2)
        return std::nullopt;
    std::size_t length = in[1];
    std::size_t head = 2;
    if (length & 0x80) {
        std::size_t count = length & 0x7f;
        if (count == 0 || count > 2 || in.size() < 2 + count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | in[2 + i];
        head += count;
    }
    if (in.size() - head < length)
        return std::nullopt;
    Der element{in[0], in.subspan(head, length)};
    in = in.subspan(head + length);
    return element;
}

// Reads an element that must have `tag`.
std::optional<Bytes> read_der(Bytes& in, std::uint8_t tag)
{
    auto element = read_der(in);
    if (!element || element->tag != tag)
        return std::nullopt;
    return element->value;
}

template <std::size_t N>
bool equals(Bytes bytes, const std::array<std::uint8_t, N>& expected)
{
    return std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end());
}

// True when `parameters` is the named curve prime256v1 and nothing else.
bool names_p256(Bytes parameters)
{
    auto oid = read_der(parameters, der_oid);
    return oid && parameters.empty() && equals(*oid, oid_prime256v1);
}

// The SEC 1 ECPrivateKey (RFC 5915): version 1, d, then the curve (which
// PKCS#8 gives outside instead) and the public point, both optional.
Result<P256PrivateKey> read_ec_private_key(Bytes der, bool curve_named_outside)
{
    auto sequence = read_der(der, der_sequence);
    if (!sequence || !der.empty())
        return fail(std::string(not_pem));
    Bytes body = *sequence;
    auto version = read_der(body, der_integer);
    auto d = read_der(body, der_octet_string);
    if (!version || version->size() != 1 || (*version)[0] != 1 || !d)
        return fail(std::string(not_pem));
    std::optional<Bytes> curve;
    std::optional<Bytes> point;
    while (!body.empty()) {
        auto field = read_der(body);
        if (!field || (field->tag != der_context_0 && field->tag != der_context_1))
            return fail(std::string(not_pem));
        (field->tag == der_context_0 ? curve : point) = field->value;
    }
    if (curve ? !names_p256(*curve) : !curve_named_outside)
        return fail(std::string(not_p256));
    if (d->size() != 32)
        return fail(std::string(not_p256));
    std::optional<Bytes> bits;
    if (point)
        bits = read_der(*point, der_bit_string);
    // No unused bits, then 0x04 and X and Y: the uncompressed form.
    if (!bits || bits->size() != 66 || (*bits)[0] != 0 || (*bits)[1] != 0x04)
        return fail(std::string(no_public_key));
    P256PrivateKey key;
    std::copy(d->begin(), d->end(), key.d.begin());
    std::copy(bits->begin() + 2, bits->end(), key.public_key.begin());
    return key;
}

// PKCS#8 (RFC 5208): version, the algorithm with its curve, the SEC 1 key.
Result<P256PrivateKey> read_pkcs8(Bytes der)
{
    auto sequence = read_der(der, der_sequence);
    if (!sequence || !der.empty())
        return fail(std::string(not_pem));
    Bytes body = *sequence;
    auto version = read_der(body, der_integer);
    auto algorithm = read_der(body, der_sequence);
    auto inner = read_der(body, der_octet_string);
    if (!version || !algorithm || !inner)
        return fail(std::string(not_pem));
    auto oid = read_der(*algorithm, der_oid);
    if (!oid || !equals(*oid, oid_ec_public_key) || !names_p256(*algorithm))
        return fail(std::string(not_p256));
    return read_ec_private_key(*inner, true);
}

struct PemBlock {
    std::string_view label;
    std::string_view body;
};

// The first block labelled PRIVATE KEY or EC PRIVATE KEY.
std::optional<PemBlock> find_private_key_block(std::string_view text)
{
    std::optional<PemBlock> first;
    std::size_t first_at = std::string_view::npos;
    for (std::string_view label : {pkcs8_label, sec1_label}) {
        std::string begin = "-----BEGIN " + std::string(label) + "-----";
        std::size_t at = text.find(begin);
        if (at == std::string_view::npos || at > first_at)
            continue;
        std::size_t body_at = at + begin.size();
        std::size_t end = text.find("-----END " + std::string(label) + "-----", body_at);
        if (end == std::string_view::npos)
            continue;
        first = PemBlock{label, text.substr(body_at, end - body_at)};
        first_at = at;
    }
    return first;
}

} // namespace

std::string private_key_pem(const P256PrivateKey& key)
{
    std::string der(pkcs8_head.begin(), pkcs8_head.end());
    der.append(key.d.begin(), key.d.end());
    der.append(pkcs8_point_head.begin(), pkcs8_point_head.end());
    der.append(key.public_key.begin(), key.public_key.end());
    std::string base64 = encode_base64(der);
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64)
        pem += base64.substr(at, 64) + "\n";
    return pem + "-----END PRIVATE KEY-----\n";
}

Result<P256PrivateKey> parse_private_key_pem(std::string_view text)
{
    auto block = find_private_key_block(text);
    if (!block)
        return fail(std::string(not_pem));
    // An encrypted SEC 1 key carries "Proc-Type:" headers, which are not base64.
    auto der = decode_base64(block->body);
    if (!der)
        return fail(std::string(not_pem));
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(der->data()), der->size());
    if (block->label == pkcs8_label)
        return read_pkcs8(bytes);
    return read_ec_private_key(bytes, false);
}

} // namespace morvane::tools

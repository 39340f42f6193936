// The signature seam: the text forms (the same on every platform) and the
// platform's ECDSA check, against a published test vector and against
// signatures that the openssl command line made.

#include "patching/manifest/signature.hpp"
#include "tests/patching/manifest/signature_vectors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using namespace test::vectors;

std::string unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

P256Signature raw(std::string_view r_hex, std::string_view s_hex)
{
    std::string bytes = unhex(r_hex) + unhex(s_hex);
    P256Signature signature{};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotCanonical)
{
    struct Row {
        const char* text;
        const char* bytes;
    } good[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmFy", "foobar"},
    };
    for (const Row& row : good) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(encode_base64(row.bytes), row.text);
        auto decoded = decode_base64(row.text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, row.bytes);
    }
    auto wrapped = decode_base64(" Zm9v\r\nYmFy\n");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped, "foobar");

    for (const char* bad : {"Zm9", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm-v", "Zm9v\x01", "====", "Zm_v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_base64(bad));
    }
}

TEST(PublicKeyText, ParsesTheBase64OfAP256KeyAndNothingElse)
{
    auto key = parse_public_key(rfc6979_public_key);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(std::string(key->begin(), key->end()), unhex(rfc6979_x) + unhex(rfc6979_y));
    EXPECT_EQ(public_key_text(*key), rfc6979_public_key);

    // The PEM body as `openssl pkey -pubout` prints it, line break and all.
    std::string pem_body = std::string(key_a_public).substr(0, 64) + "\n" + std::string(key_a_public).substr(64) + "\n";
    EXPECT_TRUE(parse_public_key(pem_body));

    std::string other_curve = std::string(key_a_public);
    other_curve[30] = 'B';  // inside the curve's identifier
    struct Row {
        const char* name;
        std::string text;
    } bad[] = {
        {"empty", ""},
        {"cut", std::string(key_a_public).substr(0, 120)},
        {"other_curve", other_curve},
        {"not_base64", std::string(key_a_public).replace(50, 1, "!")},
        {"pem_armour", "-----BEGIN PUBLIC KEY-----\n" + pem_body + "-----END PUBLIC KEY-----\n"},
        {"signature_instead", std::string(key_a_signature)},
    };
    for (const Row& row : bad) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_public_key(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "The public key is malformed (expected the base64 of a P-256 public key)");
    }
}

TEST(SignatureText, ReadsDerInBase64OrAsItIsAndRefusesTheRest)
{
    P256Signature expected = raw(rfc6979_sample_r, rfc6979_sample_s);
    std::string der = unhex(rfc6979_sample_der);
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    } rows[] = {
        {"base64", encode_base64(der), true},
        {"base64_wrapped_with_crlf", encode_base64(der).insert(64, "\r\n") + "\r\n", true},
        {"binary_der_from_openssl_dgst", der, true},
        {"empty", "", false},
        {"only_a_line_feed", "\n", false},
        {"garbage_text", "this is not a signature", false},
        {"garbage_bytes", "\x01\x02\x03\xff", false},
        {"raw_r_and_s", encode_base64(std::string(expected.begin(), expected.end())), false},
        {"trailing_byte", encode_base64(der + '\0'), false},
        {"cut_short", der.substr(0, der.size() - 1), false},
        {"not_a_sequence", "\x31" + der.substr(1), false},
        {"negative_r", unhex("3006020180020101"), false},
        {"padded_r", unhex("300702020001020101"), false},
        {"zero_length_r", unhex("30050200020101"), false},
        {"r_of_33_bytes", unhex("30260221" + std::string(66, '1') + "020101"), false},
        {"long_form_length", unhex("308106020101020101"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_signature(row.text);
        EXPECT_EQ(parsed.has_value(), row.ok) << (parsed ? "" : parsed.error());
        if (row.ok && parsed) {
            EXPECT_EQ(*parsed, expected);
        }
    }
}

TEST(SignatureText, WritesMinimalDerThatReadsBack)
{
    // r with its top bit set needs a zero byte in front; s with leading zeros loses them.
    P256Signature signature = raw(rfc6979_sample_r, "00000000000000000000000000000000000000000000000000000000000000ff");
    std::string text = signature_text(signature);
    ASSERT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto der = decode_base64(text);
    ASSERT_TRUE(der);
    EXPECT_EQ(*der, unhex("3027022100" + std::string(rfc6979_sample_r) + "020200ff"));
    auto back = parse_signature(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, signature);

    EXPECT_EQ(signature_text(raw(rfc6979_sample_r, rfc6979_sample_s)), encode_base64(unhex(rfc6979_sample_der)) + "\n");
}

TEST(EcdsaVerify, AcceptsExactlyTheSignedBytesUnderTheSigningKey)
{
    auto rfc_key = parse_public_key(rfc6979_public_key);
    auto key_a = parse_public_key(key_a_public);
    auto key_b = parse_public_key(key_b_public);
    auto sig_a = parse_signature(key_a_signature);
    auto sig_b = parse_signature(key_b_signature);
    ASSERT_TRUE(rfc_key && key_a && key_b && sig_a && sig_b);
    P256Signature sample = raw(rfc6979_sample_r, rfc6979_sample_s);
    P256Signature test_sig = raw(rfc6979_test_r, rfc6979_test_s);
    std::string changed = std::string(signed_manifest);
    changed[20] = static_cast<char>(changed[20] ^ 1);
    P256Signature flipped = *sig_a;
    flipped[40] ^= 0x01;
    P256Signature zero{};

    struct Row {
        const char* name;
        const P256PublicKey& key;
        std::string message;
        const P256Signature& signature;
        bool valid;
    } rows[] = {
        {"rfc6979_sample", *rfc_key, "sample", sample, true},
        {"rfc6979_test", *rfc_key, "test", test_sig, true},
        {"rfc6979_swapped_messages", *rfc_key, "test", sample, false},
        {"openssl_key_a", *key_a, std::string(signed_manifest), *sig_a, true},
        {"openssl_key_b", *key_b, std::string(signed_manifest), *sig_b, true},
        {"one_byte_changed", *key_a, changed, *sig_a, false},
        {"one_byte_dropped", *key_a, std::string(signed_manifest).substr(1), *sig_a, false},
        {"other_key", *key_a, std::string(signed_manifest), *sig_b, false},
        {"signature_bit_flipped", *key_a, std::string(signed_manifest), flipped, false},
        {"zero_signature", *key_a, std::string(signed_manifest), zero, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto valid = ecdsa_p256_sha256_verify(row.key, row.message, row.signature);
        ASSERT_TRUE(valid) << valid.error();
        EXPECT_EQ(*valid, row.valid);
    }
}

TEST(EcdsaVerify, TheCurveEquationTellsPointsOnItFromOthers)
{
    for (std::string_view text : {rfc6979_public_key, key_a_public, key_b_public}) {
        auto key = parse_public_key(text);
        ASSERT_TRUE(key);
        EXPECT_TRUE(is_on_p256_curve(*key)) << text;
    }
    auto on = parse_public_key(rfc6979_public_key);
    ASSERT_TRUE(on);
    auto off_y = *on;
    off_y[63] ^= 0x01;
    EXPECT_FALSE(is_on_p256_curve(off_y));
    auto off_x = *on;
    off_x[0] ^= 0x80;
    EXPECT_FALSE(is_on_p256_curve(off_x));
    // X and Y at or above the prime are not field elements at all.
    P256PublicKey all_ones{};
    all_ones.fill(0xFF);
    EXPECT_FALSE(is_on_p256_curve(all_ones));
}

TEST(EcdsaVerify, RefusesAPointOffTheCurve)
{
    auto key = parse_public_key(rfc6979_public_key);
    ASSERT_TRUE(key);
    (*key)[63] ^= 0x01;  // Y no longer matches X
    auto valid = ecdsa_p256_sha256_verify(*key, "sample", raw(rfc6979_sample_r, rfc6979_sample_s));
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), "the public key is not a point on the P-256 curve");
}

} // namespace
} // namespace morvane

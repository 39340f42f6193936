// The operator's key file and the platform's signer: the forms OpenSSL writes
// are read alike on every platform, keygen writes what `openssl genpkey`
// writes, and a signature made here verifies where the launcher checks it.
// Runs on Linux (OpenSSL) and under Wine (CNG).

#include "tools/morvane_patch/private_key.hpp"

#include "patching/digest.hpp"
#include "tests/patching/manifest/signature_vectors.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::tools {
namespace {

using namespace test::vectors;

// Made from key a with the openssl command line.
// `openssl ec -in a.pem -no_public`
constexpr std::string_view key_a_without_public_key =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MDECAQEEIBhZIfYi3w/iaYQqaFnO5IyXMVSFMWwLDMzy03JzefNtoAoGCCqGSM49\n"
    "AwEH\n"
    "-----END EC PRIVATE KEY-----\n";
// `openssl ec -in a.pem -conv_form compressed`
constexpr std::string_view key_a_compressed =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MFcCAQEEIBhZIfYi3w/iaYQqaFnO5IyXMVSFMWwLDMzy03JzefNtoAoGCCqGSM49\n"
    "AwEHoSQDIgAD3Febp4l+WANuLFekfFpbknXG/INc4I7Z4jZOfLQrWhA=\n"
    "-----END EC PRIVATE KEY-----\n";
// `openssl pkey -in a.pem -aes128 -passout pass:x`
constexpr std::string_view key_a_encrypted =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjM2zCFagYSPAICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEECsNk86tnB/+NFcXA5TLBTwEgZD/\n"
    "E3LRQNNU9PtisunFcTWmmtYKczgq86Wix4a0iTiCpTtqSipDrAVPNH5txvCO7l1r\n"
    "V0Pw3elAP+9COKVh//kTrzSBtrjzxmqsV2xiSEE/PWIvr/3ISDtjNrqxmeB/yU1s\n"
    "CYfGu+a+qJ4dHeXnEcg4mkMdLBEIvhxBTHMEWCNtToI+VUwuvJBGFaOpyZieOhk=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
// `openssl ec -in a.pem -aes128 -passout pass:x`
constexpr std::string_view key_a_encrypted_sec1 =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,618C2F0870402C9CC6B90E55A03B4AD6\n"
    "\n"
    "o/FLN6tejS0IwUYVt/85GwF+P4E8VJ7PIVN1U2bRVk94nBghZP9VZPSBJH9EORvy\n"
    "llwluDCjpXTpl2VUj2WVWBR3yrFworH376EjQQfG1+jV0GXAgbBSaYpxtg/SQqcf\n"
    "e4pEfcLR94iqjR6Ob2NKFo+cQdB4OVwNcHsdAzK1Pko=\n"
    "-----END EC PRIVATE KEY-----\n";
// `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384`
constexpr std::string_view p384_key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBuG47lgSWnBl7cOO0k\n"
    "rEPwAxvoa+9286PXfrMfQBb2CmhmbIgb9TJbHXnxZ6c8X7qhZANiAAQnKa2zCdjc\n"
    "GnPGJSrd/1GoYSnoAneqEeYncr3GD9F8N2kr2cltfu9rudQENNozgTKFwsOBgtVW\n"
    "HDdjwmtw49Zs6jxgEPuEZ8kHxrWwwt7LSMTVchhzAr4eP3449E+12Tc=\n"
    "-----END PRIVATE KEY-----\n";
// What `openssl ecparam -genkey` (without -noout) puts before the key.
constexpr std::string_view ec_parameters_block =
    "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";

std::string with_crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string public_pem(std::string_view base64)
{
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(base64.substr(0, 64)) + "\n" + std::string(base64.substr(64))
           + "\n-----END PUBLIC KEY-----\n";
}

TEST(PrivateKeyFile, ReadsTheFormsOpensslWrites)
{
    struct Row {
        const char* name;
        std::string text;
    } rows[] = {
        {"pkcs8_genpkey", std::string(key_a_private_pem)},
        {"sec1_ec", std::string(key_a_ec_private_pem)},
        {"sec1_after_its_parameters", std::string(ec_parameters_block) + std::string(key_a_ec_private_pem)},
        {"crlf_line_ends", with_crlf(key_a_private_pem)},
        {"text_around_the_block", "Key for the patch server\n" + std::string(key_a_private_pem) + "end\n"},
        {"public_key_block_first", public_pem(key_a_public) + std::string(key_a_private_pem)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto key = parse_private_key_pem(row.text);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(to_hex(key->d), ascii_lower(key_a_private_d));
        EXPECT_EQ(public_key_text(key->public_key), key_a_public);
    }
}

TEST(PrivateKeyFile, RefusesWhatItCannotSignWith)
{
    const std::string not_pem = "not a PEM private key without a passphrase";
    const std::string not_p256 = "not a P-256 (prime256v1) key";
    const std::string no_public_key = "the key file does not hold its public key";
    std::string cut(key_a_private_pem);
    cut.erase(cut.find("jtni"), 4);
    std::string unterminated(key_a_private_pem);
    unterminated.resize(unterminated.find("-----END"));
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"empty", "", not_pem},
        {"public_key_only", public_pem(key_a_public), not_pem},
        {"encrypted_pkcs8", std::string(key_a_encrypted), not_pem},
        {"encrypted_sec1", std::string(key_a_encrypted_sec1), not_pem},
        {"cut_short", cut, not_pem},
        {"no_end_line", unterminated, not_pem},
        {"base64_of_something_else", "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", not_pem},
        {"p384", std::string(p384_key), not_p256},
        {"parameters_only", std::string(ec_parameters_block), not_pem},
        {"no_public_point", std::string(key_a_without_public_key), no_public_key},
        {"compressed_public_point", std::string(key_a_compressed), no_public_key},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto key = parse_private_key_pem(row.text);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), row.expected);
    }
}

TEST(PrivateKeyFile, WritesWhatOpensslGenpkeyWrites)
{
    auto key = parse_private_key_pem(key_a_ec_private_pem);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(private_key_pem(*key), key_a_private_pem);
}

TEST(PlatformSigner, SignsWithAKeyOpensslMade)
{
    auto key = parse_private_key_pem(key_a_private_pem);
    ASSERT_TRUE(key) << key.error();
    auto launcher_key = parse_public_key(key_a_public);
    ASSERT_TRUE(launcher_key);
    auto signature = ecdsa_p256_sha256_sign(*key, signed_manifest);
    ASSERT_TRUE(signature) << signature.error();
    // ECDSA signatures are randomised: checked, not compared.
    auto valid = ecdsa_p256_sha256_verify(*launcher_key, signed_manifest, *signature);
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_TRUE(*valid);
    auto other = ecdsa_p256_sha256_verify(*launcher_key, partly_digested_manifest, *signature);
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(*other);
}

TEST(PlatformSigner, MakesKeysThatRoundTripAndSign)
{
    auto first = generate_p256_key();
    auto second = generate_p256_key();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->d, second->d);
    EXPECT_TRUE(is_on_p256_curve(first->public_key));

    auto reread = parse_private_key_pem(private_key_pem(*first));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->d, first->d);
    EXPECT_EQ(reread->public_key, first->public_key);

    auto signature = ecdsa_p256_sha256_sign(*reread, "manifest bytes");
    ASSERT_TRUE(signature) << signature.error();
    auto valid = ecdsa_p256_sha256_verify(first->public_key, "manifest bytes", *signature);
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_TRUE(*valid);
    auto wrong_key = ecdsa_p256_sha256_verify(second->public_key, "manifest bytes", *signature);
    ASSERT_TRUE(wrong_key) << wrong_key.error();
    EXPECT_FALSE(*wrong_key);
}

TEST(PrivateKeyFileOnDisk, IsCreatedOnceAndNeverReplaced)
{
    test::TempDir dir;
    auto path = dir / "signing.pem";
    ASSERT_TRUE(create_private_file(path, "first"));
    EXPECT_EQ(test::read_file(path), "first");
    auto again = create_private_file(path, "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Refusing to overwrite " + path.string());
    EXPECT_EQ(test::read_file(path), "first");

    auto nowhere = dir / "missing" / "signing.pem";
    auto refused = create_private_file(nowhere, "key");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Can't write the private key " + nowhere.string() + ": "))
        << refused.error();
}

} // namespace
} // namespace morvane::tools

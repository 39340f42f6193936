#pragma once
// Fixed keys and signatures for the signature tests. Hard-coded so that every
// platform checks the same bytes without a signer of its own.
//
// rfc6979_*: the P-256 / SHA-256 example of RFC 6979, appendix A.2.5
// (messages "sample" and "test"), a published reference.
//
// key_a_*, key_b_*: two keys made with
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out a.pem
// and their signatures over `signed_manifest`, made with
//   openssl dgst -sha256 -sign a.pem -out manifest.json.sig manifest.json
// (key_a_signature_der is that file's bytes as they are; the other signatures
// are its base64, as `base64 -w0` prints it). The public keys are printed by
//   openssl pkey -in a.pem -pubout -outform DER | base64 -w0

#include <string_view>

namespace morvane::test::vectors {

inline constexpr std::string_view rfc6979_x = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
inline constexpr std::string_view rfc6979_y = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
inline constexpr std::string_view rfc6979_public_key =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==";
inline constexpr std::string_view rfc6979_sample_r = "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716";
inline constexpr std::string_view rfc6979_sample_s = "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
inline constexpr std::string_view rfc6979_sample_der =
    "3046022100EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
    "022100F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
inline constexpr std::string_view rfc6979_test_r = "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367";
inline constexpr std::string_view rfc6979_test_s = "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083";

inline constexpr std::string_view signed_manifest =
    "{\"patches\":[{\"seq\":1,\"name\":\"a.grf\","
    "\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"size\":3}]}\n";

// A list whose first entry names no digest, signed by key a.
inline constexpr std::string_view partly_digested_manifest =
    "{\"patches\":[{\"seq\":1,\"name\":\"old.grf\",\"sha256\":\"\",\"size\":3},{\"seq\":2,\"name\":\"a.grf\","
    "\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"size\":3}]}\n";

// Key a's private key as `openssl genpkey` wrote it (PKCS#8), and as
// `openssl ec -in a.pem` rewrites it (SEC 1, "EC PRIVATE KEY").
inline constexpr std::string_view key_a_private_pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgGFkh9iLfD+JphCpo\n"
    "Wc7kjJcxVIUxbAsMzPLTcnN5822hRANCAATcV5uniX5YA24sV6R8WluSdcb8g1zg\n"
    "jtniNk58tCtaENeW0IULLdVeS3ssG8rofmmOsKtp1Syn85ROrj+/PHBj\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view key_a_ec_private_pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIBhZIfYi3w/iaYQqaFnO5IyXMVSFMWwLDMzy03JzefNtoAoGCCqGSM49\n"
    "AwEHoUQDQgAE3Febp4l+WANuLFekfFpbknXG/INc4I7Z4jZOfLQrWhDXltCFCy3V\n"
    "Xkt7LBvK6H5pjrCradUsp/OUTq4/vzxwYw==\n"
    "-----END EC PRIVATE KEY-----\n";
// Its private number, big-endian.
inline constexpr std::string_view key_a_private_d = "185921F622DF0FE269842A6859CEE48C97315485316C0B0CCCF2D3727379F36D";

inline constexpr std::string_view key_a_public =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE3Febp4l+WANuLFekfFpbknXG/INc4I7Z4jZOfLQrWhDXltCFCy3VXkt7LBvK6H5pjrCradUsp/OUTq4/vzxwYw==";
inline constexpr std::string_view key_b_public =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYvWRyEae9b3OAEq/wgGQ3j0AbbikpCcdTgzNxodR046esm1ponI/ZLxlN25cJG0pEYfs/5pPGhH8FpuwBJdrWg==";
inline constexpr std::string_view key_a_signature =
    "MEUCIQCIj7RElp2LRxIDl6zeP/NSVeoG8GIaurnAAotjjtYaWQIgMNSCsF2LKKe+0H2SdBWQywYOY//ewalJLLG+GIa1DMo=";
inline constexpr std::string_view key_b_signature =
    "MEUCIHt0WpZ222l/jON3tbPxZ5xYcFoppraResmDwH4MW7RrAiEAqvMb+SP2WPpQCZOmkdX2RtqOUhRy3G7HjEEPS5zgVo0=";
inline constexpr std::string_view key_a_signature_der{
    "\x30\x45\x02\x21\x00\x88\x8f\xb4\x44\x96\x9d\x8b\x47\x12\x03\x97\xac\xde\x3f\xf3\x52\x55\xea\x06\xf0\x62"
    "\x1a\xba\xb9\xc0\x02\x8b\x63\x8e\xd6\x1a\x59\x02\x20\x30\xd4\x82\xb0\x5d\x8b\x28\xa7\xbe\xd0\x7d\x92\x74"
    "\x15\x90\xcb\x06\x0e\x63\xff\xde\xc1\xa9\x49\x2c\xb1\xbe\x18\x86\xb5\x0c\xca",
    71};
// partly_digested_manifest signed by key a.
inline constexpr std::string_view key_a_partly_digested_signature =
    "MEYCIQCWu+moMz2cTY5Kv9oiLLiGf9JCpE5h8TqhQfqKveYFMQIhAOgUOCR/L8R+BXtXiwNu1d1VT2jra8G+SVrnWk+Z1DXy";

} // namespace morvane::test::vectors

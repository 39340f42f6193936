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

inline constexpr std::string_view signed_manifest = "{\"patches\":[{\"seq\":1,\"name\":\"a.grf\",\"sha256\":\"\",\"size\":3}]}\n";

inline constexpr std::string_view key_a_public =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUoMtrr+HKZYix5eKZekxwTz3rQOxV3Zg+JrXwm/te8OndjJPIv16bBe+Og3xEqT+BPjMSUKAjk1NBKr9PM4p+g==";
inline constexpr std::string_view key_b_public =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAKyvZI1AO57YTZS5qg+ls4LKZhqQhm+FNE6tba7FdVpSVfR0+DSuoTp6VEmOS1fQkdftpFy9KQCOnyJtkZxAkg==";
inline constexpr std::string_view key_a_signature =
    "MEUCIQDJnchltDS/vL+RLa5HqANRZvyJl2nBBw9PExz3v2u22AIgUK6dkjSpK2uSB9YKoKAoCGHRoFKXMeN0ZFqpAxkP/aU=";
inline constexpr std::string_view key_b_signature =
    "MEQCIEXuLNCKWxcdFaNmgSBbxdGc1PyKoJo/svWAyAuBtgnXAiAUr7aWZ14F0YN+lkdSTmFu7pTNUCwC/7euyhzt0yBvRA==";
inline constexpr std::string_view key_a_signature_der{
    "\x30\x45\x02\x21\x00\xc9\x9d\xc8\x65\xb4\x34\xbf\xbc\xbf\x91\x2d\xae\x47\xa8\x03\x51\x66\xfc\x89\x97\x69\xc1"
    "\x07\x0f\x4f\x13\x1c\xf7\xbf\x6b\xb6\xd8\x02\x20\x50\xae\x9d\x92\x34\xa9\x2b\x6b\x92\x07\xd6\x0a\xa0\xa0\x28"
    "\x08\x61\xd1\xa0\x52\x97\x31\xe3\x74\x64\x5a\xa9\x03\x19\x0f\xfd\xa5",
    71};

} // namespace morvane::test::vectors

// The manifest's `launcher` member: decoded as strictly as the rest, one
// release per system, and versions compared number by number.

#include "patching/manifest/manifest.hpp"
#include "patching/update/launcher_update.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Sixty-four hex digits, the length of a SHA-256 written in hex, so a release that takes this
// default passes the digest check. The refused rows vary just the length (63) or the alphabet
// ('g').
const std::string digest(64, 'a');

// The argument goes in as raw JSON, not as a quoted string, so a row can put null or an array
// where the object belongs and leave the rest of the manifest valid.
std::string with_launcher(const std::string& launcher)
{
    return R"({"patches":[],"launcher":)" + launcher + "}";
}

// `size` is text and lands without quotes, which lets a row choose the JSON type as well as the
// value: "-1" gives "size":-1, while "\"10\"" gives the string "size":"10".
std::string release(const std::string& version, const std::string& name = "morvane-launcher",
                    const std::string& size = "10", const std::string& sha256 = digest)
{
    return R"({"version":")" + version + R"(","name":")" + name + R"(","size":)" + size + R"(,"sha256":")" + sha256
           + R"("})";
}

// Each row decodes a whole manifest, so a refused release fails the entire list and is not just
// dropped from it. The version rows fix the limits: one to four parts pass, while five parts, an
// empty part, a ten-digit part or a suffix is refused.
TEST(LauncherMember, DecodesStrictly)
{
    struct Row {
        const char* name;
        std::string body;
        bool ok;
    };
    // Absence and null differ here: no `launcher` member or an empty object decodes, but null is
    // refused, both for the member and for a known system. An unknown system is passed over before
    // its value is checked, so "macos":7 does no harm, though a bad release of a known one would.
    const Row rows[] = {
        {"absent", R"({"patches":[]})", true},
        {"empty_object", with_launcher("{}"), true},
        {"linux_only", with_launcher(R"({"linux":)" + release("1.2.3") + "}"), true},
        {"both_systems", with_launcher(R"({"windows":)" + release("2") + R"(,"linux":)" + release("2.0.1") + "}"), true},
        {"unknown_system_skipped", with_launcher(R"({"macos":7,"linux":)" + release("1.0") + "}"), true},
        {"upper_case_digest", with_launcher(R"({"linux":)" + release("1", "l", "1", std::string(64, 'F')) + "}"), true},
        {"name_in_a_folder", with_launcher(R"({"linux":)" + release("1", "bin/morvane-launcher") + "}"), true},
        {"four_components", with_launcher(R"({"linux":)" + release("1.2.3.4") + "}"), true},
        {"null", with_launcher("null"), false},
        {"array_form", with_launcher("[" + release("1") + "]"), false},
        {"release_null", with_launcher(R"({"linux":null})"), false},
        {"system_twice", with_launcher(R"({"linux":)" + release("1") + R"(,"linux":)" + release("2") + "}"), false},
        {"version_missing", with_launcher(R"({"linux":{"name":"l","size":1,"sha256":")" + digest + R"("}})"), false},
        {"sha256_missing", with_launcher(R"({"linux":{"version":"1","name":"l","size":1}})"), false},
        {"size_missing", with_launcher(R"({"linux":{"version":"1","name":"l","sha256":")" + digest + R"("}})"), false},
        {"size_negative", with_launcher(R"({"linux":)" + release("1", "l", "-1") + "}"), false},
        {"size_string", with_launcher(R"({"linux":)" + release("1", "l", "\"10\"") + "}"), false},
        {"version_empty", with_launcher(R"({"linux":)" + release("") + "}"), false},
        {"version_with_v", with_launcher(R"({"linux":)" + release("v1.2") + "}"), false},
        {"version_empty_part", with_launcher(R"({"linux":)" + release("1..2") + "}"), false},
        {"version_trailing_dot", with_launcher(R"({"linux":)" + release("1.2.") + "}"), false},
        {"version_five_parts", with_launcher(R"({"linux":)" + release("1.2.3.4.5") + "}"), false},
        {"version_too_long_a_number", with_launcher(R"({"linux":)" + release("1.1234567890") + "}"), false},
        {"version_suffix", with_launcher(R"({"linux":)" + release("1.2-beta") + "}"), false},
        {"name_climbs_out", with_launcher(R"({"linux":)" + release("1", "../morvane-launcher") + "}"), false},
        {"name_absolute", with_launcher(R"({"linux":)" + release("1", "/usr/bin/x") + "}"), false},
        {"name_a_part_file", with_launcher(R"({"linux":)" + release("1", "x.part") + "}"), false},
        {"name_launcher_json", with_launcher(R"({"linux":)" + release("1", "launcher.json") + "}"), false},
        {"sha256_empty", with_launcher(R"({"linux":)" + release("1", "l", "1", "") + "}"), false},
        {"sha256_short", with_launcher(R"({"linux":)" + release("1", "l", "1", std::string(63, 'a')) + "}"), false},
        {"sha256_not_hex", with_launcher(R"({"linux":)" + release("1", "l", "1", std::string(64, 'g')) + "}"), false},
        {"bad_release_of_the_other_system",
         with_launcher(R"({"windows":)" + release("1", "..\\x.exe") + R"(,"linux":)" + release("1") + "}"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = decode_manifest(row.body);
        // The error text may be read only when decoding failed, hence the condition. A row that
        // was wrongly accepted prints "decoded" instead.
        EXPECT_EQ(manifest.has_value(), row.ok) << (manifest ? std::string("decoded") : manifest.error());
    }
}

TEST(LauncherMember, EachSystemFindsItsOwnRelease)
{
    // The two releases differ in version, name and size, so a lookup that mixed up the systems
    // would show in the checks below. They share the digest.
    auto manifest = decode_manifest(with_launcher(R"({"windows":)" + release("3.1", "MorvaneRO-launcher.exe", "5")
                                                  + R"(,"linux":)" + release("3.0.2", "morvane-launcher", "7") + "}"));
    ASSERT_TRUE(manifest) << manifest.error();
    const LauncherRelease* windows = launcher_release_for(*manifest, "windows");
    const LauncherRelease* linux_release = launcher_release_for(*manifest, "linux");
    // Both pointers are dereferenced below, so a missing release has to end the test here.
    ASSERT_TRUE(windows && linux_release);
    EXPECT_EQ(windows->name, "MorvaneRO-launcher.exe");
    EXPECT_EQ(windows->size, 5u);
    EXPECT_EQ(linux_release->version, "3.0.2");
    EXPECT_EQ(linux_release->sha256, digest);
    // Null is the answer both for a system name the manifest doesn't know and for a known system
    // without a release. Callers must test the pointer before using it.
    EXPECT_EQ(launcher_release_for(*manifest, "macos"), nullptr);
    EXPECT_EQ(launcher_release_for(Manifest{}, "linux"), nullptr);
}

TEST(LauncherVersions, CompareNumberByNumber)
{
    struct Row {
        std::string a;
        std::string b;
        std::strong_ordering expected;
    };
    const Row rows[] = {
        {"1.10", "1.9", std::strong_ordering::greater},
        {"1.9", "1.10", std::strong_ordering::less},
        {"1.0.0", "1.0.0", std::strong_ordering::equal},
        {"1", "1.0.0.0", std::strong_ordering::equal},
        {"1.0.1", "1", std::strong_ordering::greater},
        {"2", "1.999999999", std::strong_ordering::greater},
        {"01.2", "1.2", std::strong_ordering::equal},
        {"0.9.9", "1.0", std::strong_ordering::less},
        {"999999999.0", "999999998.999999999", std::strong_ordering::greater},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a + " vs " + row.b);
        EXPECT_EQ(compare_launcher_versions(row.a, row.b), row.expected);
    }
}

// The last argument is the running launcher's version. An equal one gets null even when written
// longer ("1.10.0" against "1.10"), and so does a later one ("1.11"), so a launcher is never
// offered a downgrade.
TEST(LauncherVersions, OnlyAStrictlyNewerReleaseIsOffered)
{
    auto manifest = decode_manifest(with_launcher(R"({"linux":)" + release("1.10") + "}"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_NE(newer_launcher(*manifest, "linux", "1.9"), nullptr);
    EXPECT_NE(newer_launcher(*manifest, "linux", "1.2.3"), nullptr);
    EXPECT_EQ(newer_launcher(*manifest, "linux", "1.10"), nullptr);
    EXPECT_EQ(newer_launcher(*manifest, "linux", "1.10.0"), nullptr);
    EXPECT_EQ(newer_launcher(*manifest, "linux", "1.11"), nullptr);
    // The manifest lists a Linux release alone, so Windows gets null although 1.10 is newer than
    // 1.0.
    EXPECT_EQ(newer_launcher(*manifest, "windows", "1.0"), nullptr);
    // A build whose own version is not one (a broken build) updates nothing.
    EXPECT_EQ(newer_launcher(*manifest, "linux", ""), nullptr);
}

TEST(LauncherMember, WritesOnlyTheReleasesPresent)
{
    LauncherReleases releases;
    // With neither system set the result is an empty object, not null, because the decoder accepts
    // the first and refuses the second.
    EXPECT_EQ(launcher_releases_json(releases), "{}");
    releases.linux_release = LauncherRelease{"1.2", "l", 3, digest};
    // The comparison is on exact text, so member order and spacing count, and the size must be a
    // bare number. The unset Windows release leaves no key at all; a null there would not decode.
    EXPECT_EQ(launcher_releases_json(releases),
              R"({"linux":{"version":"1.2","name":"l","size":3,"sha256":")" + digest + R"("}})");
    // Reading the output back ties writer and decoder together: a change to the format on one side
    // alone fails here.
    auto back = decode_manifest(with_launcher(launcher_releases_json(releases)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->launcher.windows);
    ASSERT_TRUE(back->launcher.linux_release);
    EXPECT_EQ(back->launcher.linux_release->name, "l");
}

} // namespace
} // namespace morvane

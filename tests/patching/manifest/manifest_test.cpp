// The manifest and state readers: strict JSON, exact types, array forms, and
// the state file's exact text and crash-safe replacement.

#include "patching/manifest/manifest.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using test::TempDir;

// The name also becomes the last part of the gtest name, through the lambda at the end of the
// table, so it must be unique and hold only letters, digits and underscores.
struct ManifestCase {
    const char* name;
    // A std::string rather than a C string, because a body may contain a NUL. The nul_byte_inside
    // case passes the length 15 itself: 14 bytes of valid JSON plus the NUL. Without that length
    // the string would end at 14 and decode successfully.
    std::string body;
    // Whether decoding must yield a manifest. The table does not pin the error text, which appears
    // only in the message of a failed check.
    bool ok;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ManifestCase. Without it a failure would print the struct's raw bytes instead of the case name.
void PrintTo(const ManifestCase& c, std::ostream* os)
{
    *os << c.name;
}

// Carries no state; it only gives the table its parameter type. The instantiated cases run as
// Table/ManifestDecoding, so the plain TEST that uses the same suite name further down is a
// separate suite, and a test filter must name both to run both.
class ManifestDecoding : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestDecoding, AcceptsOnlyWellFormedManifests)
{
    const ManifestCase& c = GetParam();
    auto manifest = decode_manifest(c.body);
    // error() is read only when there is no manifest, because a result that holds a value has no
    // error to show.
    EXPECT_EQ(manifest.has_value(), c.ok) << (manifest ? std::string("decoded") : manifest.error());
}

// Three members, with the others left to their defaults. It is spliced into larger documents here
// and in FillsDefaultsAndKeepsValues, which expects its seq 1 and the name a.grf, so a change here
// must be matched there.
const std::string entry = R"({"seq":1,"name":"a.grf","sha256":""})";

// Numbers are tested on both sides of their limits: seq 4294967295 decodes and 4294967296 does
// not, size 18446744073709551615 decodes and one more does not. Zero is a valid seq, yet -0 is
// refused, as are 3.0 and 1e2. A known member may not be null or appear twice, while an unknown
// one may repeat. Array entries are read by position: ten values reach remove, an eleventh is
// result_size, and a twelfth fails the entry. One bad entry fails the whole manifest. The 100000
// open brackets must come back as an error, not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestDecoding,
    testing::Values(
        ManifestCase{"empty_patches", R"({"patches": []})", true},
        ManifestCase{"surrounding_whitespace", " \t\r\n{\"patches\":[]}\n ", true},
        ManifestCase{"minimal_entry", R"({"patches":[)" + entry + "]}", true},
        ManifestCase{"unknown_members_skipped",
                     R"({"x":{"deep":[1,2,null]},"patches":[{"seq":1,"name":"a","sha256":"","extra":[true]}]})", true},
        ManifestCase{"unknown_member_twice_is_fine", R"({"x":1,"x":2,"patches":[]})", true},
        ManifestCase{"seq_max_u32", R"({"patches":[{"seq":4294967295,"name":"a","sha256":""}]})", true},
        ManifestCase{"size_max_u64", R"({"patches":[{"seq":1,"name":"a","sha256":"","size":18446744073709551615}]})", true},
        ManifestCase{"entry_as_array", R"({"patches":[[5,"a.grf",""]]})", true},
        ManifestCase{"entry_as_full_array",
                     R"({"patches":[[5,"a.grf","",1,"d","n","merge","t","r",["x"]]]})", true},
        ManifestCase{"manifest_as_array", R"(["base.grf", []])", true},
        ManifestCase{"manifest_as_short_array_lacks_patches", R"(["base.grf"])", false},
        ManifestCase{"mirrors", R"({"patches":[],"mirrors":["https://m.example/patcher/","HTTP://10.0.0.2:8080/p"]})", true},
        ManifestCase{"mirrors_empty", R"({"patches":[],"mirrors":[]})", true},
        ManifestCase{"manifest_as_array_with_mirrors", R"(["base.grf", [], ["http://m/"]])", true},
        ManifestCase{"mirrors_not_an_array", R"({"patches":[],"mirrors":"http://m/"})", false},
        ManifestCase{"mirrors_null", R"({"patches":[],"mirrors":null})", false},
        ManifestCase{"mirror_null", R"({"patches":[],"mirrors":[null]})", false},
        ManifestCase{"mirror_relative", R"({"patches":[],"mirrors":["/patcher"]})", false},
        ManifestCase{"mirror_other_scheme", R"({"patches":[],"mirrors":["ftp://m/"]})", false},
        ManifestCase{"mirror_without_host", R"({"patches":[],"mirrors":["https:///p"]})", false},
        ManifestCase{"mirror_with_query", R"({"patches":[],"mirrors":["https://m/p?x=1"]})", false},
        ManifestCase{"mirror_with_space", R"({"patches":[],"mirrors":["https://m/p q"]})", false},
        ManifestCase{"mirror_with_line_feed", R"({"patches":[],"mirrors":["https://m/
"]})", false},
        ManifestCase{"mirrors_twice", R"({"patches":[],"mirrors":[],"mirrors":[]})", false},
        ManifestCase{"missing_patches", R"({"base_grf":"a.grf"})", false},
        ManifestCase{"null_patches", R"({"patches":null})", false},
        ManifestCase{"byte_order_mark", "\xEF\xBB\xBF{\"patches\":[]}", false},
        ManifestCase{"nul_byte_inside", std::string("{\"patches\":[]}\0", 15), false},
        ManifestCase{"trailing_text", R"({"patches":[]} x)", false},
        ManifestCase{"two_values", R"({"patches":[]}{})", false},
        ManifestCase{"trailing_comma", R"({"patches":[],})", false},
        ManifestCase{"comment", "{\"patches\":[] /* no */}", false},
        ManifestCase{"empty_body", "", false},
        ManifestCase{"html", "<html><body>Not here</body></html>", false},
        ManifestCase{"top_level_string", R"("patches")", false},
        ManifestCase{"duplicate_patches", R"({"patches":[],"patches":[]})", false},
        ManifestCase{"duplicate_seq", R"({"patches":[{"seq":1,"seq":2,"name":"a","sha256":""}]})", false},
        ManifestCase{"missing_sha256", R"({"patches":[{"seq":1,"name":"a"}]})", false},
        ManifestCase{"target_null", R"({"patches":[{"seq":1,"name":"a","sha256":"","target":null}]})", false},
        ManifestCase{"base_grf_null", R"({"base_grf":null,"patches":[]})", false},
        ManifestCase{"remove_null", R"({"patches":[{"seq":1,"name":"a","sha256":"","remove":null}]})", false},
        ManifestCase{"remove_holds_number", R"({"patches":[{"seq":1,"name":"a","sha256":"","remove":[1]}]})", false},
        ManifestCase{"seq_too_large", R"({"patches":[{"seq":4294967296,"name":"a","sha256":""}]})", false},
        ManifestCase{"seq_negative", R"({"patches":[{"seq":-1,"name":"a","sha256":""}]})", false},
        ManifestCase{"seq_negative_zero", R"({"patches":[{"seq":-0,"name":"a","sha256":""}]})", false},
        ManifestCase{"size_negative_zero", R"({"patches":[{"seq":1,"name":"a","sha256":"","size":-0}]})", false},
        ManifestCase{"seq_zero", R"({"patches":[{"seq":0,"name":"a","sha256":"","size":0}]})", true},
        ManifestCase{"seq_fraction", R"({"patches":[{"seq":3.0,"name":"a","sha256":""}]})", false},
        ManifestCase{"seq_exponent", R"({"patches":[{"seq":1e2,"name":"a","sha256":""}]})", false},
        ManifestCase{"seq_string", R"({"patches":[{"seq":"1","name":"a","sha256":""}]})", false},
        ManifestCase{"size_beyond_u64", R"({"patches":[{"seq":1,"name":"a","sha256":"","size":18446744073709551616}]})", false},
        ManifestCase{"name_number", R"({"patches":[{"seq":1,"name":7,"sha256":""}]})", false},
        ManifestCase{"entry_array_too_long", R"({"patches":[[5,"a","",1,"d","n","k","t","r",[],7,"extra"]]})", false},
        ManifestCase{"entry_array_with_result_size", R"({"patches":[[5,"a","",1,"d","n","merge","t","r",[],7]]})", true},
        ManifestCase{"result_size", R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":0}]})", true},
        ManifestCase{"result_size_max_u64",
                     R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":18446744073709551615}]})", true},
        ManifestCase{"result_size_null", R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":null}]})", false},
        ManifestCase{"result_size_string", R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":"5"}]})", false},
        ManifestCase{"result_size_negative", R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":-1}]})", false},
        ManifestCase{"result_size_fraction", R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":5.5}]})", false},
        ManifestCase{"result_size_twice",
                     R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":5,"result_size":5}]})", false},
        ManifestCase{"entry_array_stops_before_required", R"({"patches":[[5,"a"]]})", false},
        ManifestCase{"one_bad_entry_fails_all",
                     R"({"patches":[)" + entry + R"(,{"seq":2,"name":"b","sha256":"","size":-5}]})", false},
        ManifestCase{"invalid_utf8_in_string", "{\"patches\":[],\"x\":\"\xC3\x28\"}", false},
        ManifestCase{"nested_too_deep", std::string(100000, '['), false}),
    [](const testing::TestParamInfo<ManifestCase>& p) { return std::string(p.param.name); });

TEST(ManifestDecoding, FillsDefaultsAndKeepsValues)
{
    auto manifest = decode_manifest(R"({"patches": [)" + entry + "]}");
    ASSERT_TRUE(manifest) << manifest.error();
    // The entry's document has no base_grf, so this name comes from the decoder. An explicit null
    // is no way to ask for the default: base_grf_null in the table is refused.
    EXPECT_EQ(manifest->base_grf, "morvanero.grf");
    ASSERT_EQ(manifest->patches.size(), 1u);
    const PatchEntry& e = manifest->patches[0];
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.name, "a.grf");
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.kind, "overlay");
    EXPECT_TRUE(e.date.empty() && e.notes.empty() && e.target.empty() && e.result_sha256.empty());
    EXPECT_TRUE(e.remove.empty());
    // An absent result_size stays empty, unlike size, which reads as 0 when absent. The next
    // document shows the other half: a written 0 is kept as a value, so the two can be told apart.
    EXPECT_FALSE(e.result_size);

    auto sized = decode_manifest(R"({"patches":[{"seq":1,"name":"a","sha256":"","result_size":0}]})");
    ASSERT_TRUE(sized) << sized.error();
    EXPECT_EQ(sized->patches[0].result_size, std::optional<std::uint64_t>(0));

    // The two forms mix by level: an object manifest may hold an array entry. Its three values
    // fill seq, name and sha256, and the positions not reached keep their defaults, as kind shows.
    auto array_form = decode_manifest(R"({"base_grf":"main.grf","patches":[[5,"a.grf",""]]})");
    ASSERT_TRUE(array_form) << array_form.error();
    EXPECT_EQ(array_form->base_grf, "main.grf");
    EXPECT_EQ(array_form->patches[0].seq, 5u);
    EXPECT_EQ(array_form->patches[0].name, "a.grf");
    EXPECT_EQ(array_form->patches[0].kind, "overlay");
}

// The order is the one the array form of an entry uses. Members with no text are still written, so
// the first ten are present whatever they hold; only result_size is left out when unset.
TEST(PatchEntryJson, WritesTenMembersInOrder)
{
    PatchEntry e;
    e.seq = 4;
    e.name = "b \"q\".grf";
    e.sha256 = "AB";
    // The largest 64-bit value must be written as an integer. Passed through a double it would
    // round up to 18446744073709551616, which the reader refuses as size_beyond_u64.
    e.size = 18446744073709551615u;
    // The mixed case must survive writing and reading. Folding happens in install_kind, when the
    // kind is interpreted, not in the stored text.
    e.kind = "Merge";
    e.remove = {"x.grf", "y.grf"};
    EXPECT_EQ(patch_entry_json(e),
              R"({"seq":4,"name":"b \"q\".grf","sha256":"AB","size":18446744073709551615,"date":"","notes":"",)"
              R"("kind":"Merge","target":"","result_sha256":"","remove":["x.grf","y.grf"]})");
    // What we write reads back the same.
    auto again = decode_manifest("{\"patches\":[" + patch_entry_json(e) + "]}");
    ASSERT_TRUE(again) << again.error();
    // Comparing the two texts covers all ten members at once, including the escaped quotes in the
    // name and the order of the remove list.
    EXPECT_EQ(patch_entry_json(again->patches[0]), patch_entry_json(e));

    // A result size, 0 included, follows the ten and reads back.
    e.result_size = 0;
    EXPECT_TRUE(patch_entry_json(e).ends_with(R"("remove":["x.grf","y.grf"],"result_size":0})")) << patch_entry_json(e);
    auto sized = decode_manifest("{\"patches\":[" + patch_entry_json(e) + "]}");
    ASSERT_TRUE(sized) << sized.error();
    EXPECT_EQ(sized->patches[0].result_size, e.result_size);
}

// An unknown kind is not an error: whatever does not match merge or file becomes an overlay.
// Nothing is trimmed either, so "merge " with its trailing space is an overlay too.
TEST(InstallKind, FoldsAsciiCaseOnly)
{
    struct Row {
        const char* kind;
        InstallKind expected;
    } rows[] = {
        {"merge", InstallKind::merge}, {"MERGE", InstallKind::merge},   {"MeRgE", InstallKind::merge},
        {"file", InstallKind::file},   {"FILE", InstallKind::file},     {"overlay", InstallKind::overlay},
        {"", InstallKind::overlay},    {"full", InstallKind::overlay},  {"merge ", InstallKind::overlay},
        // Only A to Z fold: a dotted capital I is not an "i", so this is no "file".
        {"fİle", InstallKind::overlay},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(install_kind(row.kind), row.expected);
    }
}

// load_applied_seq has no separate error result, so an unreadable record looks the same as one
// that says 0. The number must not be cast into range: -1 turned into 32 bits would read as
// 4294967295 instead of 0. A duplicate gives 0 too, not the first or the last value.
TEST(PatchState, ReadsOnlyValidStateFiles)
{
    struct Row {
        const char* name;
        std::string text;
        std::uint32_t expected;
    } rows[] = {
        {"object", R"({"applied_seq": 12})", 12},
        {"unknown_member", R"({"applied_seq": 12, "note": "x"})", 12},
        {"array_form", "[7]", 7},
        {"leading_whitespace", "\n  {\"applied_seq\":3}", 3},
        {"largest", R"({"applied_seq": 4294967295})", 4294967295u},
        {"string_value", R"({"applied_seq": "12"})", 0},
        {"empty_object", "{}", 0},
        {"trailing_text", R"({"applied_seq": 12} x)", 0},
        {"negative", R"({"applied_seq": -1})", 0},
        {"negative_zero", R"({"applied_seq": -0})", 0},
        {"fraction", R"({"applied_seq": 1.5})", 0},
        {"too_large", R"({"applied_seq": 4294967296})", 0},
        {"byte_order_mark", "\xEF\xBB\xBF{\"applied_seq\": 12}", 0},
        {"not_utf8", "{\"applied_seq\": 12, \"n\": \"\xFF\"}", 0},
        {"duplicate", R"({"applied_seq": 1, "applied_seq": 2})", 0},
        {"truncated", "{\n  \"applied_se", 0},
        {"empty", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so a row cannot pass by reading the record of the one before.
        TempDir dir;
        test::write_file(dir / "morvane_patch.json", row.text);
        EXPECT_EQ(load_applied_seq(dir.path()), row.expected);
    }
    TempDir empty;
    EXPECT_EQ(load_applied_seq(empty.path()), 0u) << "a missing file reads as 0";
}

TEST(PatchState, WritesTheExactText)
{
    TempDir dir;
    save_applied_seq(dir.path(), 0);
    EXPECT_EQ(test::read_file(dir / "morvane_patch.json"), "{\n  \"applied_seq\": 0\n}");
    save_applied_seq(dir.path(), 7);
    EXPECT_EQ(test::read_file(dir / "morvane_patch.json"), "{\n  \"applied_seq\": 7\n}");
    // 22 bytes: 2 for the brace and line feed, 18 for the indented member with its one digit, 2
    // for the line feed and closing brace. No line feed follows the brace.
    EXPECT_EQ(test::read_file(dir / "morvane_patch.json").size(), 22u);
    save_applied_seq(dir.path(), 4294967295u);
    EXPECT_EQ(load_applied_seq(dir.path()), 4294967295u);
    EXPECT_FALSE(std::filesystem::exists(dir / "morvane_patch.json.tmp")) << "no temporary file is left";
}

// The new text goes to the .tmp name first, and the record is replaced only once that has worked.
// A blocked .tmp therefore has to stop the save before it touches the record.
TEST(PatchState, AFailedWriteLeavesThePreviousRecordIntact)
{
    TempDir dir;
    save_applied_seq(dir.path(), 5);
    // A folder where the temporary file must go makes the write fail, even for root.
    std::filesystem::create_directory(dir / "morvane_patch.json.tmp");
    save_applied_seq(dir.path(), 6);  // must not throw or report
    // The save gives no sign of its failure, so reading the record back is the only way to see
    // that 5 stayed.
    EXPECT_EQ(load_applied_seq(dir.path()), 5u);
}

// Here the temporary file can be opened but not completed: four bytes hold only the brace, the
// line feed and two spaces. Written straight over the record, that fragment would load as 0 and
// lose the 5.
TEST(PatchState, AWriteCutShortLeavesThePreviousRecordIntact)
{
    TempDir dir;
    save_applied_seq(dir.path(), 5);
    // Let the next write stop after four bytes, as a full disk or a crash would.
    {
        test::FileSizeLimit limit(4);
        // Without a working limit the save would succeed and the record would hold 123456, so the
        // checks below would mean nothing.
        if (!limit.active())
            MORVANE_SKIP_OR_FAIL("this system has no file size limit");
        save_applied_seq(dir.path(), 123456);
    }

    // The limit's block has closed by now, so it covers the one save and not these checks.
    EXPECT_EQ(load_applied_seq(dir.path()), 5u);
    EXPECT_EQ(test::read_file(dir / "morvane_patch.json"), "{\n  \"applied_seq\": 5\n}");
    // The save must notice the short write and remove its own fragment, not just refrain from
    // using it.
    EXPECT_FALSE(std::filesystem::exists(dir / "morvane_patch.json.tmp"));
}

TEST(PatchState, ALeftoverTemporaryFileDoesNotDisturb)
{
    TempDir dir;
    save_applied_seq(dir.path(), 9);
    // What a crash in the middle of the temporary write leaves behind.
    test::write_file(dir / "morvane_patch.json.tmp", "{\n  \"appl");
    // Loading looks at the record alone and neither reads nor repairs the fragment beside it.
    EXPECT_EQ(load_applied_seq(dir.path()), 9u);
    // The save must overwrite an existing temporary file. If it insisted on creating a new one, a
    // single crash would block later saves and the record would stay at 9.
    save_applied_seq(dir.path(), 10);
    EXPECT_EQ(load_applied_seq(dir.path()), 10u);
}

} // namespace
} // namespace morvane

/*
 * Builds small version 2 deltas in memory, writes them to a temporary folder and runs merge_delta
 * or check_delta on them as real files. Two parameterised suites hold most cases: one row type
 * says what a good merge must produce, the other which error line a bad delta gives and what is
 * left of the output. Both compare the count of open files before and after the merge, so a leaked
 * handle fails on success and on error paths alike. Separate tests cover faults of the file
 * system, and the last one checks deltas without any archive.
 */
#include "patching/delta/delta_merge.hpp"

#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Repeatable pseudo-random bytes: the same size and seed give the same string, so a row can call
// this once for the input and again for the expected output. Arithmetic wraps at 32 bits by the
// rules of unsigned integers.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods; the lowest bit merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// A view, not a copy: the string must outlive the span. In make_delta the head is a reference
// parameter, so it lives through the encode call.
std::span<const std::byte> bytes_of(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The tail has no length field. It is simply appended, and a reader takes whatever follows the
// front as tail, so a wrong tail length shows only as a sum that misses target_size.
std::string make_delta(const DeltaFields& fields, const std::string& head, const std::string& tail)
{
    return encode_delta_front(fields, bytes_of(head)) + tail;
}

// The number of open files of this process: a merge must leave it as it found it.
std::size_t open_descriptors()
{
    return test::open_files();
}

// Fixed numbers are 52 bytes: 28 before the head and 24 after it. With a 46-byte head and a
// 2,000-byte tail that makes 2,098. The head shifts what follows it, so copy_offset sits at 28 +
// 46 = 74 and copy_len at 82. Numbers are little-endian: 1,002,046 is 0x0F4A3E and is stored as 3e
// 4a 0f.
TEST(DeltaFront, WorkedLayoutPutsEveryFieldAtItsOffset)
{
    std::string head = pattern(46, 1);
    DeltaFields fields{.target_size = 1'002'046, .copy_offset = 46, .copy_len = 1'000'000};
    std::string delta = make_delta(fields, head, pattern(2000, 2));
    ASSERT_EQ(delta.size(), 2098u);
    EXPECT_EQ(delta.substr(0, 4), "MVNX");
    EXPECT_EQ(delta.substr(28, 46), head);
    EXPECT_EQ(delta.substr(74, 8), std::string("\x2e\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(delta.substr(82, 8), std::string("\x40\x42\x0f\0\0\0\0\0", 8));
    EXPECT_EQ(delta.substr(12, 8), std::string("\x3e\x4a\x0f\0\0\0\0\0", 8));
}

// One delta and the archive it must produce. In each row target_size equals head, copy_len and
// tail together, as in 46 + 1,000,000 + 2,000 = 1,002,046; otherwise the merge would end in a size
// mismatch.
struct GoodMerge {
    const char* name;
    std::string head;
    std::optional<std::string> grf;  // absent: no current GRF on disk
    DeltaFields fields;
    std::string tail;
    std::string expected;
};

// GoogleTest finds this by argument lookup and prints the row's name in failure messages instead
// of dumping the object's contents.
void PrintTo(const GoodMerge& c, std::ostream* os) { *os << c.name; }

class MergeSucceeds : public ::testing::TestWithParam<GoodMerge> {};

TEST_P(MergeSucceeds, WritesHeadRangeAndTailAndReturnsTheirDigest)
{
    const GoodMerge& c = GetParam();
    TempDir dir;
    write_file(dir / "patch.part", make_delta(c.fields, c.head, c.tail));
    if (c.grf)
        write_file(dir / "a.grf", *c.grf);
    // A merged file left by an earlier failure is truncated, not appended to.
    write_file(dir / "a.grf.merged", pattern(3 * merge_block_size, 9));
    // Counted after the inputs are written and closed, so any difference later comes from the
    // merge.
    std::size_t descriptors = open_descriptors();

    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");

    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(c.expected));
    std::string merged = read_file(dir / "a.grf.merged");
    EXPECT_EQ(merged.size(), c.expected.size());
    // Compared inside EXPECT_TRUE so that a failure does not print strings of a megabyte or more;
    // the size check before it tells whether the length is already wrong.
    EXPECT_TRUE(merged == c.expected);
    EXPECT_EQ(open_descriptors(), descriptors);
    // The installed archive is input only: a merge must leave its bytes as they were.
    if (c.grf) {
        EXPECT_TRUE(read_file(dir / "a.grf") == *c.grf);
    }
}

// Longer than one merge block, so a range of merge_block_size + 1 bytes from offset 7 fits inside
// and cannot be copied in a single block.
std::string grf_bytes = pattern(merge_block_size + 5000, 3);

// Rows without an archive have copy_len 0, which shows that the file is not needed then, even with
// the largest possible copy_offset. RangeUpToTheLastByte copies the final 4,000 bytes, so its
// range ends exactly at the end of the archive, the furthest a valid range can reach.
INSTANTIATE_TEST_SUITE_P(Cases, MergeSucceeds, ::testing::Values(
    GoodMerge{"EmptyDeltaNeedsNoGrf", "", std::nullopt, {}, "", ""},
    GoodMerge{"ZeroCopyLenIgnoresAFarOffset", "hd", std::nullopt,
              {.target_size = 4, .copy_offset = std::numeric_limits<std::uint64_t>::max()}, "tl", "hdtl"},
    GoodMerge{"WorkedLayout", pattern(46, 1), grf_bytes,
              {.target_size = 1'002'046, .copy_offset = 46, .copy_len = 1'000'000}, pattern(2000, 2),
              pattern(46, 1) + grf_bytes.substr(46, 1'000'000) + pattern(2000, 2)},
    GoodMerge{"RangeOfOneBlockAndOneByte", "", grf_bytes,
              {.target_size = merge_block_size + 1, .copy_offset = 7, .copy_len = merge_block_size + 1}, "",
              grf_bytes.substr(7, merge_block_size + 1)},
    GoodMerge{"RangeUpToTheLastByte", "h", grf_bytes,
              {.target_size = 4001, .copy_offset = grf_bytes.size() - 4000, .copy_len = 4000}, "",
              "h" + grf_bytes.substr(grf_bytes.size() - 4000)},
    GoodMerge{"TailLongerThanOneRead", "", std::nullopt,
              {.target_size = 2 * merge_block_size + 3}, pattern(2 * merge_block_size + 3, 4),
              pattern(2 * merge_block_size + 3, 4)},
    GoodMerge{"ReservedValuesChangeNothing", "head", grf_bytes,
              {.reserved_a = 0xFFFFFFFF, .target_size = 14, .copy_offset = 100, .copy_len = 6,
               .reserved_b = 0x0123456789ABCDEF},
              "tail", "head" + grf_bytes.substr(100, 6) + "tail"}),
    [](const ::testing::TestParamInfo<GoodMerge>& row) { return std::string(row.param.name); });

// Tells how far a merge got. `absent` means it failed before creating the output; `holds_expected`
// means it failed later, and the bytes written until then stay on disk.
enum class MergedAfter { absent, holds_expected };

// `merged_bytes` counts only with `holds_expected`; rows with `absent` leave it empty.
struct BadMerge {
    const char* name;
    std::string delta;
    std::optional<std::string> grf;
    std::string message;  // the whole line, or its fixed start when `prefix_only`
    bool prefix_only;
    MergedAfter merged;
    std::string merged_bytes;
};

void PrintTo(const BadMerge& c, std::ostream* os) { *os << c.name; }

class MergeFails : public ::testing::TestWithParam<BadMerge> {};

TEST_P(MergeFails, WithItsLineAndLeavesTheMergedFileAsDocumented)
{
    const BadMerge& c = GetParam();
    TempDir dir;
    write_file(dir / "patch.part", c.delta);
    if (c.grf)
        write_file(dir / "a.grf", *c.grf);
    std::size_t descriptors = open_descriptors();

    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");

    // Must be an ASSERT: the lines below read error(), which is valid only when there is no value.
    ASSERT_FALSE(digest);
    if (c.prefix_only)
        EXPECT_TRUE(digest.error().starts_with(c.message)) << digest.error();
    else
        EXPECT_EQ(digest.error(), c.message);
    EXPECT_EQ(open_descriptors(), descriptors);
    if (c.merged == MergedAfter::absent)
        EXPECT_FALSE(fs::exists(dir / "a.grf.merged"));
    else
        EXPECT_TRUE(read_file(dir / "a.grf.merged") == c.merged_bytes);
    // A failed merge must not change or remove the delta either.
    EXPECT_EQ(read_file(dir / "patch.part"), c.delta);
}

// Just the magic and the version, 8 bytes in all. The rest is missing, yet the rows expect the
// version line and not the truncation line, so the version has to be judged before more is read.
std::string version_only(std::uint32_t version)
{
    return encode_delta_front({.version = version}, {}).substr(0, 8);
}

// Two blocks exactly. RangeOneBytePastTheEnd starts at 2 and asks for two blocks less one byte,
// ending one byte too far: the first block is written, the second finds one byte too few.
std::string short_grf = pattern(2 * merge_block_size, 5);
std::string eof_line = "Patch data truncated: unexpected end of file";
// A valid delta of 52 + 4 + 5 = 61 bytes that copies nothing, so the tests using it need no
// archive on disk.
std::string full_delta = make_delta({.target_size = 9, .copy_len = 0}, "head", "tail!");

// The order of the merge decides what remains. Faults in the front, up to reserved_b, come before
// the output exists. EndsInsideReservedB cuts at 52, while that field spans 48 to 56;
// HeadLenOneMoreThanLeft claims 0x19 = 25 bytes where 24 follow. The head is written before the
// archive is opened, so MissingGrfWithARange leaves "head". The total is compared last, so the
// size mismatch rows keep all 9 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, MergeFails, ::testing::Values(
    BadMerge{"ThreeBytes", "MVN", {}, eof_line, false, MergedAfter::absent, ""},
    BadMerge{"BadMagicOfFourBytes", "MVNY", {}, "Patch data is not a valid delta (bad magic).", false,
             MergedAfter::absent, ""},
    BadMerge{"BadMagicOnAWholeFile", "ZZZZ" + full_delta.substr(4), {},
             "Patch data is not a valid delta (bad magic).", false, MergedAfter::absent, ""},
    BadMerge{"MagicThenNothing", "MVNX", {}, eof_line, false, MergedAfter::absent, ""},
    BadMerge{"VersionOne", version_only(1), {}, "Unsupported delta version 1.", false, MergedAfter::absent, ""},
    BadMerge{"VersionFour", version_only(4), {}, "Unsupported delta version 4.", false, MergedAfter::absent, ""},
    BadMerge{"LargestVersionInTenDigits", version_only(0xFFFFFFFF), {}, "Unsupported delta version 4294967295.",
             false, MergedAfter::absent, ""},
    BadMerge{"EndsInsideTargetSize", full_delta.substr(0, 15), {}, eof_line, false, MergedAfter::absent, ""},
    BadMerge{"EndsInsideReservedB", full_delta.substr(0, 28 + 4 + 20), {}, eof_line, false, MergedAfter::absent,
             ""},
    BadMerge{"HeadLenBeyondTheDelta", full_delta.substr(0, 20) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8),
             {}, eof_line, false, MergedAfter::absent, ""},
    BadMerge{"HeadLenOneMoreThanLeft", make_delta({}, "", "").substr(0, 20) + std::string("\x19\0\0\0\0\0\0\0", 8) +
             std::string(24, '\0'), {}, eof_line, false, MergedAfter::absent, ""},
    BadMerge{"MissingGrfWithARange", make_delta({.target_size = 6, .copy_len = 2}, "head", ""), std::nullopt,
             "Can't read current GRF: ", true, MergedAfter::holds_expected, "head"},
    BadMerge{"SeekBeyondAnyFile", make_delta({.target_size = 1, .copy_offset = 1ull << 63, .copy_len = 1}, "", ""),
             "grf", "Seek failed: ", true, MergedAfter::holds_expected, ""},
    BadMerge{"OffsetPastTheEnd", make_delta({.target_size = 1, .copy_offset = 100, .copy_len = 1}, "h", ""), "grf",
             "Current GRF too short for this patch: unexpected end of file", false, MergedAfter::holds_expected,
             "h"},
    // The block that the current GRF cannot fill is not written; the ones before it are.
    BadMerge{"RangeOneBytePastTheEnd",
             make_delta({.target_size = 2 * merge_block_size + 1, .copy_offset = 2, .copy_len = 2 * merge_block_size - 1},
                        "hh", "t"),
             short_grf, "Current GRF too short for this patch: unexpected end of file", false,
             MergedAfter::holds_expected, "hh" + short_grf.substr(2, merge_block_size)},
    BadMerge{"TailOneByteTooLong", make_delta({.target_size = 8}, "head", "tail!"), {},
             "Merged GRF size mismatch (got 9, expected 8).", false, MergedAfter::holds_expected, "headtail!"},
    BadMerge{"TailOneByteTooShort", make_delta({.target_size = 10}, "head", "tail!"), {},
             "Merged GRF size mismatch (got 9, expected 10).", false, MergedAfter::holds_expected, "headtail!"}),
    [](const ::testing::TestParamInfo<BadMerge>& row) { return std::string(row.param.name); });

TEST(MergeFailsOnFiles, MissingDeltaCreatesNothing)
{
    TempDir dir;
    auto digest = merge_delta(dir / "absent.part", dir / "a.grf", dir / "a.grf.merged");
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().starts_with("Can't open patch data: ")) << digest.error();
    EXPECT_FALSE(fs::exists(dir / "a.grf.merged"));
}

// The folder "no" is never created, so opening the output fails although the delta itself is good.
TEST(MergeFailsOnFiles, MergedFileInAMissingFolder)
{
    TempDir dir;
    write_file(dir / "patch.part", full_delta);
    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "no" / "a.grf.merged");
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().starts_with("Can't write merged GRF: ")) << digest.error();
}

// The merged file is the merge's own: a device under its name is refused,
// neither written nor removed.
TEST(MergeFailsOnFiles, ADeviceAsTheOutputIsRefused)
{
    if (!fs::exists("/dev/full"))
        MORVANE_SKIP_OR_FAIL("no /dev/full");
    TempDir dir;
    write_file(dir / "patch.part", full_delta);
    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", "/dev/full");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "Can't write merged GRF: " + std::string(fileio::not_a_plain_file));
    // Still a character device, so the refusal did not replace or delete it.
    EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
}

TEST(MergeFailsOnFiles, AWriteThatFails)
{
    TempDir dir;
    write_file(dir / "patch.part", full_delta);
    // Set only after the delta is on disk, since its 61 bytes would exceed the cap too. The merge
    // needs 9 bytes and so runs into the limit of 4.
    test::FileSizeLimit limit(4);
    if (!limit.active())
        MORVANE_SKIP_OR_FAIL("this system has no cap on a file's size");
    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "Disk write failed: File too large");
}

// What can be checked without the installed archive: the merge's own lines for
// a broken fixed part, and pieces that must add up to target_size.
TEST(CheckDelta, AcceptsOnlyWholeConsistentDeltas)
{
    // 58 bytes: the head at 28, copy_offset at 30, copy_len at 38, reserved_b at 46 and the tail
    // at 54. The pieces add up as 2 + 3 + 4 = 9. The cuts in the rows below follow from these
    // offsets.
    const std::string good = make_delta({.target_size = 9, .copy_offset = 1, .copy_len = 3}, "HE", "TAIL");
    std::string long_head = good;
    // Lowest byte of the little-endian head_len. Only 30 bytes follow that field, so 64 cannot
    // fit.
    long_head[20] = '\x40';  // head_len 64, beyond the delta
    struct Row {
        const char* name;
        std::string delta;
        std::string error;  // empty: accepted
    } rows[] = {
        {"whole", good, ""},
        {"no_tail_no_copy", make_delta({.target_size = 2}, "HE", ""), ""},
        {"cut_in_target_size", good.substr(0, 20), "Patch data truncated: unexpected end of file"},
        {"cut_in_the_head", good.substr(0, 29), "Patch data truncated: unexpected end of file"},
        {"cut_before_reserved_b", good.substr(0, 46), "Patch data truncated: unexpected end of file"},
        {"head_beyond_the_delta", long_head, "Patch data truncated: unexpected end of file"},
        {"bad_magic", "MVNY" + good.substr(4), "Patch data is not a valid delta (bad magic)."},
        {"other_version", make_delta({.version = 4, .target_size = 9}, "", ""), "Unsupported delta version 4."},
        {"tail_too_short", good.substr(0, good.size() - 1),
         "Patch data is not a valid delta (its pieces do not add up to 9 bytes)."},
        {"tail_too_long", good + "x", "Patch data is not a valid delta (its pieces do not add up to 9 bytes)."},
        {"copy_beyond_target",
         make_delta({.target_size = 9, .copy_len = std::numeric_limits<std::uint64_t>::max()}, "", ""),
         "Patch data is not a valid delta (its pieces do not add up to 9 bytes)."},
    };
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
    // that stopped it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "d", row.delta);
        auto fields = check_delta(dir / "d");
        if (row.error.empty()) {
            ASSERT_TRUE(fields) << fields.error();
            // Converted to std::string because comparing two char pointers would compare
            // addresses. The two accepted rows have target sizes 9 and 2.
            EXPECT_EQ(fields->target_size, row.name == std::string("whole") ? 9u : 2u);
        } else {
            ASSERT_FALSE(fields);
            EXPECT_EQ(fields.error(), row.error);
        }
    }
    auto missing = check_delta("/nonexistent/d");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Can't open patch data: ")) << missing.error();
}

} // namespace
} // namespace morvane

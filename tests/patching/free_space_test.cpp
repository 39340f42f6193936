// The free-space decision every step makes before it writes: what each kind
// of write needs, the verdict against what is free, and the sizes in its line.

#include "patching/free_space.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace morvane {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

std::string short_of(const char* need, const char* free)
{
    return std::string("Not enough free space on the game's drive: the update needs ") + need + ", " + free +
           " is free.";
}

struct SpaceCase {
    const char* name;
    PlannedWrite write;
    std::uint64_t free;
    std::string line;  // empty: it fits
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class SpaceDecision : public testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceDecision, ComparesWhatTheStepNeedsWithWhatIsFree)
{
    const SpaceCase& c = GetParam();
    auto verdict = space_verdict(bytes_needed(c.write), c.free);
    if (c.line.empty()) {
        EXPECT_TRUE(verdict) << verdict.error();
        return;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpaceDecision,
    testing::Values(
        // Beside the archive: the whole result.
        SpaceCase{"rewrite_fits_exactly", {WriteKind::rewrite, 3 * MiB}, 3 * MiB, ""},
        SpaceCase{"rewrite_one_byte_short", {WriteKind::rewrite, 3 * MiB}, 3 * MiB - 1, short_of("3 MB", "2 MB")},
        SpaceCase{"rewrite_ignores_the_archive_it_replaces", {WriteKind::rewrite, 3 * MiB, 3 * MiB, 0}, 2 * MiB,
                  short_of("3 MB", "2 MB")},
        SpaceCase{"rewrite_in_gigabytes", {WriteKind::rewrite, 2 * GiB + 100 * MiB}, GiB * 45 / 100,
                  short_of("2.1 GB", "0.4 GB")},
        SpaceCase{"version_3_delta_declaring_a_tebibyte", {WriteKind::rewrite, 1024 * GiB}, 2 * GiB,
                  short_of("1024.0 GB", "2.0 GB")},
        // Over the archive: its growth and the journal, never its whole size.
        SpaceCase{"in_place_growth_and_journal_fit", {WriteKind::in_place, 4 * GiB + 10 * MiB, 4 * GiB, MiB},
                  11 * MiB, ""},
        SpaceCase{"in_place_journal_does_not_fit", {WriteKind::in_place, 4 * GiB + 10 * MiB, 4 * GiB, MiB},
                  11 * MiB - 1, short_of("11 MB", "10 MB")},
        SpaceCase{"in_place_shrinking_needs_the_journal_only", {WriteKind::in_place, MiB, 2 * MiB, 5 * MiB},
                  5 * MiB, ""},
        SpaceCase{"in_place_shrinking_journal_does_not_fit", {WriteKind::in_place, MiB, 2 * MiB, 5 * MiB},
                  4 * MiB, short_of("5 MB", "4 MB")},
        SpaceCase{"in_place_sums_without_wrapping", {WriteKind::in_place, most, 0, 10 * MiB}, most - 1,
                  short_of("17179869184.0 GB", "17179869183.9 GB")},
        // A download: what the kept part does not hold yet.
        SpaceCase{"download_rest_fits", {WriteKind::download, 3 * MiB, 2 * MiB}, MiB, ""},
        SpaceCase{"download_rest_one_byte_short", {WriteKind::download, 3 * MiB, 2 * MiB}, MiB - 1,
                  short_of("1 MB", "0 MB")},
        SpaceCase{"download_whole_one_byte_short", {WriteKind::download, 3 * MiB, 0}, 3 * MiB - 1,
                  short_of("3 MB", "2 MB")},
        SpaceCase{"download_part_already_longer", {WriteKind::download, MiB, 2 * MiB}, 0, ""},
        SpaceCase{"download_without_a_listed_size", {WriteKind::download, 0, 0}, 0, ""}),
    [](const testing::TestParamInfo<SpaceCase>& p) { return std::string(p.param.name); });

TEST(SpaceLine, SizesRoundAgainstThePlayerAndShareTheLargerUnit)
{
    struct Row {
        std::uint64_t bytes;
        std::uint64_t larger;
        Rounding rounding;
        const char* text;
    } rows[] = {
        {0, 0, Rounding::up, "0 MB"},
        {1, 1, Rounding::up, "1 MB"},
        {1, 1, Rounding::down, "0 MB"},
        {MiB, MiB, Rounding::up, "1 MB"},
        {MiB + 1, MiB + 1, Rounding::up, "2 MB"},
        {MiB + 1, MiB + 1, Rounding::down, "1 MB"},
        {GiB - 1, GiB - 1, Rounding::up, "1024 MB"},
        {GiB - 1, GiB - 1, Rounding::down, "1023 MB"},
        {GiB, GiB, Rounding::up, "1.0 GB"},
        {GiB + 1, GiB + 1, Rounding::up, "1.1 GB"},
        {GiB + 1, GiB + 1, Rounding::down, "1.0 GB"},
        {GiB * 195 / 100, GiB * 2, Rounding::up, "2.0 GB"},  // the tenths carry
        {GiB * 195 / 100, GiB * 2, Rounding::down, "1.9 GB"},
        {300 * MiB, 2 * GiB, Rounding::down, "0.2 GB"},  // a small number in the larger one's unit
        {most, most, Rounding::up, "17179869184.0 GB"},
        {most, most, Rounding::down, "17179869183.9 GB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes) + (row.rounding == Rounding::up ? " up" : " down"));
        EXPECT_EQ(size_text(row.bytes, row.larger, row.rounding), row.text);
    }
}

// A shortfall never reads as two equal numbers, however close the bytes.
TEST(SpaceLine, AShortfallNeverShowsTwoEqualSizes)
{
    const std::uint64_t needs[] = {MiB + 1, 5 * MiB, GiB, GiB + 1, 3 * GiB + GiB / 10, 70 * GiB + 12345};
    for (std::uint64_t need : needs) {
        for (std::uint64_t short_by : {std::uint64_t{1}, std::uint64_t{4096}, MiB / 2}) {
            auto verdict = space_verdict(need, need - short_by);
            ASSERT_FALSE(verdict);
            const std::string& line = verdict.error();
            auto needs_at = line.find("needs ") + 6;
            auto comma = line.find(", ", needs_at);
            std::string shown_need = line.substr(needs_at, comma - needs_at);
            std::string shown_free = line.substr(comma + 2, line.find(" is free") - comma - 2);
            EXPECT_NE(shown_need, shown_free) << line;
        }
    }
}

TEST(CheckFreeSpace, AsksTheNearestFolderThatIsThere)
{
    test::TempDir dir;
    // Not made yet: the temporary folder's drive is asked, and it is not endless.
    auto refused = check_free_space(dir / "not" / "made" / "yet.part", {WriteKind::download, most});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Not enough free space on the game's drive: the update needs ")) << refused.error();
    EXPECT_TRUE(check_free_space(dir / "not" / "made" / "yet.part", {WriteKind::download, 1}));
    // Nothing to add, nothing asked.
    EXPECT_TRUE(check_free_space(dir / "a.part", {WriteKind::download, most, most}));
    // No folder of the path is there: the system cannot say, and the write
    // goes ahead to report its own failure.
    EXPECT_TRUE(check_free_space("no-such-folder-here/x/y.part", {WriteKind::rewrite, most}));
}

} // namespace
} // namespace morvane

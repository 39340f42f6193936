#include "patching/delta/delta_build.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string noise(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// An archive-like file: members of random bytes, as compressed members are.
std::vector<std::string> members(std::size_t count, std::size_t size, std::uint64_t seed)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(noise(size + i * 37, seed * 1000 + i));
    return out;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += part;
    return out;
}

const std::vector<std::string> base = members(40, 3000, 1);

struct Shape {
    const char* name;
    std::function<std::string()> old_bytes;
    std::function<std::string()> new_bytes;
    std::uint64_t novel;  // bytes of NEW that appear nowhere in OLD
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class DeltaV3Build : public ::testing::TestWithParam<Shape> {};

// The written delta is version 3, the merge rebuilds NEW from it, and only the
// bytes that OLD lacks are carried. A novel stretch may lose a byte or two at
// its edges when they happen to equal OLD's next byte: a longer copy, and still
// right, so the carried bytes may fall short of the novel ones by that much.
TEST_P(DeltaV3Build, CarriesOnlyWhatOldLacksAndMergesBackToNew)
{
    const Shape& shape = GetParam();
    std::string old_bytes = shape.old_bytes();
    std::string new_bytes = shape.new_bytes();
    TempDir dir;
    write_file(dir / "old.grf", old_bytes);
    write_file(dir / "new.grf", new_bytes);

    auto summary = write_delta(dir / "old.grf", dir / "new.grf", dir / "patch.mvnx",
                               DeltaOptions{.block_size = 64, .format = DeltaFormat::v3});

    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->version, 3u);
    EXPECT_EQ(summary->target_size, new_bytes.size());
    EXPECT_EQ(summary->copied + summary->carried, new_bytes.size());
    EXPECT_LE(summary->carried, shape.novel);
    EXPECT_GE(summary->carried + 4 * summary->op_count, shape.novel);
    EXPECT_EQ(fs::file_size(dir / "patch.mvnx"), summary->delta_size);
    EXPECT_EQ(summary->result_sha256, sha256_hex(new_bytes));
    EXPECT_FALSE(fs::exists(dir / "patch.mvnx.tmp"));

    auto merged = merge_delta(dir / "patch.mvnx", dir / "old.grf", dir / "merged.grf");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(*merged, summary->result_sha256);
    EXPECT_TRUE(read_file(dir / "merged.grf") == new_bytes) << "the merged archive differs from NEW";
}

std::vector<std::string> replaced(std::vector<std::string> parts, std::initializer_list<std::size_t> which)
{
    for (std::size_t i : which)
        parts[i] = noise(parts[i].size(), 900 + i);
    return parts;
}

std::vector<std::string> shuffled(std::vector<std::string> parts)
{
    std::shuffle(parts.begin(), parts.end(), std::mt19937_64(7));
    return parts;
}

std::string periodic(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeltaV3Build,
    ::testing::Values(
        Shape{"identical", [] { return join(base); }, [] { return join(base); }, 0},
        Shape{"members_replaced_in_place", [] { return join(base); },
              [] { return join(replaced(base, {0, 7, 8, 39})); },
              base[0].size() + base[7].size() + base[8].size() + base[39].size()},
        Shape{"members_repacked_in_another_order", [] { return join(base); }, [] { return join(shuffled(base)); },
              0},
        Shape{"new_table_in_front_and_members_appended", [] { return join(base); },
              [] { return noise(500, 3) + join(base) + noise(7000, 4); }, 7500},
        Shape{"one_member_many_times", [] { return join(base); },
              [] { return base[5] + base[5] + noise(10, 5) + base[5]; }, 10},
        Shape{"member_cut_shorter_than_two_blocks_kept_whole", [] { return join(base); },
              [] { return base[1].substr(0, 100) + noise(300, 6) + base[2]; }, 300},
        Shape{"nothing_shared", [] { return noise(5000, 8); }, [] { return noise(5000, 9); }, 5000},
        Shape{"empty_old", [] { return std::string(); }, [] { return noise(700, 10); }, 700},
        Shape{"empty_new", [] { return join(base); }, [] { return std::string(); }, 0},
        Shape{"new_shorter_than_a_block", [] { return join(base); }, [] { return base[3].substr(10, 20); }, 20},
        // Repetitive bytes: many blocks of OLD look alike; the walk must still end
        // soon and rebuild NEW.
        Shape{"zeros_and_periodic_bytes", [] { return std::string(100'000, '\0') + periodic(100'000); },
              [] { return periodic(150'000) + std::string(60'000, '\0') + periodic(1000); }, 0}),
    [](const ::testing::TestParamInfo<Shape>& row) { return std::string(row.param.name); });

// `automatic` keeps version 2 unless version 3 is more than 1 % smaller.
TEST(DeltaFormatAutomatic, PicksVersionTwoUnlessThreeIsMoreThanOnePercentSmaller)
{
    struct Row {
        const char* name;
        std::string old_bytes;
        std::string new_bytes;
        std::uint32_t version;
    } rows[] = {
        // One shared range, then appended bytes: both versions carry them, and
        // 2's fixed part is 10 bytes longer than 3's fixed part and table. At
        // 1,000 appended bytes that is within 1 % (1,052 against 1,042); at 500 not.
        {"appended_1000", join(base), join(base) + noise(1000, 11), 2},
        {"appended_500", join(base), join(base) + noise(500, 11), 3},
        {"repacked", join(base), join(shuffled(base)), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        write_file(dir / "old.grf", row.old_bytes);
        write_file(dir / "new.grf", row.new_bytes);
        auto summary = write_delta(dir / "old.grf", dir / "new.grf", dir / "patch.mvnx",
                                   DeltaOptions{.block_size = 64, .format = DeltaFormat::automatic});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->version, row.version);
        auto fields = check_delta(dir / "patch.mvnx");
        ASSERT_TRUE(fields) << fields.error();
        EXPECT_EQ(fields->version, row.version);
        auto merged = merge_delta(dir / "patch.mvnx", dir / "old.grf", dir / "merged.grf");
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_EQ(*merged, sha256_hex(row.new_bytes));
    }
}

// The default stays version 2, byte for byte what it was.
TEST(DeltaFormatDefault, IsVersionTwo)
{
    TempDir dir;
    write_file(dir / "old.grf", join(base));
    write_file(dir / "new.grf", join(shuffled(base)));
    auto summary = write_delta(dir / "old.grf", dir / "new.grf", dir / "patch.mvnx");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->version, 2u);
    EXPECT_EQ(read_file(dir / "patch.mvnx").substr(4, 4), std::string("\x02\0\0\0", 4));
}

} // namespace
} // namespace morvane

/*
 * Builds deltas from generated old and new archives and checks that merging them into the old
 * archive gives back the new one byte for byte. A plan splits NEW into a head, one range copied
 * from OLD and a tail. The two parameterized suites and the archive update test send their bytes
 * through round_trip, which builds, merges and compares, then hands the plan back so the test can
 * check where the copy landed. The last two tests call write_delta directly, make it fail, and
 * check the error text and what is left on disk.
 */
#include "patching/delta/delta_build.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Equal seeds give equal bytes, so two separate calls can stand for the same archive member in OLD
// and NEW; a shorter call with the same seed gives a prefix of the longer one. Different seeds
// give data that serves as unrelated.
std::string noise(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

std::string fill(std::size_t size, char c) { return std::string(size, c); }

// Bytes that repeat every 251: many offsets of OLD look alike to the search.
std::string periodic(std::size_t size)
{
    std::string bytes(size, '\0');
    // 7919 leaves 138 modulo 251, and 251 is prime, so the values go 0, 138, 25 and so on through
    // all 251 residues before repeating. A copy shifted by one period still matches, but is 251
    // bytes shorter, so only the unshifted offset gives the full length.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7919 % 251);
    return bytes;
}

// Builds the delta, merges it into OLD with the launcher's own merge and checks
// the result and the reported figures against NEW.
DeltaPlan round_trip(const std::string& old_bytes, const std::string& new_bytes, const DeltaOptions& options)
{
    TempDir dir;
    write_file(dir / "old.grf", old_bytes);
    write_file(dir / "new.grf", new_bytes);
    auto summary = write_delta(dir / "old.grf", dir / "new.grf", dir / "patch.mvnx", options);
    if (!summary) {
        // The ASSERT macros can't be used in a function that returns a value, so the failure is
        // recorded and an empty plan returned; the caller's own checks still run on it.
        ADD_FAILURE() << summary.error();
        return {};
    }
    const DeltaPlan& plan = summary->plan;
    EXPECT_EQ(plan.target_size, new_bytes.size());
    // Head, copy and tail cover NEW without gap or overlap.
    EXPECT_EQ(plan.head_len + plan.copy_len + plan.tail_len, plan.target_size);
    // Only head and tail bytes are stored in the delta; the copied range adds nothing to its size,
    // which is why a longer copy makes a smaller patch.
    EXPECT_EQ(summary->delta_size, delta_fixed_size + plan.head_len + plan.tail_len);
    EXPECT_EQ(fs::file_size(dir / "patch.mvnx"), summary->delta_size);
    EXPECT_EQ(summary->result_sha256, sha256_hex(new_bytes));
    EXPECT_FALSE(fs::exists(dir / "patch.mvnx.tmp"));

    auto merged = merge_delta(dir / "patch.mvnx", dir / "old.grf", dir / "merged.grf");
    if (!merged) {
        ADD_FAILURE() << merged.error();
        return plan;
    }
    EXPECT_EQ(*merged, summary->result_sha256);
    // Compared as a bool, since EXPECT_EQ would print both archives, up to megabytes of binary
    // data, on a mismatch.
    EXPECT_TRUE(read_file(dir / "merged.grf") == new_bytes) << "the merged archive differs from NEW";
    return plan;
}

// The tail is not listed because round_trip already ties it to the other lengths. All zeros means
// no copy was taken and the whole of NEW is tail: for "old_empty" that is a tail of 200'000 bytes.
struct Expected {
    std::uint64_t head_len = 0;
    std::uint64_t copy_offset = 0;
    std::uint64_t copy_len = 0;
};

struct BuildCase {
    // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    // A function rather than a string, so that a case's bytes are built only when that case runs.
    std::function<std::string()> old_bytes;
    std::function<std::string()> new_bytes;
    DeltaOptions options;
    std::optional<Expected> expected;  // absent: only the round trip is checked
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// BuildCase; without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class DeltaRoundTrip : public ::testing::TestWithParam<BuildCase> {};

TEST_P(DeltaRoundTrip, MergeRebuildsNewAndTheCopyIsTheLongestSharedRange)
{
    const BuildCase& c = GetParam();
    DeltaPlan plan = round_trip(c.old_bytes(), c.new_bytes(), c.options);
    if (!c.expected)
        return;
    EXPECT_EQ(plan.head_len, c.expected->head_len);
    EXPECT_EQ(plan.copy_len, c.expected->copy_len);
    // An empty copy has no meaningful offset, so the offset is compared only when something was
    // copied.
    if (plan.copy_len > 0) {
        EXPECT_EQ(plan.copy_offset, c.expected->copy_offset);
    }
}

// The changed pieces are runs of bytes that appear nowhere else, so the shared
// ranges end exactly where the fixtures say.
const std::string body = noise(200'000, 1);
const std::string other = noise(150'000, 2);

// Where several offsets tie, the lowest is expected: the 60'000 zeros of "runs_of_one_byte_value"
// fit OLD at 0 to 40'000, and 0 is named. The max_head limit is inclusive: a head of 1000 is
// taken, while one of 150'000 drops the copy and leaves all 350'000 bytes to the tail. In the
// boundary case the shared bytes start at 10 in OLD, so the first whole 16-byte block is at 16,
// six bytes in; in NEW that is 1'048'574, two bytes before the 1 MiB mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeltaRoundTrip,
    ::testing::Values(
        BuildCase{"appended_data", [] { return body; }, [] { return body + other; }, {},
                  Expected{0, 0, body.size()}},
        BuildCase{"changed_header", [] { return fill(46, 'o') + body; }, [] { return fill(46, 'n') + body; }, {},
                  Expected{46, 46, body.size()}},
        BuildCase{"changed_middle_keeps_the_longer_side",
                  [] { return body.substr(0, 120'000) + fill(5000, 'o') + body.substr(120'000); },
                  [] { return body.substr(0, 120'000) + fill(7000, 'n') + body.substr(120'000); }, {},
                  Expected{0, 0, 120'000}},
        BuildCase{"changed_middle_later_side_longer",
                  [] { return body.substr(0, 50'000) + fill(5000, 'o') + body.substr(50'000); },
                  [] { return body.substr(0, 50'000) + fill(300, 'n') + body.substr(50'000); }, {},
                  Expected{50'300, 55'000, 150'000}},
        BuildCase{"identical", [] { return body; }, [] { return body; }, {}, Expected{0, 0, body.size()}},
        BuildCase{"both_empty", [] { return std::string(); }, [] { return std::string(); }, {}, Expected{}},
        BuildCase{"old_empty", [] { return std::string(); }, [] { return body; }, {}, Expected{}},
        BuildCase{"new_empty", [] { return body; }, [] { return std::string(); }, {}, Expected{}},
        BuildCase{"unrelated", [] { return body; }, [] { return other; }, {}, Expected{}},
        BuildCase{"moved_to_an_unaligned_offset", [] { return fill(777, 'o') + body; },
                  [] { return fill(5, 'n') + body.substr(333); }, {}, Expected{5, 777 + 333, body.size() - 333}},
        BuildCase{"shorter_than_a_block", [] { return std::string("abc"); }, [] { return std::string("abc"); }, {},
                  std::nullopt},
        BuildCase{"runs_of_one_byte_value", [] { return fill(100'000, '\0'); },
                  [] { return fill(30'000, '\0') + fill(10, 'x') + fill(60'000, '\0'); }, {},
                  Expected{30'010, 0, 60'000}},
        BuildCase{"periodic_content_keeps_its_own_offset", [] { return fill(46, 'o') + periodic(10'000); },
                  [] { return fill(46, 'n') + periodic(10'000) + fill(954, 't'); }, {},
                  Expected{46, 46, 10'000}},
        BuildCase{"repeated_records",
                  [] {
                      // 2000 records make 200'000 bytes against 150'000 in NEW, so a full-length
                      // copy could start at 0, 100 and so on up to 50'000; the case expects 0.
                      std::string s;
                      for (int i = 0; i < 2000; ++i)
                          s += body.substr(0, 100);
                      return s;
                  },
                  [] {
                      // Three bytes in front push NEW's records off the positions they have in
                      // OLD, so head length and copy offset must differ.
                      std::string s = fill(3, 'n');
                      for (int i = 0; i < 1500; ++i)
                          s += body.substr(0, 100);
                      return s;
                  },
                  {}, Expected{3, 0, 150'000}},
        // Members of a repacked archive in a new order: several matches, and
        // the two members that stayed neighbours make the longest.
        BuildCase{"reordered_members",
                  [] { return noise(10'000, 31) + noise(30'000, 32) + noise(20'000, 33) + noise(15'000, 34); },
                  [] { return noise(15'000, 34) + noise(20'000, 33) + noise(10'000, 31) + noise(30'000, 32); }, {},
                  Expected{35'000, 0, 40'000}},
        BuildCase{"copy_would_start_beyond_max_head", [] { return body; }, [] { return other + body; },
                  DeltaOptions{.max_head = 1000}, Expected{}},
        BuildCase{"copy_starting_at_max_head_is_taken", [] { return body; },
                  [] { return other.substr(0, 1000) + body; }, DeltaOptions{.max_head = 1000},
                  Expected{1000, 0, body.size()}},
        // The first window of NEW that holds a whole block of OLD crosses the
        // scanner's 1 MiB read boundary.
        BuildCase{"match_across_read_boundary", [] { return fill(10, 'o') + body.substr(0, 5000); },
                  [] { return noise((1 << 20) - 8, 3) + body.substr(0, 5000) + fill(10, 'n'); },
                  DeltaOptions{.block_size = 16, .max_head = 1 << 21}, Expected{(1 << 20) - 8, 10, 5000}}),
    [](const ::testing::TestParamInfo<BuildCase>& row) { return std::string(row.param.name); });

// Any shared range of 2 * block - 1 bytes contains a whole indexed block of OLD,
// so it is found wherever it sits in either file.
struct BlockEdge {
    std::size_t block;
    std::size_t old_offset;
    std::size_t new_offset;
};

void PrintTo(const BlockEdge& c, std::ostream* os)
{
    *os << "block " << c.block << ", old at " << c.old_offset << ", new at " << c.new_offset;
}

class SmallestSharedRange : public ::testing::TestWithParam<BlockEdge> {};

TEST_P(SmallestSharedRange, IsFoundAtEveryAlignment)
{
    const BlockEdge& c = GetParam();
    // For a block of 8 this is 15 bytes. At old offset 1 they cover [1, 16), which just contains
    // the block [8, 16); with 14 bytes they would end at 15 and hold no whole block.
    std::string shared = noise(2 * c.block - 1, 10);
    // The filler differs between the files on both sides, 'o' against 'n' before and 'p' against
    // 'q' after, so the match can't grow past the shared bytes and the exact checks below hold.
    std::string old_bytes = fill(c.old_offset, 'o') + shared + fill(50, 'p');
    std::string new_bytes = fill(c.new_offset, 'n') + shared + fill(50, 'q');
    DeltaPlan plan = round_trip(old_bytes, new_bytes, {.block_size = c.block});
    EXPECT_EQ(plan.copy_len, shared.size());
    EXPECT_EQ(plan.copy_offset, c.old_offset);
    EXPECT_EQ(plan.head_len, c.new_offset);
}

// The old offsets sit on a block boundary, just after one and just before one, as with 0, 1 and 7
// for a block of 8; the new offsets vary independently.
INSTANTIATE_TEST_SUITE_P(Alignments, SmallestSharedRange,
                         ::testing::Values(BlockEdge{1, 0, 0}, BlockEdge{1, 3, 9}, BlockEdge{8, 0, 0},
                                           BlockEdge{8, 1, 0}, BlockEdge{8, 7, 13}, BlockEdge{8, 8, 8},
                                           BlockEdge{64, 63, 1}, BlockEdge{64, 65, 200}));

// A new archive in the usual shape: a new 46-byte header, the old files where
// they were, then new files and a new file table behind them.
TEST(DeltaBuild, ArchiveUpdateCopiesEveryKeptByteOfOldData)
{
    const std::size_t header = 46;
    std::string files = noise(3'000'000, 20);
    std::string old_table = noise(40'000, 21);
    std::string old_bytes = noise(header, 22) + files + old_table;
    std::string new_bytes = noise(header, 23) + files + noise(500'000, 24) + noise(45'000, 25);

    DeltaPlan plan = round_trip(old_bytes, new_bytes, {});
    // The copy is on the archive's own offsets and covers [46, 46 + files).
    EXPECT_EQ(plan.copy_offset, plan.head_len);
    // Bounds rather than exact values, because neighbouring noise bytes may happen to be equal and
    // let the copy start a little before 46 or run past the end of the files.
    EXPECT_LE(plan.copy_offset, header);
    // The kept files end at 3'000'046, so the copy must reach at least that far.
    EXPECT_GE(plan.copy_offset + plan.copy_len, header + files.size());
}

// Rows that must fail: a clear line, and no delta (finished or temporary) left.
TEST(DeltaBuild, BadInputsFailWithOneLine)
{
    TempDir dir;
    write_file(dir / "old.grf", body);
    write_file(dir / "new.grf", other);
    fs::create_directory(dir / "folder");
    struct Row {
        const char* name;
        fs::path old_path, new_path, out_path;
        // Only the start of the message is fixed; the rows for missing inputs end in a colon, and
        // the reason after it is not compared.
        std::string starts_with;
    } rows[] = {
        {"missing old", dir / "absent.grf", dir / "new.grf", dir / "out.mvnx",
         "Can't read old archive " + (dir / "absent.grf").string() + ": "},
        {"missing new", dir / "old.grf", dir / "absent.grf", dir / "out.mvnx",
         "Can't read new archive " + (dir / "absent.grf").string() + ": "},
        {"old is a folder", dir / "folder", dir / "new.grf", dir / "out.mvnx", "Can't read old archive "},
        {"output folder missing", dir / "old.grf", dir / "new.grf", dir / "nowhere" / "out.mvnx",
         "Can't write delta "},
        {"output is the new archive", dir / "old.grf", dir / "new.grf", dir / "new.grf",
         "The delta would overwrite its own input: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto summary = write_delta(row.old_path, row.new_path, row.out_path);
        // An ASSERT here ends the whole test, since reading the error of a successful result would
        // be meaningless; the trace names the row that stopped it.
        ASSERT_FALSE(summary);
        EXPECT_TRUE(summary.error().starts_with(row.starts_with)) << summary.error();
        EXPECT_EQ(summary.error().find('\n'), std::string::npos);
    }
    // The last row names the new archive as its output, so its bytes must still be there after the
    // refusal.
    EXPECT_EQ(read_file(dir / "new.grf"), other);
    EXPECT_FALSE(fs::exists(dir / "out.mvnx"));
    EXPECT_FALSE(fs::exists(dir / "out.mvnx.tmp"));
}

// A disk that fills up while the delta is written, played by a file size limit.
TEST(DeltaBuild, FullDiskLeavesNoDeltaBehind)
{
    TempDir dir;
    // The inputs are written before the limit starts, as both are far larger than the 4096 bytes
    // it allows.
    write_file(dir / "old.grf", body);
    write_file(dir / "new.grf", other);
    write_file(dir / "out.mvnx", "the previous delta");

    // Declared outside the block so the result outlives the limit, which must be gone before the
    // checks run.
    std::optional<Result<DeltaSummary>> written;
    {
        test::FileSizeLimit limit(4096);
        if (!limit.active())
            MORVANE_SKIP_OR_FAIL("this system has no file size limit");
        // The two archives share nothing to copy, so the delta has to carry all 150'000 bytes of
        // NEW and is sure to hit the limit.
        written = write_delta(dir / "old.grf", dir / "new.grf", dir / "out.mvnx");
    }
    auto& summary = *written;

    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().starts_with("Can't write delta ")) << summary.error();
    // A failed build must leave an earlier delta at the output path intact, not truncated or
    // removed.
    EXPECT_EQ(read_file(dir / "out.mvnx"), "the previous delta");
    EXPECT_FALSE(fs::exists(dir / "out.mvnx.tmp"));
}

} // namespace
} // namespace morvane

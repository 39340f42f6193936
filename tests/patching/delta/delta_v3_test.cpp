#include "patching/delta/delta_v3.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string random_bytes(std::size_t size, std::mt19937_64& rng)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// One operation of the model: a range of the archive, or bytes carried along.
struct ModelOp {
    bool copy = false;
    std::uint64_t offset = 0;  // in the archive, for a copy
    std::string carried;       // for carried bytes
    std::uint64_t length = 0;
};

// The delta for `ops` and the archive the model says it builds.
struct Built {
    std::string delta;
    std::string expected;
    std::vector<Piece> pieces;   // what a reader must yield
    std::vector<Piece> stepped;  // what the table steps through
};

Built build(const std::vector<ModelOp>& ops, const std::string& archive)
{
    DeltaV3Table table;
    std::string data;
    Built out;
    for (const ModelOp& op : ops) {
        if (op.copy) {
            table.add_copy(op.offset, op.length);
            out.expected += archive.substr(op.offset, op.length);
            out.pieces.push_back({installed_archive, op.offset, op.length});
        } else {
            table.add_carried(op.carried.size());
            out.expected += op.carried;
            out.pieces.push_back({first_delta, data.size(), op.carried.size()});
            data += op.carried;
        }
    }
    out.delta = encode_delta_v3_front(out.expected.size(), table) + data;
    for (Piece& piece : out.pieces) {
        if (piece.source == first_delta)
            piece.offset += delta_v3_fixed_size + table.bytes().size();
    }
    DeltaV3Table::Cursor cursor;
    while (auto piece = table.step(cursor))
        out.stepped.push_back(*piece);
    return out;
}

std::uint64_t pick_length(std::mt19937_64& rng, std::uint64_t longest)
{
    // Mostly short pieces, now and then one that spans several merge blocks.
    if (rng() % 16 == 0)
        return 1 + rng() % longest;
    return 1 + rng() % std::min<std::uint64_t>(longest, 300);
}

std::vector<ModelOp> random_ops(std::mt19937_64& rng, std::size_t count, const std::string& archive,
                                std::uint64_t longest)
{
    std::vector<ModelOp> ops;
    for (std::size_t i = 0; i < count; ++i) {
        ModelOp op;
        op.copy = !archive.empty() && rng() % 3 != 0;
        op.length = pick_length(rng, op.copy ? std::min<std::uint64_t>(longest, archive.size()) : longest);
        if (op.copy)
            op.offset = rng() % (archive.size() - op.length + 1);
        else
            op.carried = random_bytes(op.length, rng);
        ops.push_back(std::move(op));
    }
    return ops;
}

struct FuzzRow {
    const char* name;
    std::uint64_t seed;
    std::size_t archive_size;
    std::size_t op_count;
    std::uint64_t longest;  // the longest piece the row draws
};

void PrintTo(const FuzzRow& row, std::ostream* os) { *os << row.name; }

class DeltaV3Model : public ::testing::TestWithParam<FuzzRow> {};

// The merge builds what the model says, the reader yields each operation as the
// model's piece (carried bytes at their place in the delta), the table steps
// through the same pieces (mkdelta writes the delta by them), and check_delta
// accepts the delta and counts what it copies.
TEST_P(DeltaV3Model, MergeReaderAndCheckAgreeWithTheModel)
{
    const FuzzRow& row = GetParam();
    std::mt19937_64 rng(row.seed);
    std::string archive = random_bytes(row.archive_size, rng);
    Built built = build(random_ops(rng, row.op_count, archive, row.longest), archive);
    TempDir dir;
    write_file(dir / "patch.part", built.delta);
    write_file(dir / "a.grf", archive);
    write_file(dir / "a.grf.merged", std::string(3 * merge_block_size, 'x'));  // truncated, not appended to
    std::size_t descriptors = test::open_files();

    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");

    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(built.expected));
    std::string merged = read_file(dir / "a.grf.merged");
    EXPECT_EQ(merged.size(), built.expected.size());
    EXPECT_TRUE(merged == built.expected);
    EXPECT_EQ(test::open_files(), descriptors);

    auto reader = DeltaV3Reader::open(dir / "patch.part");
    ASSERT_TRUE(reader) << reader.error();
    std::vector<Piece> pieces;
    for (;;) {
        auto piece = reader->next();
        ASSERT_TRUE(piece) << piece.error();
        if (!*piece)
            break;
        pieces.push_back(**piece);
    }
    EXPECT_TRUE(pieces == built.pieces);
    EXPECT_TRUE(built.stepped == built.pieces);

    std::uint64_t copied = 0;
    std::uint64_t copy_end = 0;
    for (const Piece& piece : built.pieces) {
        if (piece.source != installed_archive)
            continue;
        copied += piece.length;
        copy_end = std::max(copy_end, piece.offset + piece.length);
    }
    // The archive must hold every byte copied: the furthest end of any copy,
    // not the last one's.
    auto summary = check_delta_v3(dir / "patch.part");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copy_end, copy_end);
    EXPECT_EQ(summary->copied, copied);
    auto fields = check_delta(dir / "patch.part");
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_EQ(fields->version, 3u);
    EXPECT_EQ(fields->target_size, built.expected.size());
    EXPECT_EQ(fields->copy_len, copied);
}

constexpr std::uint64_t mib = merge_block_size;

INSTANTIATE_TEST_SUITE_P(Seeds, DeltaV3Model, ::testing::Values(
    FuzzRow{"NoOperations", 1, 1000, 0, 1},
    FuzzRow{"OnlyCarriedNoArchive", 2, 0, 40, 5000},
    FuzzRow{"ShortPiecesOfASmallArchive", 3, 700, 300, 700},
    FuzzRow{"PiecesAcrossMergeBlocks", 4, 3 * mib + 17, 40, 2 * mib + 5},
    FuzzRow{"ManyMorePiecesThanOneTableBuffer", 5, 5000, 40000, 64},
    FuzzRow{"SeedSix", 6, 2 * mib, 200, mib + 1},
    FuzzRow{"SeedSeven", 7, 100'000, 1000, 20'000},
    FuzzRow{"SeedEight", 8, 1, 50, 3}),
    [](const ::testing::TestParamInfo<FuzzRow>& row) { return std::string(row.param.name); });

// Hand-made layouts for the refusals: the fixed part with any values, then
// any table bytes, then any data.
std::string front(std::uint64_t target_size, std::uint64_t op_count, std::uint64_t table_size)
{
    std::string out = "MVNX";
    auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(3, 4);
    put(0, 4);
    put(target_size, 8);
    put(op_count, 8);
    put(table_size, 8);
    return out;
}

std::string layout(std::uint64_t target_size, std::uint64_t op_count, const std::string& table,
                   const std::string& data)
{
    return front(target_size, op_count, table.size()) + table + data;
}

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string out;
    for (unsigned v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

const std::string eof_line = "Patch data truncated: unexpected end of file";
std::string invalid(const std::string& why) { return "Patch data is not a valid delta (" + why + ")."; }

struct Refusal {
    const char* name;
    std::string delta;
    std::optional<std::string> grf;  // absent: no installed archive
    std::string message;             // the whole line, or its start when prefix_only
    bool prefix_only = false;
    bool needs_archive = false;  // check_delta, which has no archive, accepts it
};

void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

class DeltaV3Refusal : public ::testing::TestWithParam<Refusal> {};

// Every refusal comes before the merged file is created, and check_delta
// gives the same line wherever the archive is not needed to know.
TEST_P(DeltaV3Refusal, RefusedWithOneLineBeforeAnythingIsWritten)
{
    const Refusal& row = GetParam();
    TempDir dir;
    write_file(dir / "patch.part", row.delta);
    if (row.grf)
        write_file(dir / "a.grf", *row.grf);
    std::size_t descriptors = test::open_files();

    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");

    ASSERT_FALSE(digest);
    if (row.prefix_only)
        EXPECT_TRUE(digest.error().starts_with(row.message)) << digest.error();
    else
        EXPECT_EQ(digest.error(), row.message);
    EXPECT_EQ(digest.error().find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "a.grf.merged"));
    EXPECT_EQ(test::open_files(), descriptors);

    auto fields = check_delta(dir / "patch.part");
    if (row.needs_archive) {
        EXPECT_TRUE(fields) << fields.error();
    } else {
        ASSERT_FALSE(fields);
        EXPECT_EQ(fields.error(), digest.error());
    }
}

// Two copies whose second ends at 2^64 + 1: each step and length is valid alone.
std::string copy_past_the_top()
{
    constexpr std::uint64_t quarter = std::uint64_t{1} << 62;
    DeltaV3Table table;
    table.add_copy(quarter, quarter);
    table.add_copy(3 * quarter, quarter + 1);
    return encode_delta_v3_front(2 * quarter + 1, table);
}

// Operation codes: length * 2 for a copy (then the zigzag offset step),
// length * 2 + 1 for carried bytes.
const std::string archive10 = "0123456789";

INSTANTIATE_TEST_SUITE_P(Cases, DeltaV3Refusal, ::testing::Values(
    Refusal{"VersionFour", front(0, 0, 0).replace(4, 1, "\x04"), {}, "Unsupported delta version 4."},
    Refusal{"EndsInsideTableSize", front(0, 0, 0).substr(0, 30), {}, eof_line},
    Refusal{"TableSizeBeyondTheFile", front(1, 1, 3) + bytes({2, 0}), archive10, eof_line},
    Refusal{"MoreOperationsThanTableBytes", layout(4, 3, bytes({4, 0}), ""), archive10,
            invalid("3 operations cannot fit in 2 bytes")},
    Refusal{"MoreOperationsThanTargetBytes", layout(1, 2, bytes({2, 0, 2, 0}), ""), archive10,
            invalid("2 operations cannot fit in 1 bytes")},
    Refusal{"HugeOperationCount", layout(1, std::numeric_limits<std::uint64_t>::max(), bytes({2, 0}), ""),
            archive10, invalid("18446744073709551615 operations cannot fit in 1 bytes")},
    Refusal{"CopyOfLengthZero", layout(1, 1, bytes({0, 0}), ""), archive10, invalid("operation 1 is malformed")},
    Refusal{"CarriedOfLengthZero", layout(1, 1, bytes({1}), "x"), archive10,
            invalid("operation 1 is malformed")},
    Refusal{"NumberWithANeedlessZeroByte", layout(1, 1, bytes({0x82, 0x00, 0}), ""), archive10,
            invalid("operation 1 is malformed")},
    Refusal{"NumberOfElevenBytes", layout(1, 1, std::string(10, '\x80') + bytes({1, 0}), ""), archive10,
            invalid("operation 1 is malformed")},
    Refusal{"TenthByteBeyondSixtyFourBits", layout(1, 1, std::string(9, '\x82') + bytes({2, 0}), ""), archive10,
            invalid("operation 1 is malformed")},
    Refusal{"TableEndsInsideANumber", layout(5, 2, bytes({2, 0, 0x82}), ""), archive10,
            invalid("operation 2 is malformed")},
    Refusal{"TableEndsBeforeACopyOffset", layout(5, 2, bytes({2, 0, 4}), ""), archive10,
            invalid("operation 2 is malformed")},
    Refusal{"TableLongerThanItsOperations", layout(1, 1, bytes({2, 0, 0}), ""), archive10,
            invalid("its operation table does not end at byte 39")},
    Refusal{"PiecesShortOfTheTarget", layout(3, 1, bytes({4, 0}), ""), archive10,
            invalid("its pieces do not add up to 3 bytes")},
    Refusal{"PiecesPastTheTarget", layout(3, 2, bytes({4, 0, 4, 0}), ""), archive10,
            invalid("its pieces do not add up to 3 bytes")},
    Refusal{"CarriesMoreThanItsData", layout(3, 1, bytes({7}), "ab"), archive10,
            invalid("its operations carry more than its 2 bytes of data")},
    Refusal{"DataLeftOver", layout(2, 1, bytes({5}), "abc"), archive10,
            invalid("its operations carry 2 of its 3 bytes of data")},
    // The first copy starts at 0 plus the step; a step of -1 goes below zero.
    Refusal{"CopyStartsBelowZero", layout(1, 1, bytes({2, 1}), ""), archive10, invalid("operation 1 is malformed")},
    Refusal{"CopyEndsPastTwoToTheSixtyFour", copy_past_the_top(), archive10, invalid("operation 2 is malformed")},
    Refusal{"RangeOneBytePastTheArchive", layout(10, 2, bytes({8, 0, 12, 2}), ""), archive10,
            "Current GRF too short for this patch: operation 2 reads up to byte 11 of 10.", false, true},
    Refusal{"CopyButNoArchive", layout(1, 1, bytes({2, 0}), ""), std::nullopt, "Can't read current GRF: ", true,
            true}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST(DeltaV3Layout, FieldsAndOperationsSitWhereTheLayoutSays)
{
    DeltaV3Table table;
    table.add_carried(3);
    table.add_copy(100, 200);  // step +100: zigzag 200, two bytes
    table.add_copy(300, 5);    // follows the first copy: step 0
    table.add_copy(0, 1);      // step -305: zigzag 609
    std::string delta = encode_delta_v3_front(209, table) + "abc";
    EXPECT_EQ(delta.substr(0, 8), std::string("MVNX\x03\0\0\0", 8));
    EXPECT_EQ(delta.substr(12, 8), std::string("\xd1\0\0\0\0\0\0\0", 8));  // target_size 209
    EXPECT_EQ(delta.substr(20, 8), std::string("\x04\0\0\0\0\0\0\0", 8));  // op_count
    EXPECT_EQ(delta.substr(28, 8), std::string("\x0a\0\0\0\0\0\0\0", 8));  // table_size 10
    EXPECT_EQ(delta.substr(36, 10), bytes({7, 0x90, 0x03, 0xc8, 0x01, 10, 0, 2, 0xe1, 0x04}) + "");
    EXPECT_EQ(table.delta_size(), delta.size());
}

// A write that fails leaves the merged file partial, as version 2 does.
TEST(DeltaV3Merge, AWriteThatFails)
{
    TempDir dir;
    DeltaV3Table table;
    table.add_carried(2 * merge_block_size);
    write_file(dir / "patch.part", encode_delta_v3_front(2 * merge_block_size, table) +
                                       std::string(2 * merge_block_size, 'c'));
    test::FileSizeLimit limit(4);
    if (!limit.active())
        MORVANE_SKIP_OR_FAIL("this system has no cap on a file's size");
    auto digest = merge_delta(dir / "patch.part", dir / "a.grf", dir / "a.grf.merged");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "Disk write failed: File too large");
}

} // namespace
} // namespace morvane

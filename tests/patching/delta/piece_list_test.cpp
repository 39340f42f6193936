// Composing chains of deltas into one piece list, checked against a model
// that applies each delta to the whole archive in memory.

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_pieces.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/delta/piece_list.hpp"
#include "patching/delta/piece_writer.hpp"
#include "patching/digest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

using test::read_file;
using test::write_file;

struct SliceCase {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    const char* expected;  // describe() of the slice, or the error line
};

TEST(PieceList, SliceCutsAcrossPiecesAndRefusesRangesBeyondTheEnd)
{
    // 10 bytes: 4 of source 1 at 100, 3 of the archive at 50, 3 of source 2 at 0.
    const PieceList list = {{1, 100, 4}, {0, 50, 3}, {2, 0, 3}};
    const SliceCase cases[] = {
        {"whole", 0, 10, "1:100+4,0:50+3,2:0+3"},
        {"inside one piece", 1, 2, "1:101+2"},
        {"across all three", 3, 5, "1:103+1,0:50+3,2:0+1"},
        {"exactly the middle piece", 4, 3, "0:50+3"},
        {"last byte", 9, 1, "2:2+1"},
        {"empty at the end", 10, 0, ""},
        {"empty beyond the end", 99, 0, ""},
        {"one byte too long", 5, 6, "Current GRF too short for this patch: unexpected end of file"},
        {"starts beyond the end", 11, 1, "Current GRF too short for this patch: unexpected end of file"},
        {"length that wraps", 2, ~std::uint64_t{0}, "Current GRF too short for this patch: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = slice(list, c.offset, c.length);
        EXPECT_EQ(got ? describe(*got) : got.error(), c.expected);
    }
}

TEST(PieceList, InPlaceOnlyWhenEveryArchivePieceKeepsItsOffset)
{
    struct Case {
        const char* name;
        PieceList list;
        bool in_place;
    } cases[] = {
        {"append release: archive then tail", {{0, 0, 100}, {1, 52, 10}}, true},
        {"new head then the rest", {{1, 28, 10}, {0, 10, 90}, {1, 60, 5}}, true},
        {"nothing from the archive", {{1, 28, 10}}, true},
        {"archive shifted by an inserted head", {{1, 28, 10}, {0, 0, 90}}, false},
        {"two archive ranges swapped", {{0, 50, 50}, {0, 0, 50}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(archive_pieces_in_place(c.list), c.in_place);
    }
}

// The cap bounds the composed list, not each input: two lists each under it
// compose into one over it. A list of exactly the cap is kept.
TEST(PieceList, ComposeBoundedStopsOnlyPastTheCap)
{
    // The archive as 4 pieces of 10 bytes each, from four sources.
    const PieceList current = {{1, 0, 10}, {2, 0, 10}, {3, 0, 10}, {4, 0, 10}};
    // Copies the whole archive twice with a carried byte between: 9 pieces.
    DeltaPieces twice;
    twice.pieces = {{installed_archive, 0, 40}, {5, 0, 1}, {installed_archive, 0, 40}};
    struct Case {
        const char* name;
        std::size_t cap;
        const char* expected;  // describe() of the result, or "over the cap"
    } cases[] = {
        {"room to spare", 100, "1:0+10,2:0+10,3:0+10,4:0+10,5:0+1,1:0+10,2:0+10,3:0+10,4:0+10"},
        {"exactly the cap", 9, "1:0+10,2:0+10,3:0+10,4:0+10,5:0+1,1:0+10,2:0+10,3:0+10,4:0+10"},
        {"one under the result, each input under it", 8, "over the cap"},
        {"cap reached inside the first copy", 2, "over the cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = compose_bounded(current, twice, c.cap);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got ? describe(**got) : std::string("over the cap"), c.expected);
    }
    DeltaPieces beyond;
    beyond.pieces = {{installed_archive, 35, 6}};
    auto refused = compose_bounded(current, beyond, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Current GRF too short for this patch: unexpected end of file");
}

std::string random_bytes(std::mt19937& gen, std::size_t size)
{
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// A length that is often 0 or 1, sometimes small, sometimes big enough to
// span several 1 MiB blocks.
std::size_t random_length(std::mt19937& gen, std::size_t small_max)
{
    switch (gen() % 6) {
    case 0: return 0;
    case 1: return 1;
    case 2: return gen() % (small_max + 1);
    case 3: return (gen() % 3) * merge_block_size + gen() % 3;
    default: return gen() % 4000;
    }
}

// Chains of deltas of random shape: heads and tails of any length, copied
// ranges anywhere in the archive before them (empty, whole, at the start, at
// the end), some keeping their offset as an append release does. Each chain
// is composed and written once, and must equal the model byte for byte.
TEST(PieceList, ComposedChainsEqualTheModel)
{
    test::TempDir dir;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen(seed);
        std::string model = random_bytes(gen, random_length(gen, 5000));
        write_file(dir / "archive", model);
        PieceSources sources{dir / "archive"};
        PieceList composed;
        append_piece(composed, {installed_archive, 0, model.size()});
        const int chain = 1 + static_cast<int>(gen() % 8);
        for (int k = 1; k <= chain; ++k) {
            std::string head = random_bytes(gen, random_length(gen, 300));
            std::string tail = random_bytes(gen, random_length(gen, 300));
            std::uint64_t copy_offset = model.empty() ? 0 : gen() % (model.size() + 1);
            std::uint64_t copy_len = model.size() - copy_offset == 0 ? 0 : gen() % (model.size() - copy_offset + 1);
            switch (gen() % 4) {
            case 0: copy_offset = 0, copy_len = model.size(); break;                         // append release
            case 1: copy_offset = std::min<std::uint64_t>(head.size(), model.size());        // keeps its offset
                    copy_len = model.size() - copy_offset; break;
            case 2: if (gen() % 2) copy_offset = 12345678, copy_len = 0; break;              // nothing copied
            default: break;
            }
            // copy_offset means nothing when nothing is copied.
            std::string next = head + (copy_len ? model.substr(copy_offset, copy_len) : "") + tail;
            DeltaFields fields{.target_size = next.size(), .copy_offset = copy_offset, .copy_len = copy_len};
            auto path = dir / ("d" + std::to_string(k));
            write_file(path, encode_delta_front(fields, std::as_bytes(std::span(head))) + tail);
            sources.push_back(path);
            auto pieces = read_delta_pieces(path, static_cast<SourceId>(k));
            ASSERT_TRUE(pieces) << pieces.error();
            ASSERT_EQ(pieces->target_size, next.size());
            auto result = compose(composed, *pieces);
            ASSERT_TRUE(result) << result.error();
            composed = std::move(*result);
            model = std::move(next);
        }
        ASSERT_EQ(total_length(composed), model.size());
        // A chain of n version 2 deltas never needs more than 2n + 1 pieces.
        EXPECT_LE(composed.size(), static_cast<std::size_t>(2 * chain + 1));
        for (const Piece& p : composed)
            EXPECT_GT(p.length, 0u) << describe(composed);
        auto digest = write_pieces(sources, composed, dir / "out");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_TRUE(read_file(dir / "out") == model) << describe(composed);
        EXPECT_EQ(*digest, sha256_hex(model));
    }
}

TEST(PieceList, CopiedRangeBeyondTheComposedArchiveIsRefused)
{
    test::TempDir dir;
    // The first delta cuts a 10-byte archive to 4 bytes; the second copies 5.
    write_file(dir / "d1", encode_delta_front({.target_size = 4, .copy_offset = 2, .copy_len = 4}, {}));
    write_file(dir / "d2", encode_delta_front({.target_size = 5, .copy_offset = 0, .copy_len = 5}, {}));
    auto first = read_delta_pieces(dir / "d1", 1);
    auto second = read_delta_pieces(dir / "d2", 2);
    ASSERT_TRUE(first && second);
    auto after_first = compose({{installed_archive, 0, 10}}, *first);
    ASSERT_TRUE(after_first);
    EXPECT_EQ(describe(*after_first), "0:2+4");
    auto after_second = compose(*after_first, *second);
    ASSERT_FALSE(after_second);
    EXPECT_EQ(after_second.error(), "Current GRF too short for this patch: unexpected end of file");
}

// A version 3 delta of random shape over `model`: up to 12 operations, copies
// of any range in any order (repeats, overlaps, backwards), carried bytes
// between them. Writes it to `path` and returns the archive it builds.
std::string random_v3_delta(std::mt19937& gen, const std::string& model, const std::filesystem::path& path)
{
    DeltaV3Table table;
    std::string next;
    std::string carried;
    const int ops = static_cast<int>(gen() % 13);
    for (int i = 0; i < ops; ++i) {
        if (!model.empty() && gen() % 3 != 0) {
            std::uint64_t offset = gen() % model.size();
            std::uint64_t length = 1 + gen() % (model.size() - offset);
            if (gen() % 4 == 0)
                offset = 0, length = model.size();
            table.add_copy(offset, length);
            next += model.substr(offset, length);
        } else {
            std::string bytes = random_bytes(gen, 1 + random_length(gen, 300));
            table.add_carried(bytes.size());
            carried += bytes;
            next += bytes;
        }
    }
    write_file(path, encode_delta_v3_front(next.size(), table) + carried);
    return next;
}

// Chains mixing both versions, composed and written once, equal the model
// that applies each delta in turn to the whole archive.
TEST(PieceList, ChainsMixingBothVersionsEqualTheModel)
{
    test::TempDir dir;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen(seed);
        std::string model = random_bytes(gen, random_length(gen, 5000));
        write_file(dir / "archive", model);
        PieceSources sources{dir / "archive"};
        PieceList composed;
        append_piece(composed, {installed_archive, 0, model.size()});
        const int chain = 1 + static_cast<int>(gen() % 6);
        for (int k = 1; k <= chain; ++k) {
            auto path = dir / ("d" + std::to_string(k));
            std::string next;
            if (gen() % 2 == 0) {
                next = random_v3_delta(gen, model, path);
            } else {
                std::string head = random_bytes(gen, random_length(gen, 300));
                std::string tail = random_bytes(gen, random_length(gen, 300));
                std::uint64_t copy_offset = model.empty() ? 0 : gen() % (model.size() + 1);
                std::uint64_t copy_len = gen() % (model.size() - copy_offset + 1);
                next = head + model.substr(copy_offset, copy_len) + tail;
                DeltaFields fields{.target_size = next.size(), .copy_offset = copy_offset, .copy_len = copy_len};
                write_file(path, encode_delta_front(fields, std::as_bytes(std::span(head))) + tail);
            }
            sources.push_back(path);
            auto pieces = read_delta_pieces(path, static_cast<SourceId>(k));
            ASSERT_TRUE(pieces) << pieces.error();
            ASSERT_EQ(pieces->target_size, next.size());
            auto result = compose(composed, *pieces);
            ASSERT_TRUE(result) << result.error();
            composed = std::move(*result);
            model = std::move(next);
        }
        ASSERT_EQ(total_length(composed), model.size());
        auto digest = write_pieces(sources, composed, dir / "out");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_TRUE(read_file(dir / "out") == model) << describe(composed);
        EXPECT_EQ(*digest, sha256_hex(model));
    }
}

// A version 3 copy that fits the archive installed before the run but not the
// shorter one the run's first delta builds is refused when composed, before
// any byte is written.
TEST(PieceList, VersionThreeCopyBeyondTheComposedArchiveIsRefused)
{
    test::TempDir dir;
    write_file(dir / "d1", encode_delta_front({.target_size = 4, .copy_offset = 2, .copy_len = 4}, {}));
    DeltaV3Table table;
    table.add_copy(3, 1);
    table.add_copy(1, 2);  // bytes 1 and 2 of the 4: fits
    table.add_copy(2, 3);  // bytes 2 to 4: one past the end
    write_file(dir / "d2", encode_delta_v3_front(6, table));
    auto first = read_delta_pieces(dir / "d1", 1);
    auto second = read_delta_pieces(dir / "d2", 2);
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_EQ(describe(second->pieces), "0:3+1,0:1+2,0:2+3");
    auto after_first = compose({{installed_archive, 0, 10}}, *first);
    ASSERT_TRUE(after_first);
    auto after_second = compose(*after_first, *second);
    ASSERT_FALSE(after_second);
    EXPECT_EQ(after_second.error(), "Current GRF too short for this patch: unexpected end of file");
}

TEST(PieceList, DeltaAsPiecesKeepsItsOwnErrors)
{
    test::TempDir dir;
    const std::string good = encode_delta_front({.target_size = 6, .copy_offset = 9, .copy_len = 2}, {}) + "tail";
    DeltaV3Table table;
    table.add_copy(7, 2);
    table.add_copy(9, 1);
    table.add_carried(3);
    table.add_copy(0, 4);
    const std::string v3_good = encode_delta_v3_front(10, table) + "abc";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;  // describe() or the error line
    } cases[] = {
        {"head, copy and tail", encode_delta_front({.target_size = 7, .copy_offset = 3, .copy_len = 2},
                                                   std::as_bytes(std::span("HD", 2))) + "xyz",
         "5:28+2,0:3+2,5:54+3"},
        {"empty head: the copied range, then the tail", good, "0:9+2,5:52+4"},
        {"nothing at all", encode_delta_front({}, {}), ""},
        {"bad magic", "XXXX" + good.substr(4), "Patch data is not a valid delta (bad magic)."},
        {"cut in the fixed part", good.substr(0, 40), "Patch data truncated: unexpected end of file"},
        {"pieces miss target_size", good + "!", "Patch data is not a valid delta (its pieces do not add up to 6 bytes)."},
        {"version 3: copies and carried bytes, adjacent ones joined", v3_good, "0:7+3,5:43+3,0:0+4"},
        {"version 3: carried bytes missing", v3_good.substr(0, v3_good.size() - 1),
         "Patch data is not a valid delta (its operations carry more than its 2 bytes of data)."},
        {"version 3: carried bytes left over", v3_good + "!",
         "Patch data is not a valid delta (its operations carry 3 of its 4 bytes of data)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "d", c.bytes);
        auto got = read_delta_pieces(dir / "d", 5);
        EXPECT_EQ(got ? describe(got->pieces) : got.error(), c.expected);
    }
    // Past its cap the list is dropped: the run merges that delta on its own.
    write_file(dir / "d", v3_good);
    for (std::size_t cap : {3u, 2u}) {
        auto got = read_delta_pieces(dir / "d", 5, cap);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->too_many, cap < 3) << cap;
        EXPECT_EQ(got->pieces.size(), cap < 3 ? 0u : 3u) << cap;
    }
}

} // namespace
} // namespace morvane

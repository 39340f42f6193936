// The undo journal of a merge written in place, and the recovery at start.

#include "patching/archive/merge_journal.hpp"

#include "patching/archive/in_place_merge.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"
#include "tests/support/system.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(MergeJournal, RangesToSaveAreWhatTheResultOverwritesOrCutsOff)
{
    struct Case {
        const char* name;
        PieceList result;
        std::uint64_t old_size;
        std::vector<ByteRange> saved;
    } cases[] = {
        {"append: nothing old is touched", {{0, 0, 100}, {1, 52, 40}}, 100, {}},
        {"a new index over the old one", {{0, 0, 80}, {1, 52, 40}}, 100, {{80, 20}}},
        {"a new head, the rest kept", {{1, 28, 10}, {0, 10, 90}}, 100, {{0, 10}}},
        {"shorter: the end is cut off", {{0, 0, 60}}, 100, {{60, 40}}},
        {"touching ranges are one", {{1, 28, 10}, {2, 28, 5}, {0, 15, 85}}, 100, {{0, 15}}},
        {"head and shorter tail", {{1, 28, 4}, {0, 4, 50}, {2, 52, 6}}, 100, {{0, 4}, {54, 46}}},
        {"all new over an empty archive", {{1, 28, 10}}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranges_to_save(c.result, c.old_size), c.saved);
    }
}

// A journal written before an archive changed, then the archive changed as a
// merge in place would change it (bytes overwritten, length changed).
class JournalAtStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(game / "data");
        fs::create_directories(launcher);
        write_file(game / "data" / "main.grf", original);
    }

    void journal_then_change(std::uint32_t seq)
    {
        auto archive = fileio::File::open_exclusive(game / "data" / "main.grf");
        ASSERT_TRUE(archive) << archive.error();
        ASSERT_TRUE(write_merge_journal(journal, {seq, "data\\main.grf", original.size()}, *archive,
                                        {{0, 4}, {16, 20}}));
        *archive = fileio::File();
        write_file(game / "data" / "main.grf", changed);
    }

    test::TempDir root;
    fs::path game = root / "game";
    fs::path launcher = root / "launcher";
    fs::path journal = game / "morvane_merge.journal";
    std::string original = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
    std::string changed = "ZZZZ456789abcdefNEW INDEX AND MORE BYTES";
};

TEST_F(JournalAtStart, UnrecordedRunIsUndoneByteForByte)
{
    journal_then_change(7);
    save_applied_seq(launcher, 6);
    ASSERT_TRUE(recover_merge_journal(game, launcher));
    EXPECT_TRUE(read_file(game / "data" / "main.grf") == original);
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(JournalAtStart, RecordedRunKeepsTheNewArchive)
{
    journal_then_change(7);
    save_applied_seq(launcher, 7);
    ASSERT_TRUE(recover_merge_journal(game, launcher));
    EXPECT_EQ(read_file(game / "data" / "main.grf"), changed);
    EXPECT_FALSE(fs::exists(journal));
}

// Cut anywhere, a journal has not been completed: the archive was not touched
// yet, and the journal is only deleted.
TEST_F(JournalAtStart, JournalCutShortIsDeletedAndTheArchiveKept)
{
    journal_then_change(7);
    write_file(game / "data" / "main.grf", original);
    const std::string whole = read_file(journal);
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{30}, whole.size() - 64, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        write_file(journal, whole.substr(0, cut));
        ASSERT_TRUE(recover_merge_journal(game, launcher));
        EXPECT_EQ(read_file(game / "data" / "main.grf"), original);
        EXPECT_FALSE(fs::exists(journal));
    }
    // A byte changed inside the saved bytes breaks its digest just the same.
    std::string damaged = whole;
    damaged[damaged.size() - 70] ^= 1;
    write_file(journal, damaged);
    write_file(game / "data" / "main.grf", changed);
    ASSERT_TRUE(recover_merge_journal(game, launcher));
    EXPECT_EQ(read_file(game / "data" / "main.grf"), changed);
}

TEST_F(JournalAtStart, NoJournalTouchesNothing)
{
    ASSERT_TRUE(recover_merge_journal(game, launcher));
    EXPECT_EQ(read_file(game / "data" / "main.grf"), original);
}

// What an in-place write sets aside for its journal is what the journal takes.
TEST_F(JournalAtStart, JournalSizeIsWhatTheJournalTakes)
{
    const std::vector<ByteRange> range_sets[] = {{}, {{0, 4}}, {{0, 4}, {16, 20}}, {{0, 36}}};
    for (const auto& ranges : range_sets) {
        SCOPED_TRACE(ranges.size());
        const JournalHeader header{7, "data\\main.grf", original.size()};
        auto archive = fileio::File::open_exclusive(game / "data" / "main.grf");
        ASSERT_TRUE(archive) << archive.error();
        ASSERT_TRUE(write_merge_journal(journal, header, *archive, ranges));
        EXPECT_EQ(merge_journal_size(header, ranges), fs::file_size(journal));
        fs::remove(journal);
    }
}

// A linked archive (moved to another drive and linked back) is put back
// through its link, the link left as it is: the write in place wrote the
// link's target, and the recovery restores that same file.
TEST_F(JournalAtStart, LinkedArchiveIsRestoredThroughItsLink)
{
    fs::create_directories(root / "drive");
    write_file(root / "drive" / "main.grf", original);
    fs::remove(game / "data" / "main.grf");
    // Wine makes a link to a file that Windows programs cannot open through.
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine's links to files are not what Windows makes";
    ASSERT_TRUE(test::make_file_link(game / "data" / "main.grf", root / "drive" / "main.grf"));
    journal_then_change(7);
    save_applied_seq(launcher, 6);
    auto recovered = recover_merge_journal(game, launcher);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, "");
    EXPECT_EQ(fileio::kind_of(game / "data" / "main.grf"), fileio::Kind::other);  // still the link
    EXPECT_EQ(read_file(root / "drive" / "main.grf"), original);
    EXPECT_FALSE(fs::exists(journal));
}

std::string le(std::uint64_t value, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// The rows below name only the members that differ from a plain journal.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// A journal as anyone could write one, with a closing digest that matches:
// only the checks of what it says can tell it from a run's.
struct Planted {
    std::string name = "data/main.grf";
    std::uint64_t old_size = 4096;
    std::uint64_t count = 0;  // as the header says
    std::vector<std::pair<std::uint64_t, std::string>> ranges;  // offset, old bytes
    std::string after;  // bytes after the ranges
    std::uint64_t seq = 7;

    std::string bytes() const
    {
        std::string body = "MVNJ" + le(1, 4) + le(seq, 8) + le(name.size(), 4) + name + le(old_size, 8) + le(count, 8);
        for (const auto& [offset, old] : ranges)
            body += le(offset, 8) + le(old.size(), 8) + old;
        return body + after + sha256_hex(body + after);
    }
};

std::string pattern(std::size_t size, char seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + i * 7 + i / 251);
    return out;
}

// A game folder whose archive is 4 KiB, with files outside it that a journal
// might name: a file beside the game folder, and one in a folder that a link
// inside the game folder leads to.
class PlantedJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(game / "data");
        fs::create_directories(launcher);
        fs::create_directories(root / "outside");
        write_file(archive, current);
        write_file(root / "x", beside);
        write_file(root / "outside" / "victim.grf", victim);
        ASSERT_TRUE(test::make_folder_link(game / "link", root / "outside"));
        write_file(bad, "an older journal set aside");
        save_applied_seq(launcher, 6);
    }

    // The damaged journal is moved aside with the one line, nothing it names
    // is touched, and the next start finds nothing to report.
    void expect_set_aside(const std::string& why, const std::function<void()>& check_bad)
    {
        auto recovered = recover_merge_journal(game, launcher);
        ASSERT_TRUE(recovered) << recovered.error();
        EXPECT_EQ(*recovered, "Ignored a damaged merge journal: " + why);
        EXPECT_EQ(fileio::kind_of(journal), fileio::Kind::missing);
        check_bad();
        EXPECT_EQ(read_file(archive), current);
        EXPECT_EQ(read_file(root / "x"), beside);
        EXPECT_EQ(read_file(root / "outside" / "victim.grf"), victim);
        auto again = recover_merge_journal(game, launcher);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, "");
    }

    test::TempDir root;
    fs::path game = root / "game";
    fs::path launcher = root / "launcher";
    fs::path archive = game / "data" / "main.grf";
    fs::path journal = game / "morvane_merge.journal";
    fs::path bad = game / "morvane_merge.journal.bad";
    std::string current = pattern(4096, 'a');
    std::string beside = "a file beside the game folder";
    std::string victim = "a file the game folder links to";
};

// The control: a planted journal that passes every check is followed, so
// each row below is refused by its own check and not by its encoding.
TEST_F(PlantedJournal, OneThatPassesEveryCheckIsFollowed)
{
    Planted p{.count = 2, .ranges = {{0, "OLD!"}, {4000, pattern(96, 'q')}}};
    write_file(journal, p.bytes());
    auto recovered = recover_merge_journal(game, launcher);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, "");
    EXPECT_EQ(read_file(archive), "OLD!" + current.substr(4, 3996) + pattern(96, 'q'));
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(PlantedJournal, WhatNoRunWritesIsSetAsideAndTheStartGoesOn)
{
    const std::string x = (root / "x").string();
    const std::string too_many = std::to_string(std::uint64_t{1} << 40);
    struct Row {
        const char* name;
        Planted journal;
        std::string why;
    } rows[] = {
        {"an old length of 100 bytes would cut a 4 KiB archive",
         {.old_size = 100, .count = 1, .ranges = {{0, "abcd"}}},
         "its old length of 100 bytes does not fit data/main.grf (4096 bytes)"},
        {"an old length of 1 TiB would make a sparse archive",
         {.old_size = std::uint64_t{1} << 40},
         "its old length of 1099511627776 bytes does not fit data/main.grf (4096 bytes)"},
        {"an old length of 2^63 would fail every start",
         {.old_size = std::uint64_t{1} << 63},
         "its old length of 9223372036854775808 bytes does not fit data/main.grf (4096 bytes)"},
        {"a range count of 2^40 would fail every start",
         {.count = std::uint64_t{1} << 40, .ranges = {{0, "abcd"}}},
         "its " + too_many + " saved ranges do not fit its 133 bytes"},
        {"a range past the old length",
         {.count = 1, .ranges = {{4000, pattern(200, 'r')}}},
         "a saved range (200 bytes at 4000) lies outside the old length of 4096 bytes"},
        {"ranges that overlap",
         {.count = 2, .ranges = {{0, "abcd"}, {2, "efgh"}}},
         "a saved range (4 bytes at 2) lies outside the old length of 4096 bytes"},
        {"an old end beyond the archive that was not saved",
         {.old_size = 6000, .count = 1, .ranges = {{0, "abcd"}}},
         "its old length of 6000 bytes is not saved past data/main.grf's end"},
        {"bytes after the ranges", {.count = 1, .ranges = {{0, "abcd"}}, .after = "0123456789"},
         "it holds 10 bytes after its saved ranges"},
        {"larger than its archive allows",
         {.count = 1, .ranges = {{0, current}}, .after = std::string(1 << 20, 'z')},
         "it is larger (1052801 bytes) than data/main.grf allows"},
        {"an archive name that climbs out", {.name = "../x", .old_size = 29, .count = 1, .ranges = {{0, "BAD"}}},
         "its archive name is not a safe path: ../x"},
        {"an absolute archive name", {.name = x, .old_size = 29, .count = 1, .ranges = {{0, "BAD"}}},
         "its archive name is not a safe path: " + x},
        {"an archive through a folder link out of the game folder",
         {.name = "link/victim.grf", .old_size = 31, .count = 1, .ranges = {{0, "BAD"}}},
         "its archive link/victim.grf lies outside the game folder"},
        {"an archive that is not there", {.name = "data/gone.grf", .count = 1, .ranges = {{0, "BAD"}}},
         "its archive data/gone.grf cannot be found: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = row.journal.bytes();
        write_file(journal, bytes);
        std::string why = row.why;
        if (why.ends_with(": ")) {
            // The system's own description follows.
            auto got = recover_merge_journal(game, launcher);
            ASSERT_TRUE(got);
            ASSERT_TRUE(got->starts_with("Ignored a damaged merge journal: " + why)) << *got;
            EXPECT_EQ(read_file(bad), bytes);
            continue;
        }
        expect_set_aside(why, [&] { EXPECT_EQ(read_file(bad), bytes); });
    }
}

// Not a regular file: neither followed nor waited on. A pipe would hold a
// plain open until a writer came; the recovery runs on a worker here, and
// the test opens the pipe's other end itself if the recovery is stuck.
TEST_F(PlantedJournal, LinkOrPipeInTheJournalsPlaceIsSetAsideUnread)
{
    // A link to a journal that would pass every check where it points.
    write_file(root / "elsewhere.journal", Planted{.count = 1, .ranges = {{0, "OLD!"}}}.bytes());
    // Wine makes a link to a file that Windows programs cannot open through.
    if (!test::running_under_wine()) {
        ASSERT_TRUE(test::make_file_link(journal, root / "elsewhere.journal"));
        expect_set_aside(std::string(fileio::not_a_plain_file),
                         [&] { EXPECT_EQ(fileio::kind_of(bad), fileio::Kind::other); });
    }

    fs::remove(journal);
    if (!test::make_fifo(journal)) {
        MORVANE_SKIP_OR_FAIL("no named pipes in a folder on this system");
    }
    auto recovered = std::async(std::launch::async, [&] { return recover_merge_journal(game, launcher); });
    if (recovered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::ofstream unblock(journal);  // a writer: the stuck open returns
        FAIL() << "the recovery waited on the pipe";
    }
    auto line = recovered.get();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "Ignored a damaged merge journal: " + std::string(fileio::not_a_plain_file));
    EXPECT_EQ(fileio::kind_of(journal), fileio::Kind::missing);
    EXPECT_EQ(read_file(archive), current);
}

// A journal of 1 TiB that is almost all hole is refused by its size, before
// a byte of it is hashed (hashing it would take most of an hour), and before
// its ranges are walked.
TEST_F(PlantedJournal, HugeSparseJournalIsRefusedBeforeItIsHashed)
{
    write_file(journal, Planted{.count = 1, .ranges = {{0, "abcd"}}}.bytes());
    std::error_code ec;
    fs::resize_file(journal, std::uint64_t{1} << 40, ec);
    if (ec)
        MORVANE_SKIP_OR_FAIL("this file system holds no 1 TiB file: " << ec.message());
    auto recovered = recover_merge_journal(game, launcher);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, "Ignored a damaged merge journal: it is larger (1099511627776 bytes) than data/main.grf "
                          "allows");
    EXPECT_EQ(read_file(archive), current);
    fs::remove(bad);
}

} // namespace
} // namespace morvane

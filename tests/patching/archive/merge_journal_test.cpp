// The undo journal of a merge written in place, and the recovery at start.

#include "patching/archive/merge_journal.hpp"

#include "patching/archive/in_place_merge.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

} // namespace
} // namespace morvane

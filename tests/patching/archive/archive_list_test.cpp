/*
 * Checks how the archive list in data.ini is read, written and edited, down to the exact bytes.
 * The reader is tried on small texts and the writer on given lists. The two edits, putting a name
 * first and dropping names, go through both: they read the list, change it and write it back with
 * fresh numbers. Each test works in a temporary folder of its own, and the tables hold the file's
 * text before and after. What the reader does not take as an entry is therefore lost in the next
 * successful rewrite.
 */
#include "patching/archive/archive_list.hpp"
#include "patching/platform/file_io.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using Names = std::vector<std::string>;

// An empty `expected` means the text yields no entries at all; the reader has no separate way to
// report a bad file.
struct ReadCase {
    const char* name;
    std::string text;
    Names expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadArchiveList : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadArchiveList, FindsTheEntriesOfTheDataSections)
{
    TempDir dir;
    write_file(dir / "data.ini", GetParam().text);
    EXPECT_EQ(read_archive_list(dir / "data.ini"), GetParam().expected);
}

// Keys carry no meaning: 3=x, 3=y and extra=z give x, y, z in line order. Only LF ends a line, so
// text with lone CRs is one long line and no header. A line in brackets that is not exactly
// [Data], in any case, closes the section, as [ Data ] does. One byte that is not UTF-8 empties
// the whole list, a.grf included. The literal before "a.grf" is split because `a` is a hex digit
// and would be read into the \x83 escape.
INSTANTIATE_TEST_SUITE_P(Cases, ReadArchiveList, ::testing::Values(
    ReadCase{"CrLf", "[Data]\r\n1=a.grf\r\n2=b.grf\r\n", {"a.grf", "b.grf"}},
    ReadCase{"LfAndNoFinalNewline", "[Data]\n1=a.grf\n2=b.grf", {"a.grf", "b.grf"}},
    ReadCase{"KeysOutOfOrderDuplicatedOrWords", "[Data]\r\n3=x.grf\r\n3=y.grf\r\nextra=z.grf\r\n",
             {"x.grf", "y.grf", "z.grf"}},
    ReadCase{"SpacesAroundTheEqualsSign", "[Data]\r\n1 = a.grf \t\r\n", {"a.grf"}},
    ReadCase{"OnlyTheFirstEqualsSplits", "[Data]\r\n1=a=b.grf\r\n", {"a=b.grf"}},
    ReadCase{"EmptyValueAndNoEqualsAddNothing", "[Data]\r\n1=\r\n2=  \r\njust a line\r\n\r\n3=c.grf\r\n",
             {"c.grf"}},
    ReadCase{"CommentMarkIsPartOfTheKey", "[Data]\r\n;9=old.grf\r\n", {"old.grf"}},
    ReadCase{"LinesOutsideAreNoEntries", "1=before.grf\r\n[Other]\r\n1=o.grf\r\n[Data]\r\n1=a.grf\r\n[X]\r\n2=x.grf\r\n",
             {"a.grf"}},
    ReadCase{"SeveralDataSectionsInFileOrder", "[Data]\r\n1=a.grf\r\n[x]\r\n1=x.grf\r\n[data]\r\n1=b.grf\r\n",
             {"a.grf", "b.grf"}},
    ReadCase{"HeaderInAnyCase", "[DATA]\r\n1=a.grf\r\n[dAtA]\r\n2=b.grf\r\n", {"a.grf", "b.grf"}},
    ReadCase{"HeaderFollowedBySpaces", "  [Data]   \r\n1=a.grf\r\n", {"a.grf"}},
    ReadCase{"SpacesInsideTheBracketsCloseTheSection", "[Data]\r\n1=a.grf\r\n[ Data ]\r\n2=b.grf\r\n", {"a.grf"}},
    ReadCase{"CommentBehindTheHeader", "[Data] ; list\r\n1=a.grf\r\n", {}},
    ReadCase{"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBF[Data]\r\n1=a.grf\r\n", {}},
    ReadCase{"LoneCarriageReturnsMakeOneLine", "[Data]\r1=a.grf\r2=b.grf\r", {}},
    ReadCase{"UnicodeSpacesAreTrimmed", "\xE3\x80\x80[Data]\xC2\xA0\r\n1=\xE2\x80\x83" "a.grf\xC2\x85\r\n", {"a.grf"}},
    ReadCase{"NonSpaceUnicodeIsKept", "[Data]\r\n1=\xC3\xA9t\xC3\xA9.grf\xEF\xBB\xBF\r\n",
             {"\xC3\xA9t\xC3\xA9.grf\xEF\xBB\xBF"}},
    ReadCase{"NotUtf8IsEmpty", "[Data]\r\n1=a.grf\r\n2=\xFF.grf\r\n", {}}),
    [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

TEST(ReadArchiveListFile, MissingOrUnreadableIsEmpty)
{
    TempDir dir;
    EXPECT_TRUE(read_archive_list(dir / "data.ini").empty());
    // A folder under the file's name exists but cannot be read as a file, and must give the same
    // empty list as a missing one.
    fs::create_directory(dir / "folder.ini");
    EXPECT_TRUE(read_archive_list(dir / "folder.ini").empty());
}

// Numbers start at 1 and follow the order given, with no sorting: b.grf stays ahead of a.grf.
// Nothing of the earlier text is kept.
TEST(WriteArchiveList, HeaderThenNumberedEntriesInCrLf)
{
    TempDir dir;
    write_file(dir / "data.ini", "[Data]\r\n1=old.grf\r\n1=older.grf\r\n");
    ASSERT_TRUE(write_archive_list(dir / "data.ini", {"b.grf", "a.grf"}));
    EXPECT_EQ(read_file(dir / "data.ini"), "[Data]\r\n1=b.grf\r\n2=a.grf\r\n");
    // An empty list still leaves a file with its header; it does not delete data.ini.
    ASSERT_TRUE(write_archive_list(dir / "data.ini", {}));
    EXPECT_EQ(read_file(dir / "data.ini"), "[Data]\r\n");
    // Both writes went through this name, and the rename must have taken it away.
    EXPECT_FALSE(fs::exists(dir / "data.ini.tmp"));
}

struct EditCase {
    const char* name;
    std::optional<std::string> before;  // absent: no data.ini
    std::optional<std::string> after;   // absent: still no data.ini
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// The pair is the file before and after, and the name to put first. Rows here must set `after`,
// because the test reads it without asking whether it is there.
class PutFirst : public ::testing::TestWithParam<std::pair<EditCase, std::string>> {};

TEST_P(PutFirst, PutsTheNameFirstAndRewritesTheFile)
{
    const auto& [c, name] = GetParam();
    TempDir dir;
    if (c.before)
        write_file(dir / "data.ini", *c.before);
    // The last argument is the base archive, which heads the default list used when data.ini gives
    // no entries.
    ASSERT_TRUE(put_archive_first(dir.path(), name, "morvanero.grf"));
    EXPECT_EQ(read_file(dir / "data.ini"), *c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PutFirst, ::testing::Values(
    std::pair{EditCase{"NoFileGivesTheDefaultList", std::nullopt,
                       "[Data]\r\n1=new.grf\r\n2=morvanero.grf\r\n3=resources2021.grf\r\n4=data.grf\r\n5=rdata.grf\r\n"},
              std::string("new.grf")},
    std::pair{EditCase{"BaseGrfInOtherCaseIsNotListedTwice", std::nullopt,
                       "[Data]\r\n1=MorvaneRO.GRF\r\n2=resources2021.grf\r\n3=data.grf\r\n4=rdata.grf\r\n"},
              std::string("MorvaneRO.GRF")},
    std::pair{EditCase{"AnyNameAtAll", "[Data]\r\n1=a.grf\r\n", "[Data]\r\n1=readme.txt\r\n2=a.grf\r\n"},
              std::string("readme.txt")},
    std::pair{EditCase{"CapitalsReplaceEveryEqualEntry", "[Data]\r\n0=rdata.grf\r\n1=data.grf\r\n2=Data.grf\r\n",
                       "[Data]\r\n1=DATA.GRF\r\n2=rdata.grf\r\n"},
              std::string("DATA.GRF")},
    std::pair{EditCase{"AlreadyFirstIsStillRewritten", "; note\n[Data]\n7=a.grf\n[Other]\nk=v\n",
                       "[Data]\r\n1=a.grf\r\n"},
              std::string("a.grf")},
    std::pair{EditCase{"ByteOrderMarkReadsAsEmpty", "\xEF\xBB\xBF[Data]\r\n1=a.grf\r\n",
                       "[Data]\r\n1=x.grf\r\n2=morvanero.grf\r\n3=resources2021.grf\r\n4=data.grf\r\n5=rdata.grf\r\n"},
              std::string("x.grf")}),
    [](const ::testing::TestParamInfo<std::pair<EditCase, std::string>>& row) {
        // Becomes part of the test's name, so it must be unique in the table and hold only
        // letters, digits and underscores.
        return std::string(row.param.first.name);
    });

class Drop : public ::testing::TestWithParam<std::pair<EditCase, std::vector<std::string>>> {};

TEST_P(Drop, DropsEqualNamesAndRewritesAnyNonEmptyList)
{
    const auto& [c, names] = GetParam();
    TempDir dir;
    if (c.before)
        write_file(dir / "data.ini", *c.before);
    ASSERT_TRUE(drop_archives(dir.path(), names));
    // Stops on a mismatch, so the read below happens only when the file is there. A row without
    // `after` ends here, with data.ini still absent.
    ASSERT_EQ(fs::exists(dir / "data.ini"), c.after.has_value());
    if (c.after) {
        EXPECT_EQ(read_file(dir / "data.ini"), *c.after);
    }
}

// Whether the file is written depends on the list as read, not on what remains. Dropping both
// entries still writes the bare header, and a name that matches nothing still turns keys 5 and 9
// into 1 and 2. With a byte order mark the list reads as empty, so nothing is written and the old
// bytes stay, unlike when a name is put first.
INSTANTIATE_TEST_SUITE_P(Cases, Drop, ::testing::Values(
    std::pair{EditCase{"EveryCaseOfTheName", "[Data]\r\n1=a.grf\r\n2=OLD.GRF\r\n3=b.grf\r\n4=old.grf\r\n",
                       "[Data]\r\n1=a.grf\r\n2=b.grf\r\n"},
              Names{"old.grf"}},
    std::pair{EditCase{"NothingMatchesStillRenumbers", "x=1\r\n[data]\r\n5=a.grf\r\n;c\r\n9=b.grf\r\n",
                       "[Data]\r\n1=a.grf\r\n2=b.grf\r\n"},
              Names{"zzz.grf"}},
    std::pair{EditCase{"EverythingDroppedLeavesTheHeader", "[Data]\r\n1=a.grf\r\n2=b.grf\r\n", "[Data]\r\n"},
              Names{"B.grf", "a.GRF"}},
    std::pair{EditCase{"NoFileIsNotCreated", std::nullopt, std::nullopt}, Names{"a.grf"}},
    std::pair{EditCase{"ByteOrderMarkLeavesTheFileAlone", "\xEF\xBB\xBF[Data]\r\n1=a.grf\r\n",
                       "\xEF\xBB\xBF[Data]\r\n1=a.grf\r\n"},
              Names{"a.grf"}}),
    [](const ::testing::TestParamInfo<std::pair<EditCase, std::vector<std::string>>>& row) {
        return std::string(row.param.first.name);
    });

// The list is written beside data.ini and renamed over it; a name that cannot
// be created there fails the edit and leaves data.ini as it was.
TEST(ArchiveListWriteFailure, IsReportedAndLeavesTheOldList)
{
    TempDir dir;
    write_file(dir / "data.ini", "[Data]\r\n1=a.grf\r\n");
    // A folder holding the temporary name makes the write fail on each platform without touching
    // permissions.
    fs::create_directory(dir / "data.ini.tmp");
    // The system's own words for writing to a folder: "Is a directory" on
    // Linux, "Access is denied." on Windows.
    auto refused = fileio::File::open(dir / "data.ini.tmp", fileio::Mode::write_truncate);
    // The same open is tried directly to learn the system's wording, so the expected lines below
    // need no text for each platform.
    ASSERT_FALSE(refused);
    auto put = put_archive_first(dir.path(), "b.grf", "morvanero.grf");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "Couldn't update data.ini: " + refused.error());
    // The failed put left a.grf listed, so this drop has a non-empty list to rewrite and meets the
    // same folder. On an empty list it would write nothing and could not fail this way.
    auto drop = drop_archives(dir.path(), {"a.grf"});
    ASSERT_FALSE(drop);
    EXPECT_EQ(drop.error(), "Couldn't update data.ini: " + refused.error());
    EXPECT_EQ(read_file(dir / "data.ini"), "[Data]\r\n1=a.grf\r\n");
}

} // namespace
} // namespace morvane

// The file layer's own files never write through a name that points
// elsewhere: a symbolic link or a second (hard) name planted where a part, a
// note or a temporary file goes leaves what it points to as it was.

#include "patching/platform/file_io.hpp"

#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

enum class Planted { symlink, hard_link };

// Plants `name` as a link to `target`; false when this system (Wine) cannot.
bool plant(Planted how, const fs::path& target, const fs::path& name)
{
    std::error_code ec;
    if (how == Planted::symlink)
        fs::create_symlink(target, name, ec);
    else
        fs::create_hard_link(target, name, ec);
    return !ec && fs::exists(fs::symlink_status(name));
}

Result<void> write_through(const fs::path& path, fileio::Mode mode)
{
    auto file = fileio::File::open(path, mode);
    if (!file)
        return std::unexpected(std::move(file).error());
    std::string text = "patch bytes";
    if (auto ok = file->write_all(std::as_bytes(std::span(text.data(), text.size()))); !ok)
        return ok;
    return file->close();
}

TEST(OwnFiles, ALinkedNameIsNeverWrittenThrough)
{
    struct Row {
        const char* name;
        Planted how;
        fileio::Mode mode;
        bool opens;  // write_truncate makes a new file under the name; write_keep refuses
    };
    const Row rows[] = {
        {"SymlinkTruncate", Planted::symlink, fileio::Mode::write_truncate, true},
        {"SymlinkKeep", Planted::symlink, fileio::Mode::write_keep, false},
        {"HardLinkTruncate", Planted::hard_link, fileio::Mode::write_truncate, true},
        {"HardLinkKeep", Planted::hard_link, fileio::Mode::write_keep, false},
    };
    std::string not_planted;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir outside;
        test::TempDir game;
        auto precious = outside / "precious.txt";
        write_file(precious, "the player's own file");
        auto part = game / "a.grf.part";
        if (!plant(row.how, precious, part)) {
            not_planted += std::string(" ") + row.name;
            continue;
        }

        auto written = write_through(part, row.mode);

        EXPECT_EQ(read_file(precious), "the player's own file");
        if (row.opens) {
            EXPECT_TRUE(written) << written.error();
            EXPECT_EQ(fileio::kind_of(part), fileio::Kind::regular);
            EXPECT_EQ(read_file(part), "patch bytes");
        } else {
            EXPECT_EQ(written ? "" : written.error(), fileio::not_a_plain_file);
        }
    }
    // Wine cannot make a Windows symbolic link: those rows are left to Windows.
    if (!not_planted.empty())
        MORVANE_SKIP_OR_FAIL("this system cannot plant the link of" << not_planted);
}

TEST(OwnFiles, ReadOwnRefusesALinkAndReadFollowsIt)
{
    test::TempDir dir;
    write_file(dir / "real", "bytes");
    if (!plant(Planted::symlink, dir / "real", dir / "link"))
        MORVANE_SKIP_OR_FAIL("this system cannot create a symbolic link");
    auto own = fileio::File::open(dir / "link", fileio::Mode::read_own);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), fileio::not_a_plain_file);
    EXPECT_TRUE(fileio::File::open(dir / "link", fileio::Mode::read));
    EXPECT_TRUE(fileio::File::open(dir / "real", fileio::Mode::read_own));
}

TEST(OwnFiles, KindOfDoesNotFollowLinks)
{
    test::TempDir dir;
    write_file(dir / "real", "bytes");
    fs::create_directory(dir / "folder");
    EXPECT_EQ(fileio::kind_of(dir / "real"), fileio::Kind::regular);
    EXPECT_EQ(fileio::kind_of(dir / "folder"), fileio::Kind::other);
    EXPECT_EQ(fileio::kind_of(dir / "none"), fileio::Kind::missing);
    if (!plant(Planted::symlink, dir / "real", dir / "link"))
        MORVANE_SKIP_OR_FAIL("this system cannot create a symbolic link");
    EXPECT_EQ(fileio::kind_of(dir / "link"), fileio::Kind::other);
    // Removing the link leaves its target.
    ASSERT_TRUE(fileio::remove_file(dir / "link"));
    EXPECT_EQ(read_file(dir / "real"), "bytes");
}

// The free space of a drive as this user may fill it: through a folder or a
// file on it, the same as the standard library's count a moment apart, and
// the system's own line for a folder or a drive that is not there.
TEST(FreeSpace, ReadsTheDriveOfAFolderOrAFileAndFailsForAMissingOne)
{
    test::TempDir dir;
    write_file(dir / "a.bin", "x");
    std::error_code ec;
    const auto space = fs::space(dir.path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Other programs write meanwhile; a unit mistake is off by far more.
    constexpr double slack = 256.0 * 1024 * 1024;
    for (const fs::path& where : {dir.path(), dir / "a.bin"}) {
        SCOPED_TRACE(where.string());
        auto free = fileio::free_space(where);
        ASSERT_TRUE(free) << free.error();
        EXPECT_GT(*free, 0u);
        EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(space.available), slack);
    }
    for (const fs::path& missing : {dir / "no" / "such", fs::path("B:\\no-such-drive")}) {
        SCOPED_TRACE(missing.string());
        auto free = fileio::free_space(missing);
        ASSERT_FALSE(free);
        EXPECT_FALSE(free.error().empty());
        EXPECT_EQ(free.error().find('\n'), std::string::npos);
    }
}

// The bounded read of the launcher's own files: a pipe or a device never
// holds it, nothing but a regular file is read, and never past the bound.
TEST(OwnFiles, TheBoundedReadTakesOnlyARegularFileUpToItsBound)
{
    struct Row {
        const char* name;
        // Makes the name; false when this system cannot.
        std::function<bool(const test::TempDir&, const fs::path&)> make;
        std::string followed;  // read_regular: the text read, or the error
        std::string own;       // read_own: the text read, or the error
    };
    const std::string at_bound(64, 'a');
    const std::string regular(fileio::not_a_regular_file);
    const std::string plain(fileio::not_a_plain_file);
    const Row rows[] = {
        {"AtTheBound", [&](const test::TempDir&, const fs::path& p) { write_file(p, at_bound); return true; },
         at_bound, at_bound},
        {"OneBytePastTheBound",
         [&](const test::TempDir&, const fs::path& p) { write_file(p, at_bound + "b"); return true; },
         "the file is larger than 64 bytes", "the file is larger than 64 bytes"},
        {"ALinkToAFile",
         [](const test::TempDir& dir, const fs::path& p) {
             write_file(dir / "real", "bytes");
             return test::make_file_link(p, dir / "real");
         },
         "bytes", plain},
        {"AFolder", [](const test::TempDir&, const fs::path& p) { return fs::create_directory(p); }, regular, plain},
        {"APipe", [](const test::TempDir&, const fs::path& p) { return test::make_fifo(p); }, regular, plain},
        {"ALinkToAPipe",
         [](const test::TempDir& dir, const fs::path& p) {
             return test::make_fifo(dir / "pipe") && test::make_file_link(p, dir / "pipe");
         },
         regular, plain},
        {"ALinkToAnEndlessDevice", [](const test::TempDir&, const fs::path& p) { return test::link_to_endless_device(p); },
         regular, plain},
    };
    std::string not_made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        auto path = dir / "own";
        if (!row.make(dir, path)) {
            not_made += std::string(" ") + row.name;
            continue;
        }
        for (auto [mode, expected] : {std::pair{fileio::Mode::read_regular, row.followed},
                                      std::pair{fileio::Mode::read_own, row.own}}) {
            Result<std::string> text;
            bool finished = test::finishes_without_a_writer(path, [&] { text = fileio::read_file(path, 64, mode); });
            EXPECT_TRUE(finished) << "the read waited for a writer";
            EXPECT_EQ(text ? *text : text.error(), expected);
        }
    }
    // Windows has no pipe in its folders and no endless device to link to.
    if (!not_made.empty())
        MORVANE_SKIP_OR_FAIL("this system cannot make" << not_made);
}

} // namespace
} // namespace morvane

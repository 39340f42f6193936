// The engine's Windows seams where Windows differs: UTF-8 names with letters
// outside ASCII reach the file system as the right UTF-16, a read-only
// data.ini ends an update with the system's own words, and WinHTTP sends no
// headers of ours, and the other spellings Windows gives a file are ones the
// path rule refuses.

#include "patching/archive/archive_list.hpp"
#include "patching/delivery/manifest_fetch.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/platform/win32_text.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Win32Paths, Utf8NamesBecomeTheirUtf16Letters)
{
    struct Row {
        const char* utf8;
        const wchar_t* utf16;
    };
    const Row rows[] = {
        {"Jürgen", L"J\u00fcrgen"},
        {"Žluťoučký kůň", L"\u017dlu\u0165ou\u010dk\u00fd k\u016f\u0148"},
        {"ゲーム", L"\u30b2\u30fc\u30e0"},
        {"emoji 🎮", L"emoji \U0001f3ae"},
        {"plain", L"plain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(fileio::path_from_utf8(row.utf8).wstring(), row.utf16);
        EXPECT_EQ(fileio::path_from_utf8(row.utf8).string(), row.utf8);
    }
}

// What a game under C:\Users\Jürgen\Games\ meets: folders made, a file
// replaced through a rename, read back, flushed and deleted.
TEST(Win32Files, NonAsciiFoldersWorkThroughEveryOperation)
{
    TempDir dir;
    auto game = dir.path() / fileio::path_from_utf8("Jürgen/Games/MorvaneRO");
    ASSERT_TRUE(fileio::create_folders(game));
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        found = found || entry.path().filename().wstring() == L"J\u00fcrgen";
    EXPECT_TRUE(found) << "the folder is not named J\u00fcrgen on the disk";

    auto ini = game / fileio::path_from_utf8("data.ini");
    ASSERT_TRUE(fileio::write_file_atomically(ini, "[Data]\r\n1=ä.grf\r\n"));
    EXPECT_EQ(read_archive_list(ini), std::vector<std::string>{"ä.grf"});
    auto part = game / fileio::path_from_utf8("größe.grf.part");
    write_file(part, "grf");
    ASSERT_TRUE(fileio::sync_file(part));
    ASSERT_TRUE(fileio::rename_replace(part, game / fileio::path_from_utf8("größe.grf")));
    EXPECT_TRUE(fileio::exists(game / fileio::path_from_utf8("größe.grf")));
    EXPECT_FALSE(fileio::exists(part));
    ASSERT_TRUE(put_archive_first(game, "größe.grf", "morvanero.grf"));
    EXPECT_EQ(read_file(ini), "[Data]\r\n1=größe.grf\r\n2=ä.grf\r\n");
    EXPECT_TRUE(fileio::remove_file(game / fileio::path_from_utf8("größe.grf")));
    EXPECT_TRUE(fileio::remove_file(game / fileio::path_from_utf8("größe.grf")));  // already gone: fine
}

TEST(Win32Files, ErrorsCarryTheSystemsOwnWords)
{
    TempDir dir;
    auto missing = fileio::File::open(dir / "absent.grf", fileio::Mode::read);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), win32::describe(ERROR_FILE_NOT_FOUND));
    auto nowhere = fileio::File::open(dir / "no" / "such.grf", fileio::Mode::write_truncate);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), win32::describe(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(missing.error().ends_with("\n"));
}

// A data.ini the player made read-only is never replaced: the rename onto it
// is refused, the update ends with the system's line, and the list and the
// attribute stay as they were.
TEST(Win32Files, ReadOnlyDataIniEndsTheUpdate)
{
    TempDir dir;
    write_file(dir / "data.ini", "[Data]\r\n1=a.grf\r\n");
    auto ini = (dir / "data.ini").wstring();
    ASSERT_TRUE(::SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_READONLY));
    auto put = put_archive_first(dir.path(), "b.grf", "morvanero.grf");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "Couldn't update data.ini: " + win32::describe(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_file(dir / "data.ini"), "[Data]\r\n1=a.grf\r\n");
    EXPECT_FALSE(fs::exists(dir / "data.ini.tmp"));
    EXPECT_TRUE(::GetFileAttributesW(ini.c_str()) & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(ini.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Spellings under which the system opens an existing file of another name:
// the short name it gives a long one, a trailing dot or space. Each one that
// reaches the file here (which depends on the system and the volume) is one
// the path rule refuses, so no patch can replace the file through it.
TEST(Win32Paths, OtherSpellingsOfAFileAreRefused)
{
    TempDir dir;
    write_file(dir / "morvanero_main.grf", "the main archive");
    write_file(dir / "launcher.json", "{}");
    std::vector<std::string> spellings = {"morvanero_main.grf.", "morvanero_main.grf ", "morvanero_main.grf. .",
                                          "launcher.json.", "LAUNCHER.JSON ", "morvanero_main.grf::$DATA"};
    for (const char* name : {"morvanero_main.grf", "launcher.json"}) {
        wchar_t short_path[MAX_PATH];
        auto long_path = (dir / name).wstring();
        DWORD n = ::GetShortPathNameW(long_path.c_str(), short_path, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            auto short_name = fs::path(short_path).filename();
            if (short_name.wstring() != fs::path(name).wstring())
                spellings.push_back(win32::to_utf8(short_name.wstring()));
        }
    }
    int reached = 0;
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        EXPECT_FALSE(is_safe_patch_path(spelling));
        auto wide = dir.path().wstring() + L"\\" + win32::to_utf16(spelling);
        HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ++reached;
            ::CloseHandle(h);
        }
    }
    // The trailing dot and space at least reach the file on every Windows
    // and under Wine: the test sees the spellings it guards against at work.
    EXPECT_GE(reached, 2);
}

// No user agent, no cookies, no compression asked for: only what WinHTTP
// itself must send.
TEST(Win32Http, SendsNoHeadersOfItsOwn)
{
    test::LoopbackServer server;
    httplib::Request seen;
    server.server().Get("/patcher/manifest.json", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req;
        res.set_content(R"({"patches":[]})", "application/json");
    });
    server.start();
    auto manifest = fetch_manifest(server.url("/patcher/manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_TRUE(seen.has_header("Host"));
    for (const char* name : {"User-Agent", "Accept-Encoding", "Cookie", "Referer", "Authorization"})
        EXPECT_FALSE(seen.has_header(name)) << name;
}

} // namespace
} // namespace morvane

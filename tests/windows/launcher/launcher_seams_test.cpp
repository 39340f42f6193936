// The launcher's start on Windows, where it meets files and variables others
// can change: the WebView2 loader's copy in local application data (written
// when missing or changed, held so that it cannot be swapped between the check
// and the load, write failures in the system's own words with no temporary
// file left), and the WEBVIEW2_* variables a release launcher clears.

#include "host/shell/win32/browser_overrides_win32.hpp"
#include "host/shell/win32/webview2_loader_win32.hpp"
#include "patching/platform/win32_text.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string loader_bytes()
{
    std::ifstream in(MORVANE_WEBVIEW2_LOADER_DLL, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_GT(bytes.size(), 4096u) << "can't read " << MORVANE_WEBVIEW2_LOADER_DLL;
    return bytes;
}

fs::path copy_in(const fs::path& folder)
{
    return folder / win32::to_utf16(webview2_loader_file_name);
}

std::vector<std::string> temporaries(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".tmp")
            found.push_back(entry.path().filename().string());
    }
    return found;
}

TEST(LoaderCopy, MissingOrChangedCopiesAreReplacedBeforeTheLoad)
{
    const std::string bytes = loader_bytes();
    struct Row {
        const char* name;
        std::optional<std::string> present;  // nothing: no copy, no folder
    };
    std::string flipped = bytes;
    flipped[flipped.size() / 2] ^= 0x01;
    const Row rows[] = {
        {"no folder yet", std::nullopt},
        {"identical copy", bytes},
        {"one byte changed", flipped},
        {"truncated", bytes.substr(0, bytes.size() - 1)},
        {"longer", bytes + "x"},
        {"empty", std::string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto folder = dir.path() / "Local" / "MorvaneRO";
        if (row.present) {
            fs::create_directories(folder);
            write_file(copy_in(folder), *row.present);
        }
        auto pinned = pin_loader_copy(folder, bytes);
        ASSERT_TRUE(pinned) << pinned.error();
        EXPECT_EQ(pinned->path(), copy_in(folder));
        EXPECT_TRUE(read_file(copy_in(folder)) == bytes) << "the copy on disk is not the loader";
        EXPECT_EQ(temporaries(folder), std::vector<std::string>{});

        auto loader = WebView2Loader::load(std::move(*pinned));
        ASSERT_TRUE(loader) << loader.error();
    }
}

// Another program (or a second launcher writing its copy) tries to swap the
// file between the check and the load: every way to change it fails while it
// is pinned, reading it still works, and the load then maps the checked bytes.
TEST(LoaderCopy, APinnedCopyCannotBeSwappedBeforeTheLoad)
{
    const std::string bytes = loader_bytes();
    TempDir dir;
    auto folder = dir.path() / "MorvaneRO";
    auto pinned = pin_loader_copy(folder, bytes);
    ASSERT_TRUE(pinned) << pinned.error();
    auto copy = copy_in(folder);
    auto evil = dir.path() / "evil.dll";
    write_file(evil, "MZ not the loader");

    EXPECT_FALSE(::MoveFileExW(evil.c_str(), copy.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced by a rename";
    EXPECT_FALSE(::DeleteFileW(copy.c_str())) << "deleted";
    auto aside = dir.path() / "aside.dll";
    EXPECT_FALSE(::MoveFileExW(copy.c_str(), aside.c_str(), 0)) << "renamed away";
    HANDLE writer = ::CreateFileW(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
    if (writer != INVALID_HANDLE_VALUE)
        ::CloseHandle(writer);
    // A second launcher reads and pins the same copy.
    auto second = pin_loader_copy(folder, bytes);
    EXPECT_TRUE(second) << second.error();

    auto loader = WebView2Loader::load(std::move(*pinned));
    ASSERT_TRUE(loader) << loader.error();
    EXPECT_TRUE(read_file(copy) == bytes);
}

TEST(LoaderCopy, WriteFailuresSayWhatTheSystemSaysAndLeaveNoTemporaryFile)
{
    const std::string bytes = loader_bytes();
    TempDir dir;
    auto name = win32::to_utf16(webview2_loader_file_name);

    // The folder's parent is a file: nothing can be created under it.
    auto blocker = dir.path() / "Local";
    write_file(blocker, "a file, not a folder");
    auto under_file = blocker / "MorvaneRO";
    auto refused = pin_loader_copy(under_file, bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't create " + win32::to_utf8(under_file.wstring()) + ": " +
                                   win32::describe(ERROR_PATH_NOT_FOUND));

    // The copy's name is taken by a folder: the temporary is written, the
    // rename fails, and the temporary is gone again.
    auto taken = dir.path() / "Taken";
    fs::create_directories(taken / name);
    auto not_renamed = pin_loader_copy(taken, bytes);
    ASSERT_FALSE(not_renamed);
    EXPECT_EQ(not_renamed.error(), "Couldn't write " + win32::to_utf8((taken / name).wstring()) + ": " +
                                   win32::describe(ERROR_ACCESS_DENIED));
    EXPECT_EQ(temporaries(taken), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(taken / name));

    // The temporary's own name is taken by a folder: it cannot be created.
    auto busy = dir.path() / "Busy";
    auto temporary = (busy / name).wstring() + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    fs::create_directories(temporary);
    auto not_written = pin_loader_copy(busy, bytes);
    ASSERT_FALSE(not_written);
    EXPECT_EQ(not_written.error(),
              "Couldn't write " + win32::to_utf8(temporary) + ": " + win32::describe(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(busy / name));
}

struct Variable {
    const wchar_t* name;
    bool cleared;
};

TEST(BrowserOverrides, EveryWebView2VariableIsClearedAndNothingElse)
{
    const Variable rows[] = {
        {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", true},
        {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", true},
        {L"webview2_user_data_folder", true},
        {L"WebView2_Release_Channel_Preference", true},
        {L"WEBVIEW2_RELEASE_CHANNELS", true},
        {L"WEBVIEW2_CHANNEL_SEARCH_KIND", true},
        {L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", true},
        {L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", true},
        {L"WEBVIEW2", false},
        {L"WEBVIEW_ADDITIONAL_BROWSER_ARGUMENTS", false},
        {L"MY_WEBVIEW2_SETTING", false},
        {L"MORVANE_WEBVIEW2_", false},
    };
    for (const Variable& row : rows)
        ASSERT_TRUE(::SetEnvironmentVariableW(row.name, L"--remote-debugging-port=9222"));

    auto cleared = clear_webview2_overrides();

    std::size_t expected = 0;
    for (const Variable& row : rows) {
        SCOPED_TRACE(win32::to_utf8(row.name));
        wchar_t value[64];
        DWORD length = ::GetEnvironmentVariableW(row.name, value, 64);
        if (row.cleared) {
            ++expected;
            EXPECT_EQ(length, 0u) << "still set";
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
        } else {
            EXPECT_GT(length, 0u) << "cleared, though it is not the runtime's";
            ::SetEnvironmentVariableW(row.name, nullptr);
        }
    }
    EXPECT_EQ(cleared.size(), expected);
}

} // namespace
} // namespace morvane::shell

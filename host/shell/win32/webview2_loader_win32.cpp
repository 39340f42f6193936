#include "host/shell/win32/webview2_loader_win32.hpp"

#include "host/shell/win32/co_task_text_win32.hpp"

#include <shlobj.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace morvane::shell {
namespace {

Result<std::span<const char>> loader_resource()
{
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(webview2_loader_resource), MAKEINTRESOURCEW(10));
    HGLOBAL loaded = found ? ::LoadResource(nullptr, found) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    if (!bytes)
        return fail("The WebView2 loader is missing from the program: " + win32::describe(::GetLastError()));
    return std::span<const char>(static_cast<const char*>(bytes), ::SizeofResource(nullptr, found));
}

std::string utf8(const std::filesystem::path& path)
{
    return win32::to_utf8(path.wstring());
}

// Others may read the file while we hold it, and nothing else: no writes, no
// rename, no delete (the share mode lacks FILE_SHARE_WRITE and
// FILE_SHARE_DELETE). INVALID_HANDLE_VALUE when it cannot be opened so.
HANDLE open_pinned(const std::filesystem::path& file)
{
    return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

bool holds(HANDLE file, std::span<const char> bytes)
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != bytes.size())
        return false;
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<char> present(bytes.size());
    std::size_t total = 0;
    while (total < present.size()) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(present.size() - total, 1 << 20));
        if (!::ReadFile(file, present.data() + total, want, &got, nullptr) || got == 0)
            return false;
        total += got;
    }
    return std::equal(bytes.begin(), bytes.end(), present.begin());
}

// 0, or the Win32 error of the first write that failed.
DWORD write_all(HANDLE file, std::span<const char> bytes)
{
    while (!bytes.empty()) {
        DWORD wrote = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(file, bytes.data(), want, &wrote, nullptr))
            return ::GetLastError();
        bytes = bytes.subspan(wrote);
    }
    return 0;
}

// Writes beside the target and renames over it, so a copy that another
// launcher is loading at the same moment is never seen half written. The
// temporary file is removed on every failure.
Result<void> write_copy(const std::filesystem::path& file, std::span<const char> bytes)
{
    auto folder = file.parent_path();
    int made = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
        return fail("Couldn't create " + utf8(folder) + ": " + win32::describe(static_cast<DWORD>(made)));
    auto temporary = file;
    temporary += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    HANDLE out = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return fail("Couldn't write " + utf8(temporary) + ": " + win32::describe(::GetLastError()));
    DWORD code = write_all(out, bytes);
    if (!::CloseHandle(out) && code == 0)
        code = ::GetLastError();
    if (code != 0) {
        ::DeleteFileW(temporary.c_str());
        return fail("Couldn't write " + utf8(temporary) + ": " + win32::describe(code));
    }
    if (!::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return fail("Couldn't write " + utf8(file) + ": " + win32::describe(code));
    }
    return {};
}

} // namespace

PinnedLoaderCopy::PinnedLoaderCopy(PinnedLoaderCopy&& other) noexcept
    : m_file(std::exchange(other.m_file, INVALID_HANDLE_VALUE)), m_path(std::move(other.m_path))
{
}

PinnedLoaderCopy::~PinnedLoaderCopy()
{
    if (m_file != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_file);
}

Result<PinnedLoaderCopy> pin_loader_copy(const std::filesystem::path& folder, std::span<const char> bytes)
{
    auto file = folder / win32::to_utf16(webview2_loader_file_name);
    HANDLE pinned = open_pinned(file);
    if (pinned != INVALID_HANDLE_VALUE && holds(pinned, bytes))
        return PinnedLoaderCopy(pinned, file);
    if (pinned != INVALID_HANDLE_VALUE)
        ::CloseHandle(pinned);
    // Missing or different: write it. The rename fails when another launcher
    // holds a copy pinned, which is then the right copy; so the copy on disk
    // decides, and the write's error only counts when that copy is wrong.
    auto written = write_copy(file, bytes);
    pinned = open_pinned(file);
    if (pinned != INVALID_HANDLE_VALUE && holds(pinned, bytes))
        return PinnedLoaderCopy(pinned, file);
    if (pinned != INVALID_HANDLE_VALUE)
        ::CloseHandle(pinned);
    if (!written)
        return std::unexpected(std::move(written).error());
    return fail("The WebView2 loader copy " + utf8(file) + " changed while it was written");
}

Result<WebView2Loader> WebView2Loader::load(const std::filesystem::path& folder)
{
    auto bytes = loader_resource();
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    auto copy = pin_loader_copy(folder, *bytes);
    if (!copy)
        return std::unexpected(std::move(copy).error());
    return load(std::move(*copy));
}

Result<WebView2Loader> WebView2Loader::load(PinnedLoaderCopy copy)
{
    WebView2Loader loader(std::move(copy));
    const auto& file = loader.m_copy.path();
    // A full path loads that file; the flag keeps the search for its own
    // imports (version.dll, ...) to the system folder.
    loader.m_module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader.m_module)
        return fail("Couldn't load " + utf8(file) + ": " + win32::describe(::GetLastError()));
    loader.m_create = reinterpret_cast<decltype(m_create)>(
        reinterpret_cast<void*>(::GetProcAddress(loader.m_module, "CreateCoreWebView2EnvironmentWithOptions")));
    loader.m_version = reinterpret_cast<decltype(m_version)>(
        reinterpret_cast<void*>(::GetProcAddress(loader.m_module, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!loader.m_create || !loader.m_version)
        return fail("The WebView2 loader " + utf8(file) + " lacks its entry points");
    return loader;
}

Result<std::string> WebView2Loader::runtime_version() const
{
    CoTaskText version;
    HRESULT result = m_version(nullptr, version.put());
    if (FAILED(result) || version.empty())
        return fail("The Microsoft WebView2 runtime is not installed");
    return version.utf8();
}

HRESULT WebView2Loader::create_environment(const std::wstring& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const
{
    return m_create(nullptr, user_data_folder.c_str(), nullptr, handler);
}

} // namespace morvane::shell

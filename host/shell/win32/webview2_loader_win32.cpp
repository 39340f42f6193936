#include "host/shell/win32/webview2_loader_win32.hpp"

#include "host/shell/win32/co_task_text_win32.hpp"

#include <fstream>
#include <iterator>
#include <span>

namespace morvane::shell {
namespace {

// The file name carries the SDK's version, so launchers built with another
// SDK never load each other's copy.
constexpr std::string_view loader_file_name = "WebView2Loader-" MORVANE_WEBVIEW2_VERSION ".dll";

Result<std::span<const char>> loader_resource()
{
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(webview2_loader_resource), MAKEINTRESOURCEW(10));
    HGLOBAL loaded = found ? ::LoadResource(nullptr, found) : nullptr;
    const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
    if (!bytes)
        return fail("The WebView2 loader is missing from the program: " + win32::describe(::GetLastError()));
    return std::span<const char>(static_cast<const char*>(bytes), ::SizeofResource(nullptr, found));
}

bool holds(const std::filesystem::path& file, std::span<const char> bytes)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::string present(std::istreambuf_iterator<char>(in), {});
    return present.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), present.begin());
}

// Writes beside the target and renames over it, so a copy that another
// launcher is loading at the same moment is never seen half written.
Result<void> write_copy(const std::filesystem::path& file, std::span<const char> bytes)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return fail("Couldn't create " + win32::to_utf8(file.parent_path().wstring()) + ": " + win32::describe(static_cast<DWORD>(error.value())));
    auto temporary = file;
    temporary += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            return fail("Couldn't write " + win32::to_utf8(temporary.wstring()));
    }
    if (!::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        auto code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        // Another copy of the launcher may have put the same file in place.
        if (!holds(file, bytes))
            return fail("Couldn't write " + win32::to_utf8(file.wstring()) + ": " + win32::describe(code));
    }
    return {};
}

} // namespace

Result<WebView2Loader> WebView2Loader::load(const std::filesystem::path& folder)
{
    auto bytes = loader_resource();
    if (!bytes)
        return fail(std::move(bytes).error());
    auto file = folder / win32::to_utf16(loader_file_name);
    if (!holds(file, *bytes)) {
        auto written = write_copy(file, *bytes);
        if (!written)
            return fail(std::move(written).error());
    }
    WebView2Loader loader;
    loader.m_module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader.m_module)
        return fail("Couldn't load " + win32::to_utf8(file.wstring()) + ": " + win32::describe(::GetLastError()));
    loader.m_create = reinterpret_cast<decltype(m_create)>(
        reinterpret_cast<void*>(::GetProcAddress(loader.m_module, "CreateCoreWebView2EnvironmentWithOptions")));
    loader.m_version = reinterpret_cast<decltype(m_version)>(
        reinterpret_cast<void*>(::GetProcAddress(loader.m_module, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!loader.m_create || !loader.m_version)
        return fail("The WebView2 loader " + win32::to_utf8(file.wstring()) + " lacks its entry points");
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

// The host's platform functions on Windows: the executable's folder (where
// launcher.json lives), starting the game and opening links through the
// Windows shell.
#include "host/platform/platform.hpp"

#include "host/navigation.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/platform/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace morvane::platform {

// Windows gives a program its standard handles and environment as they are,
// and ShellExecuteW passes the launcher's environment on: nothing to set up.
void init_process() {}

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit)
{
    // A folder or a device is refused before it is opened.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec)
        return fail(ec.message());
    if (status.type() != std::filesystem::file_type::regular)
        return fail("not a regular file");
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return std::unexpected(std::move(file).error());
    auto size = file->size();
    if (!size)
        return std::unexpected(std::move(size).error());
    auto too_large = "larger than " + std::to_string(limit) + " bytes";
    if (*size > limit)
        return fail(too_large);
    // One byte more than the limit shows a file that grew since the size was read.
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t total = 0;
    while (total < text.size()) {
        auto got = file->read_some(std::as_writable_bytes(std::span(text.data() + total, text.size() - total)));
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            break;
        total += *got;
    }
    if (total > limit)
        return fail(too_large);
    text.resize(total);
    return text;
}

std::optional<std::filesystem::path> executable_path()
{
    // The path can be longer than MAX_PATH; grow the buffer until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

struct ShellError {
    int code;
    std::string_view text;
};

// ShellExecute's own codes (it sets no last error for most of them).
constexpr auto shell_errors = std::to_array<ShellError>({
    {0, "The system is out of memory or resources."},
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {5, "Access is denied."},
    {8, "There is not enough memory to complete the operation."},
    {11, "The file is not a valid program."},
    {26, "A sharing violation occurred."},
    {27, "The file name association is incomplete or invalid."},
    {28, "The request timed out."},
    {29, "The request failed."},
    {30, "The request could not be processed because other requests were being processed."},
    {31, "There is no application associated with the given file name extension."},
    {32, "The specified DLL was not found."},
});

std::string describe_shell_code(int code)
{
    for (const auto& error : shell_errors) {
        if (error.code == code)
            return std::string(error.text);
    }
    return "ShellExecute code " + std::to_string(code);
}

int shell_execute(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory)
{
    // Every text is passed, the parameters even when empty; owner none, show 1.
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), directory.c_str(),
                                       SW_SHOWNORMAL);
    return static_cast<int>(reinterpret_cast<std::intptr_t>(result));
}

} // namespace

int shell_open(const std::filesystem::path& file, const std::string& parameters,
               const std::filesystem::path& directory)
{
    return shell_execute(file.wstring(), win32::to_utf16(parameters), directory.wstring());
}

Result<void> open_url(const std::string& url)
{
    // A drive letter ("C:\...") or a bare name would start a program: only
    // a URL with a scheme of two letters or more goes to the shell.
    auto colon = url.find(':');
    if (colon == std::string::npos || colon < 2)
        return fail("Couldn't open " + url + ": not a URL");
    // The URL ends up on the browser's command line: nothing in it may end
    // the argument there.
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", win32::to_utf16(command_line_safe_url(url)).c_str(), nullptr,
                                       nullptr, SW_SHOWNORMAL);
    int code = static_cast<int>(reinterpret_cast<std::intptr_t>(result));
    if (code <= shell_open_failure_limit)
        return fail("Couldn't open " + url + ": " + describe_shell_code(code));
    return {};
}

Result<std::filesystem::path> launcher_data_folder()
{
    PWSTR folder = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(result)) {
        ::CoTaskMemFree(folder);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
        return fail(std::string("Couldn't find the local application data folder (error ") + code + ")");
    }
    std::filesystem::path path(folder);
    ::CoTaskMemFree(folder);
    return path / L"MorvaneRO";
}

} // namespace morvane::platform

// The host's platform functions on Windows: the executable's folder (where
// launcher.json lives), starting the game and opening links through the
// Windows shell, and putting a newer launcher in place of the running one.
#include "host/platform/platform.hpp"
#include "host/platform/self_replace.hpp"

#include "host/navigation.hpp"
#include "host/platform/replace_steps_win32.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/platform/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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

namespace {

#ifdef MORVANE_REPLACE_STEP_HOOK
// Only the probe's own build of this file: it stops there to be killed.
void after_step(ReplaceStep step)
{
    replace_step_reached(step);
}
#else
void after_step(ReplaceStep) {}
#endif

// A path as the file functions take it. From MAX_PATH characters on, a full
// path gets the "\\?\" prefix, which lifts the limit where the system's long
// path setting is off (the prefix skips the system's clean-up of the path, so
// the path is made full and clean first). A program whose path is just under
// the limit has a side name over it.
std::wstring system_path(const std::filesystem::path& path)
{
    std::wstring text = path.wstring();
    if (text.size() < MAX_PATH || text.starts_with(LR"(\\?\)"))
        return text;
    std::error_code ec;
    auto full = std::filesystem::absolute(path, ec);
    if (ec)
        return text;
    text = full.lexically_normal().make_preferred().wstring();
    if (text.starts_with(LR"(\\)"))
        return LR"(\\?\UNC\)" + text.substr(2);
    return LR"(\\?\)" + text;
}

// The arguments of this process's command line as it was given, from the
// blank that ends the program's name: the program part is a run of
// characters up to the first blank outside double quotes (the C runtime's own
// rule for argv[0]). Empty when there are no arguments.
std::wstring_view arguments_as_given(std::wstring_view line)
{
    bool quoted = false;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        wchar_t c = line[i];
        if (c == L'"')
            quoted = !quoted;
        else if (!quoted && (c == L' ' || c == L'\t'))
            break;
    }
    return line.substr(i);
}

// A few of the system's texts name the file as "%1" ("%1 is not a valid
// Win32 application."): the program's own name stands there.
Result<void> replace_failed(DWORD code, const std::filesystem::path& program)
{
    auto text = win32::describe(code);
    if (auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, win32::to_utf8(program.filename().wstring()));
    return fail(std::move(text));
}

// True when nothing is left under `path`: deleted now or not there.
bool delete_file(const std::wstring& path, DWORD& code)
{
    if (::DeleteFileW(path.c_str()))
        return true;
    code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace

std::filesystem::path replaced_program_path(const std::filesystem::path& program)
{
    auto side = program;
    side += L".old";
    return side;
}

Result<void> replace_and_restart(const std::filesystem::path& program, const std::filesystem::path& verified)
{
    const std::wstring real = system_path(program);
    const std::wstring side = system_path(replaced_program_path(program));
    const std::wstring fresh = system_path(verified);
    // The new program's command line: its own name, quoted, then this
    // process's arguments exactly as they were given. A Windows file name
    // holds no double quote.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    command_line += arguments_as_given(::GetCommandLineW());

    auto give_up = [&](DWORD code) {
        DWORD ignored = 0;
        delete_file(fresh, ignored);
        return replace_failed(code, program);
    };

    // The new file must be there and movable before the running program is
    // touched: opened for deleting (as a rename does), it fails here when it
    // is missing or someone (a virus scanner reading it) holds it without
    // letting others rename it.
    HANDLE movable = ::CreateFileW(fresh.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (movable == INVALID_HANDLE_VALUE)
        return give_up(::GetLastError());
    ::CloseHandle(movable);

    // A side file an earlier replace left (its program ended since, or the
    // removal gave up) is in the way of the rename. When it cannot go (its
    // program is still running, or a scanner holds it), nothing is changed:
    // the next start removes it and the next check tries again.
    DWORD code = 0;
    if (!delete_file(side, code))
        return give_up(code);
    after_step(ReplaceStep::old_side_file_removed);

    // A running program can be renamed, but not deleted or written over. The
    // two renames follow each other with nothing in between: until the second
    // one, no file carries the program's name.
    if (!::MoveFileExW(real.c_str(), side.c_str(), 0))
        return give_up(::GetLastError());
    after_step(ReplaceStep::program_renamed);
    if (!::MoveFileExW(fresh.c_str(), real.c_str(), 0)) {
        code = ::GetLastError();
        // The rename just made, undone at once. Should that fail too (someone
        // opened the old file in between without letting others rename it),
        // the folder is left as after a kill between the two renames.
        ::MoveFileExW(side.c_str(), real.c_str(), MOVEFILE_REPLACE_EXISTING);
        return give_up(code);
    }
    after_step(ReplaceStep::new_file_in_place);

    // Same arguments; no current folder given, so the new program gets this
    // one's; no handles inherited; the environment is this process's.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(real.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &started)) {
        code = ::GetLastError();
        // The old program goes back over the new file, which leaves no copy
        // of it. Should that fail (a scanner holding the new file), the new
        // launcher stays under the real name and the next start removes the
        // side file.
        ::MoveFileExW(side.c_str(), real.c_str(), MOVEFILE_REPLACE_EXISTING);
        return replace_failed(code, program);
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    after_step(ReplaceStep::new_program_started);
    return {};
}

void remove_replaced_program(const std::filesystem::path& program)
{
    std::wstring side = system_path(replaced_program_path(program));
    // Access denied is what a running program's file answers, sharing
    // violation a file someone holds open; anything else will not pass by
    // waiting.
    auto removed_or_hopeless = [](const std::wstring& path) {
        DWORD code = 0;
        return delete_file(path, code) || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION);
    };
    if (removed_or_hopeless(side))
        return;
    // The old program is ending: it usually has within a second. Without a
    // thread to spare, the next start tries again.
    try {
        std::thread([side = std::move(side), removed_or_hopeless] {
            for (int attempt = 0; attempt < 40; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (removed_or_hopeless(side))
                    return;
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace morvane::platform

#include "tests/support/system.hpp"

#include "patching/platform/win32_text.hpp"

#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace morvane::test {

// Windows has no per-process cap on file sizes (a disk quota needs an
// administrator and a volume of its own), so the limit stays inactive.
FileSizeLimit::FileSizeLimit(std::uint64_t) {}

FileSizeLimit::~FileSizeLimit() = default;

std::size_t open_files()
{
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

// Windows refuses both writing to a folder and renaming onto one as a denied access.
std::string system_text(Failure failure)
{
    return win32::describe(failure == Failure::missing_folder ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
}

// Wine's ntdll exports its version; Windows' does not.
bool running_under_wine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// std::system returns the program's exit code itself.
int system_exit_status(int raw)
{
    return raw;
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& folder) : m_folder(folder)
{
    std::filesystem::create_directories(folder);
}

ReadOnlyFolder::~ReadOnlyFolder() = default;

namespace {

// The fixed part of a mount point's reparse data (REPARSE_DATA_BUFFER, whose
// declaration MinGW keeps in the driver headers).
struct MountPointHeader {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
};

bool is_link(const std::filesystem::path& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction: an empty folder given a mount point that names `target`.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target)
{
    if (!::CreateDirectoryW(link.c_str(), nullptr))
        return false;
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ::RemoveDirectoryW(link.c_str());
        return false;
    }
    std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
    std::wstring print = std::filesystem::absolute(target).wstring();
    std::wstring names = substitute + L'\0' + print + L'\0';
    std::vector<char> buffer(sizeof(MountPointHeader) + names.size() * sizeof(wchar_t));
    MountPointHeader header{};
    header.tag = IO_REPARSE_TAG_MOUNT_POINT;
    header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    header.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    header.data_length = static_cast<WORD>(buffer.size() - 8);
    std::memcpy(buffer.data(), &header, sizeof header);
    std::memcpy(buffer.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));
    DWORD returned = 0;
    BOOL made = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                  0, &returned, nullptr);
    ::CloseHandle(h);
    if (!made)
        ::RemoveDirectoryW(link.c_str());
    return made && is_link(link);
}

// Under Wine: "ln -s" run on the Unix side, the paths in Wine's Unix form.
bool make_unix_link(const std::filesystem::path& link, const std::filesystem::path& target)
{
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name)
        return false;
    auto to_unix = [&](const std::filesystem::path& path) {
        char* name = unix_name(std::filesystem::absolute(path).c_str());
        std::string out = name ? name : "";
        if (name)
            ::HeapFree(::GetProcessHeap(), 0, name);
        return out;
    };
    std::string from = to_unix(target);
    std::string to = to_unix(link);
    if (from.empty() || to.empty())
        return false;
    // Split into arguments the Windows way: double quotes.
    std::wstring command = L"/bin/ln -s \"" + std::filesystem::path(from).wstring() + L"\" \""
                           + std::filesystem::path(to).wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::WaitForSingleObject(process.hProcess, 30000);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Wine's handle of a Unix program may be signalled before it has run:
    // the link itself tells, once it is there.
    for (int tries = 0; tries < 100 && !is_link(link); ++tries)
        ::Sleep(50);
    return is_link(link);
}

} // namespace

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target)
{
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Wine answers TRUE and makes nothing: the link is looked for.
    if (::CreateSymbolicLinkW(link.c_str(), std::filesystem::absolute(target).c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged)
        && is_link(link))
        return true;
    if (make_junction(link, target))
        return true;
    return running_under_wine() && make_unix_link(link, target);
}

bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target)
{
    // Wine 8 makes no link to a file, and a file linked on its Unix side
    // held the suite up: none is made there.
    if (running_under_wine())
        return false;
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    return ::CreateSymbolicLinkW(link.c_str(), std::filesystem::absolute(target).c_str(), unprivileged)
           && is_link(link);
}

bool make_fifo(const std::filesystem::path&)
{
    return false;
}

bool finishes_without_a_writer(const std::filesystem::path&, const std::function<void()>& read)
{
    read();
    return true;
}

bool link_to_endless_device(const std::filesystem::path&)
{
    return false;
}

} // namespace morvane::test

#include "tests/support/system.hpp"

#include "patching/platform/win32_text.hpp"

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

bool make_fifo(const std::filesystem::path&)
{
    return false;
}

// The C++ library here has no symbolic links; the system call makes them.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link)
{
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link)
{
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

} // namespace morvane::test

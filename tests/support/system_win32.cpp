#include "tests/support/system.hpp"

#include <windows.h>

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

// std::system returns the program's exit code itself.
int system_exit_status(int raw)
{
    return raw;
}

} // namespace morvane::test

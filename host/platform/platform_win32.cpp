// The host's platform functions on Windows. For now only what morvane-patch
// needs (the executable's folder, where launcher.json lives); shell_open and
// open_url arrive with the Windows launcher window, and until then a program
// that calls them does not link.
#include "host/platform/platform.hpp"

#include <windows.h>

#include <string>

namespace morvane::platform {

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

} // namespace morvane::platform

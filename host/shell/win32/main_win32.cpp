// morvane-launcher.exe: the game launcher and patcher for Windows. It takes no
// options.

#include "host/shell/shell.hpp"
#include "host/shell/win32/co_task_text_win32.hpp"

#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    // The launcher lives in the game folder, which others may write to: the
    // system DLLs it loads (all but KERNEL32 and msvcrt are delay-loaded,
    // see cmake/delay_load.cmake) come from the system folder only, never from
    // beside the program.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Wine 8's WinHTTP delay-loads crypt32 (which imports bcrypt) on Wine's
    // default path, beside the program, whatever the line above said
    // (LdrResolveDelayLoadedAPI ignores the default directories); Windows'
    // loader does not. Loaded from the system folder first, it is found
    // there. Drop this when Wine's loader honours SetDefaultDllDirectories.
    ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i)
        arguments.push_back(morvane::win32::to_utf8(wide[i]));
    ::LocalFree(wide);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return morvane::shell::run(static_cast<int>(arguments.size()), argv.data(), {});
}

// morvane-launcher.exe: the game launcher and patcher for Windows. It takes no
// options.

#include "host/shell/shell.hpp"
#include "host/shell/win32/co_task_text_win32.hpp"

#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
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

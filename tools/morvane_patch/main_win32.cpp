// The process entry of morvane-patch on Windows. The command line is read as
// UTF-16 (wmain) and turned into UTF-8, which is what the rest of the program
// speaks; the console is switched to UTF-8 output so that names like
// "C:\Users\Jürgen" print as they are. The bar needs a console that
// understands the erase-line sequence (virtual terminal processing); anything
// else (a pipe, a file, an old console) gets plain lines.
#include "tools/morvane_patch/program.hpp"

#include "patching/platform/win32_text.hpp"

#include <string>
#include <vector>

namespace {

morvane::tools::ProgressStyle stdout_style()
{
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode))
        return morvane::tools::ProgressStyle::lines;
    if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return morvane::tools::ProgressStyle::lines;
    return morvane::tools::ProgressStyle::bar;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(morvane::win32::to_utf8(argv[i]));
    return morvane::tools::run_program(args, stdout_style());
}

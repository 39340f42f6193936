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

// The console's output code page belongs to the console, not to us: it is
// set back when the program ends, so the shell that started us is unchanged.
class Utf8Console {
public:
    Utf8Console() : m_saved(::GetConsoleOutputCP()) { ::SetConsoleOutputCP(CP_UTF8); }
    ~Utf8Console()
    {
        if (m_saved != 0)
            ::SetConsoleOutputCP(m_saved);
    }
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    UINT m_saved;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // The program may be run from the game folder, which others may write
    // to: the system DLLs it loads (all but KERNEL32 and msvcrt are
    // delay-loaded, see cmake/delay_load.cmake) come from the system folder
    // only, never from beside the program.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Wine 8's WinHTTP delay-loads crypt32 (which imports bcrypt) on Wine's
    // default path, beside the program, whatever the line above said
    // (LdrResolveDelayLoadedAPI ignores the default directories); Windows'
    // loader does not. Loaded from the system folder first, it is found
    // there. Drop this when Wine's loader honours SetDefaultDllDirectories.
    ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    Utf8Console console;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(morvane::win32::to_utf8(argv[i]));
    return morvane::tools::run_program(args, stdout_style());
}

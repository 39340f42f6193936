// A stand-in for the launcher in the test of its replacement under Wine
// (self_replace_wine.sh), built twice: MORVANE_PROBE_VERSION tells the builds
// apart. Both are linked with the platform functions the launcher uses, in a
// build of them that calls replace_step_reached after each step of the swap.
//
// Every start appends to LOG/version<V>.log (LOG is $MORVANE_PROBE_LOG):
//   start <version>
//   cwd <the working folder>
//   arg <argument>              one line per argument after the program's name
// Version 1, given $MORVANE_PROBE_VERIFIED (a file name beside the program),
// replaces itself with that file, holding an inheritable handle to
// LOG/inheritable.txt whose value it passes on in $MORVANE_PROBE_HANDLE:
//   step <N>                    after each step of the swap it got through
//   replaced | replace failed: <the error line>
//   ended <tick>                after $MORVANE_PROBE_LINGER_MS more milliseconds
// Before it, $MORVANE_PROBE_HOLD (program | verified | side) opens that file
// without letting others delete or rename it, for as long as the probe runs;
// $MORVANE_PROBE_STOP_AT=N makes it write "stopped at N" after step N and
// wait to be killed, and $MORVANE_PROBE_QUARANTINE=1 renames the verified file
// to <name>.quarantined between the two renames of the swap, as a virus
// scanner taking it away would.
// Version 2 removes the side file as the launcher does once its page shows:
//   inherited handle: none | <LOG/inheritable.txt, when $MORVANE_PROBE_HANDLE names it here>
//   removing <tick>
//   side after the first attempt: present | absent
//   side gone | side still there    (after waiting up to 30 s)
// $MORVANE_PROBE_DESCRIBE="CODE..." only writes "describe CODE <the system's
// text for it>" for each code.
#include "host/platform/platform.hpp"
#include "host/platform/replace_steps_win32.hpp"
#include "host/platform/self_replace.hpp"
#include "patching/platform/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::optional<std::wstring> variable(const wchar_t* name)
{
    wchar_t buffer[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
    if (n == 0 || n >= std::size(buffer))
        return std::nullopt;
    return std::wstring(buffer, n);
}

void log(const std::string& line)
{
    static const auto path = [] {
        auto folder = variable(L"MORVANE_PROBE_LOG");
        return std::filesystem::path(folder.value_or(L".")) / (L"version" MORVANE_PROBE_VERSION L".log");
    }();
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        std::exit(3);
    std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

std::string tick()
{
    return std::to_string(::GetTickCount64());
}

int g_stop_at = 0;
std::filesystem::path g_quarantined;

} // namespace

void morvane::platform::replace_step_reached(ReplaceStep step)
{
    log("step " + std::to_string(static_cast<int>(step)));
    if (step == ReplaceStep::program_renamed && !g_quarantined.empty()) {
        auto verified = g_quarantined;
        verified.replace_extension();
        if (!::MoveFileExW(verified.c_str(), g_quarantined.c_str(), 0))
            log("quarantine failed");
    }
    if (static_cast<int>(step) != g_stop_at)
        return;
    log("stopped at " + std::to_string(g_stop_at));
    ::Sleep(INFINITE);
}

int main()
{
    using namespace morvane;
    if (auto codes = variable(L"MORVANE_PROBE_DESCRIBE")) {
        std::wistringstream list(*codes);
        for (DWORD code = 0; list >> code;)
            log("describe " + std::to_string(code) + " " + win32::describe(code));
        return 0;
    }

    log("start " MORVANE_PROBE_VERSION);
    log("cwd " + win32::to_utf8(std::filesystem::current_path().wstring()));
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i)
        log("arg " + win32::to_utf8(argv[i]));
    ::LocalFree(argv);

    auto program = platform::executable_path();
    if (!program)
        return 4;
    auto side = platform::replaced_program_path(*program);

    if (std::string(MORVANE_PROBE_VERSION) == "2") {
        std::string inherited = "none";
        if (auto value = variable(L"MORVANE_PROBE_HANDLE")) {
            auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(*value)));
            wchar_t name[MAX_PATH * 4];
            DWORD n = ::GetFinalPathNameByHandleW(handle, name, static_cast<DWORD>(std::size(name)), 0);
            // The same number may be one of this process's own handles.
            std::wstring_view named(name, n < std::size(name) ? n : 0);
            if (named.ends_with(L"\\inheritable.txt"))
                inherited = win32::to_utf8(named);
        }
        log("inherited handle: " + inherited);
        log("removing " + tick());
        platform::remove_replaced_program(*program);
        log(std::string("side after the first attempt: ") + (std::filesystem::exists(side) ? "present" : "absent"));
        for (int i = 0; i < 300 && std::filesystem::exists(side); ++i)
            ::Sleep(100);
        log(std::filesystem::exists(side) ? "side still there" : "side gone");
        return 0;
    }

    auto verified_name = variable(L"MORVANE_PROBE_VERIFIED");
    if (!verified_name)
        return 0;
    auto verified = program->parent_path() / *verified_name;
    if (auto stop = variable(L"MORVANE_PROBE_STOP_AT"))
        g_stop_at = std::stoi(*stop);
    if (variable(L"MORVANE_PROBE_QUARANTINE")) {
        g_quarantined = verified;
        g_quarantined += L".quarantined";
    }
    if (auto hold = variable(L"MORVANE_PROBE_HOLD")) {
        auto held = *hold == L"program" ? *program : *hold == L"side" ? side : verified;
        // Left open until the process ends.
        HANDLE file = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 5;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    auto marker = std::filesystem::path(variable(L"MORVANE_PROBE_LOG").value_or(L".")) / L"inheritable.txt";
    HANDLE marked = ::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marked == INVALID_HANDLE_VALUE)
        return 6;
    ::SetEnvironmentVariableW(L"MORVANE_PROBE_HANDLE",
                              std::to_wstring(reinterpret_cast<std::uintptr_t>(marked)).c_str());

    auto replaced = platform::replace_and_restart(*program, verified);
    log(replaced ? std::string("replaced") : "replace failed: " + replaced.error());
    if (auto linger = variable(L"MORVANE_PROBE_LINGER_MS"))
        ::Sleep(static_cast<DWORD>(std::stoul(*linger)));
    log("ended " + tick());
    return replaced ? 0 : 1;
}

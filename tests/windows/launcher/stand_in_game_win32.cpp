// The stand-in game of the launch tests: appends one JSON line to
// stand-in-record.jsonl beside itself with its arguments (as Windows splits
// its command line) and its working folder, then ends.

#include "patching/platform/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

int main()
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    nlohmann::json arguments = nlohmann::json::array();
    for (int i = 1; wide && i < count; ++i)
        arguments.push_back(morvane::win32::to_utf8(wide[i]));
    ::LocalFree(wide);

    wchar_t folder[32768];
    DWORD length = ::GetCurrentDirectoryW(32768, folder);
    wchar_t self[32768];
    DWORD self_length = ::GetModuleFileNameW(nullptr, self, 32768);
    nlohmann::json record{{"args", arguments},
                          {"cwd", morvane::win32::to_utf8(std::wstring_view(folder, length))}};
    auto record_file = std::filesystem::path(std::wstring(self, self_length)).parent_path() / L"stand-in-record.jsonl";
    std::ofstream(record_file, std::ios::app) << record.dump() << '\n';
    return 0;
}

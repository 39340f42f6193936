#include "host/shell/win32/browser_overrides_win32.hpp"

#include "patching/platform/win32_text.hpp"

#include <cwctype>
#include <string_view>

namespace morvane::shell {
namespace {

bool starts_with_webview2(std::wstring_view name)
{
    constexpr std::wstring_view prefix = L"WEBVIEW2_";
    if (name.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(name[i]) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> clear_webview2_overrides()
{
    // Collected first: the block must not change while it is read.
    std::vector<std::wstring> names;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry && *entry; entry += std::wstring_view(entry).size() + 1) {
        std::wstring_view text(entry);
        // "=C:=C:\Games": the current folder of each drive, not a variable.
        auto equals = text.find(L'=', 1);
        if (equals != std::wstring_view::npos && starts_with_webview2(text.substr(0, equals)))
            names.emplace_back(text.substr(0, equals));
    }
    if (block)
        ::FreeEnvironmentStringsW(block);
    std::vector<std::string> cleared;
    for (const auto& name : names) {
        if (::SetEnvironmentVariableW(name.c_str(), nullptr))
            cleared.push_back(win32::to_utf8(name));
    }
    return cleared;
}

} // namespace morvane::shell

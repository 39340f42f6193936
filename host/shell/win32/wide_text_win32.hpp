#pragma once
// UTF-8 ↔ UTF-16 at the Windows API, for the shell's own *_win32.cpp files.

#include <windows.h>
#include <objbase.h>

#include <string>
#include <string_view>

namespace morvane::shell {

[[nodiscard]] inline std::wstring widen(std::string_view text)
{
    if (text.empty())
        return {};
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

[[nodiscard]] inline std::string narrow(std::wstring_view text)
{
    if (text.empty())
        return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                          nullptr);
    return utf8;
}

// A string the WebView2 API allocated with CoTaskMemAlloc.
class CoTaskText {
public:
    CoTaskText() = default;
    ~CoTaskText() { ::CoTaskMemFree(m_text); }
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;

    [[nodiscard]] LPWSTR* put() { return &m_text; }
    [[nodiscard]] std::string utf8() const { return m_text ? narrow(m_text) : std::string(); }
    [[nodiscard]] bool empty() const { return !m_text || !*m_text; }

private:
    LPWSTR m_text = nullptr;
};

} // namespace morvane::shell

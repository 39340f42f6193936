#pragma once
// Text at the Windows seam: the engine speaks UTF-8, Windows speaks UTF-16.
// Only the *_win32.cpp files include this header.

#include <windows.h>

#include <string>
#include <string_view>

namespace morvane::win32 {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] inline std::wstring to_utf16(std::string_view text)
{
    if (text.empty())
        return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
[[nodiscard]] inline std::string to_utf8(std::wstring_view text)
{
    if (text.empty())
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's own one-line description of an error code ("Access is
// denied."), from `module`'s message table when one is given (WinHTTP keeps
// its messages in winhttp.dll), else from the system's. A code without a
// message reads "error N".
[[nodiscard]] inline std::string describe(DWORD code, HMODULE module = nullptr)
{
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS
                  | (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer)
        text = to_utf8(std::wstring_view(buffer, n));
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return text;
}

} // namespace morvane::win32

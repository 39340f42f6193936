#pragma once
// A string that the WebView2 API allocated with CoTaskMemAlloc, freed on
// every path, read as UTF-8.

#include "patching/platform/win32_text.hpp"

#include <windows.h>
#include <objbase.h>

#include <string>

namespace morvane::shell {

class CoTaskText {
public:
    CoTaskText() = default;
    ~CoTaskText() { ::CoTaskMemFree(m_text); }
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;

    [[nodiscard]] LPWSTR* put() { return &m_text; }
    [[nodiscard]] std::string utf8() const { return m_text ? win32::to_utf8(m_text) : std::string(); }
    [[nodiscard]] bool empty() const { return !m_text || !*m_text; }

private:
    LPWSTR m_text = nullptr;
};

} // namespace morvane::shell

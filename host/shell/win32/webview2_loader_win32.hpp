#pragma once
// The WebView2 loader, which finds the installed WebView2 runtime. It travels
// inside the launcher as a resource, so the player gets one file: at start it
// is written once to the player's local application data and loaded from
// there (see README.md, "One file").

#include "patching/result.hpp"

#include <webview2_uuids.h>

#include <filesystem>
#include <string>

namespace morvane::shell {

class WebView2Loader {
public:
    // Writes the loader of the program's resources to `folder` unless an
    // identical copy is there, and loads it. Errors: one line naming the step
    // and the file, with the system's own description.
    [[nodiscard]] static Result<WebView2Loader> load(const std::filesystem::path& folder);

    // The module is never unloaded: the runtime's threads run code of the
    // loader until the process ends.
    WebView2Loader(WebView2Loader&&) = default;
    WebView2Loader& operator=(WebView2Loader&&) = delete;
    WebView2Loader(const WebView2Loader&) = delete;

    // The version of the installed runtime, or an error when none is installed.
    [[nodiscard]] Result<std::string> runtime_version() const;

    // Starts creating the environment; `handler` is called on this thread.
    [[nodiscard]] HRESULT create_environment(const std::wstring& user_data_folder,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    WebView2Loader() = default;

    HMODULE m_module = nullptr;
    decltype(&::CreateCoreWebView2EnvironmentWithOptions) m_create = nullptr;
    decltype(&::GetAvailableCoreWebView2BrowserVersionString) m_version = nullptr;
};

// The loader's resource in the program (RCDATA).
inline constexpr int webview2_loader_resource = 201;

} // namespace morvane::shell

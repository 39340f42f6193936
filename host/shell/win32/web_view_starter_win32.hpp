#pragma once
// Where the shell's web view comes from: the installed WebView2 runtime,
// found by the loader (web_view_starter_webview2_win32.cpp), in the launcher;
// a stand-in that a test drives, in the shell's own tests. Everything else of
// the shell is the same program in both.

#include "patching/result.hpp"

#include <webview2_uuids.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace morvane::shell {

class WebViewStarter {
public:
    virtual ~WebViewStarter() = default;

    // The version of the installed runtime, or an error when none is installed.
    [[nodiscard]] virtual Result<std::string> runtime_version() const = 0;

    // Starts creating an environment whose profile lives in
    // `user_data_folder`; `handler` is called on this thread.
    [[nodiscard]] virtual HRESULT create_environment(
        const std::wstring& user_data_folder,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const = 0;

    // How long creating the environment and its controller may take before
    // the start counts as failed.
    [[nodiscard]] virtual std::chrono::milliseconds start_timeout() const = 0;
};

// The starter of this program. `data_folder` is the player's local folder of
// the launcher, where the loader keeps its copy. Errors are one line.
[[nodiscard]] Result<std::unique_ptr<WebViewStarter>> open_web_view_starter(const std::filesystem::path& data_folder);

} // namespace morvane::shell

#pragma once
// The WebView2 loader, which finds the installed WebView2 runtime. It travels
// inside the launcher as a resource, so the player gets one file: at start it
// is written once to the player's local application data and loaded from
// there (see README.md, "One file").

#include "patching/result.hpp"

#include <webview2_uuids.h>

#include <filesystem>
#include <span>
#include <string>

namespace morvane::shell {

// The loader's copy on disk, held open so that other programs may read it but
// neither write, rename nor delete it: the bytes that were compared are the
// bytes that get loaded.
class PinnedLoaderCopy {
public:
    PinnedLoaderCopy(PinnedLoaderCopy&& other) noexcept;
    PinnedLoaderCopy& operator=(PinnedLoaderCopy&&) = delete;
    PinnedLoaderCopy(const PinnedLoaderCopy&) = delete;
    ~PinnedLoaderCopy();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    friend Result<PinnedLoaderCopy> pin_loader_copy(const std::filesystem::path&, std::span<const char>);
    PinnedLoaderCopy(HANDLE file, std::filesystem::path path) : m_file(file), m_path(std::move(path)) {}

    HANDLE m_file;
    std::filesystem::path m_path;
};

// Makes `folder`\WebView2Loader-<SDK version>.dll hold exactly `bytes`
// (creating the folder, and writing the copy beside it and renaming it into
// place when it is missing or differs) and returns it pinned. Errors, with
// the system's own description:
//   "Couldn't create " + folder + ": " + description
//   "Couldn't write " + file + ": " + description     (no *.tmp is left behind)
//   "The WebView2 loader copy " + file + " changed while it was written"
[[nodiscard]] Result<PinnedLoaderCopy> pin_loader_copy(const std::filesystem::path& folder, std::span<const char> bytes);

class WebView2Loader {
public:
    // Pins the copy of the loader in the program's resources in `folder`
    // and loads it (pin_loader_copy, then load(PinnedLoaderCopy)).
    [[nodiscard]] static Result<WebView2Loader> load(const std::filesystem::path& folder);
    // Loads the pinned copy by its full path, resolving the loader's own
    // imports from the system folder only (never from the copy's folder,
    // which the user can write), and keeps it pinned. Errors:
    //   "Couldn't load " + file + ": " + description
    //   "The WebView2 loader " + file + " lacks its entry points"
    [[nodiscard]] static Result<WebView2Loader> load(PinnedLoaderCopy copy);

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
    explicit WebView2Loader(PinnedLoaderCopy copy) : m_copy(std::move(copy)) {}

    PinnedLoaderCopy m_copy;
    HMODULE m_module = nullptr;
    decltype(&::CreateCoreWebView2EnvironmentWithOptions) m_create = nullptr;
    decltype(&::GetAvailableCoreWebView2BrowserVersionString) m_version = nullptr;
};

// The loader's resource in the program (RCDATA).
inline constexpr int webview2_loader_resource = 201;

// The copy's file name: it carries the SDK's version, so launchers built with
// another SDK never load each other's copy.
inline constexpr std::string_view webview2_loader_file_name = "WebView2Loader-" MORVANE_WEBVIEW2_VERSION ".dll";

} // namespace morvane::shell

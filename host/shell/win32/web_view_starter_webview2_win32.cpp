// The launcher's web view: the installed WebView2 runtime, through the loader
// copy of webview2_loader_win32.hpp.

#include "host/shell/win32/web_view_starter_win32.hpp"

#include "host/shell/win32/webview2_loader_win32.hpp"

namespace morvane::shell {
namespace {

// A cold start of the runtime on a slow disk takes some seconds; a minute
// without the web view means it is not coming.
constexpr std::chrono::seconds runtime_start_timeout{60};

class RuntimeStarter final : public WebViewStarter {
public:
    explicit RuntimeStarter(WebView2Loader loader) : m_loader(std::move(loader)) {}

    Result<std::string> runtime_version() const override { return m_loader.runtime_version(); }

    HRESULT create_environment(const std::wstring& user_data_folder,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const override
    {
        return m_loader.create_environment(user_data_folder, handler);
    }

    std::chrono::milliseconds start_timeout() const override { return runtime_start_timeout; }

private:
    WebView2Loader m_loader;
};

} // namespace

Result<std::unique_ptr<WebViewStarter>> open_web_view_starter(const std::filesystem::path& data_folder)
{
    auto loader = WebView2Loader::load(data_folder);
    if (!loader)
        return std::unexpected(std::move(loader).error());
    return std::make_unique<RuntimeStarter>(std::move(*loader));
}

} // namespace morvane::shell

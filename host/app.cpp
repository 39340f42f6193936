#include "host/app.hpp"

#include "host/platform/platform.hpp"

namespace morvane {

Result<void> HostApp::open_url(const std::string& url)
{
    return platform::open_url(url);
}

int HostApp::shell_open(const std::filesystem::path& file, const std::string& parameters,
                        const std::filesystem::path& directory)
{
    return platform::shell_open(file, parameters, directory);
}

Result<std::filesystem::path> HostApp::data_dir() const
{
    return platform::launcher_data_folder();
}

} // namespace morvane

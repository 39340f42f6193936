#include "host/app.hpp"

#include "host/platform/platform.hpp"
#include "host/platform/self_replace.hpp"
#include "host/version.hpp"

#include <cstdlib>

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

std::optional<std::filesystem::path> HostApp::program_path() const
{
    return platform::executable_path();
}

std::string HostApp::program_version() const
{
    return std::string(launcher_version());
}

Result<void> HostApp::replace_program(const std::filesystem::path& program, const std::filesystem::path& verified)
{
    auto replaced = platform::replace_and_restart(program, verified);
    if (!replaced)
        return replaced;
    // The new program is running and owns the window's place: this one ends
    // without tearing anything down, as a killed process would.
    std::_Exit(0);
}

void HostApp::remove_replaced_program(const std::filesystem::path& program)
{
    platform::remove_replaced_program(program);
}

Result<std::filesystem::path> HostApp::data_dir() const
{
    return platform::launcher_data_folder();
}

} // namespace morvane

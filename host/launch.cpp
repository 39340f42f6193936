#include "host/launch.hpp"

#include "patching/platform/file_io.hpp"

namespace morvane {

std::filesystem::path game_executable_path(const std::filesystem::path& folder, const std::string& game_exe)
{
    return folder / game_exe;
}

std::string join_game_args(const std::vector<std::string>& args)
{
    std::string joined;
    for (const auto& arg : args) {
        if (&arg != &args.front())
            joined += ' ';
        joined += arg;
    }
    return joined;
}

Result<void> launch_game(HostApp& app)
{
    auto config = load_config(app.launcher_dir());
    auto folder = game_folder(config, app.launcher_dir());
    auto executable = game_executable_path(folder, config.game_exe);
    // Anything that exists passes, a folder included: the shell decides what
    // opening it means.
    if (!fileio::exists(executable))
        return fail("Can't find " + config.game_exe + " in the game folder.");

    int code = app.shell_open(executable, join_game_args(config.game_args), folder);
    if (code <= 32)
        return fail("Couldn't start the game (ShellExecute code " + std::to_string(code) + ")");
    app.request_exit(0);
    return {};
}

} // namespace morvane

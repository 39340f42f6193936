#include "host/launch.hpp"

#include "patching/plain_text.hpp"
#include "patching/platform/file_io.hpp"

#include <string_view>

namespace morvane {
namespace {

// A control character (a NUL above all) cuts or bends a path in the system's
// calls, and a space at either end names another file on Windows, which trims it.
bool is_plain_path_text(std::string_view text)
{
    return !has_control_character(text) && !text.starts_with(' ') && !text.ends_with(' ');
}

} // namespace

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
    auto missing = "Can't find " + escape_controls(config.game_exe) + " in the game folder.";
    if (!is_plain_path_text(config.game_exe) || !is_plain_path_text(config.game_dir))
        return fail(std::move(missing));
    auto folder = game_folder(config, app.launcher_dir());
    auto executable = game_executable_path(folder, config.game_exe);
    // Anything that exists passes, a folder included: the shell decides what
    // opening it means.
    if (!fileio::exists(executable))
        return fail(std::move(missing));

    int code = app.shell_open(executable, join_game_args(config.game_args), folder);
    if (code <= 32)
        return fail("Couldn't start the game (ShellExecute code " + std::to_string(code) + ")");
    app.request_exit(0);
    return {};
}

} // namespace morvane

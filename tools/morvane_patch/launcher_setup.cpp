#include "tools/morvane_patch/launcher_setup.hpp"

#include "patching/platform/file_io.hpp"
#include "tools/morvane_patch/args.hpp"

namespace morvane::tools {

Result<LauncherSetup> read_launcher_setup(std::span<const std::string> args, std::span<const std::string_view> known)
{
    auto parsed = parse_args(args, known);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    LauncherSetup setup;
    setup.help = parsed->help;
    if (setup.help)
        return setup;
    if (!parsed->positional.empty())
        return fail("Unexpected argument: " + parsed->positional.front());
    if (auto dir = parsed->last("--dir"))
        setup.launcher_dir = fileio::path_from_utf8(*dir);
    if (auto key = parsed->last("--public-key")) {
        // An empty value would quietly turn the check off.
        if (key->empty())
            return fail("--public-key needs a key");
        setup.public_key = *key;
    }
    setup.config = load_config(setup.launcher_dir);
    return setup;
}

} // namespace morvane::tools

#pragma once
// check, apply, verify and repair act as the launcher in a folder: they take
// the folder with --dir and, where the command checks a signed patch list, the
// key with --public-key, and read launcher.json there by the launcher's own
// rules. This is that reading, once for the four of them.

#include "host/config.hpp"
#include "patching/manifest/built_in_key.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane::tools {

// The launcher a command acts as.
struct LauncherSetup {
    std::filesystem::path launcher_dir = ".";  // --dir
    std::string public_key{built_in_manifest_key()};  // --public-key, else the key this program was built with
    LauncherConfig config;  // launcher.json in launcher_dir (the defaults when it is missing)
    bool help = false;  // "--help" or "-h" was given: nothing else was read
};

// Reads `args` with parse_args, accepting the options in `known` (--dir, and
// --public-key where the command takes it), then launcher.json in the folder.
// Takes no positional argument.
// Errors: parse_args's; "Unexpected argument: " ARG; "--public-key needs a key".
[[nodiscard]] Result<LauncherSetup> read_launcher_setup(std::span<const std::string> args,
                                                        std::span<const std::string_view> known);

} // namespace morvane::tools

#pragma once
// The launcher's settings, read from the optional launcher.json beside the
// executable, and the two folders derived from them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The one host behind every default address.
inline constexpr std::string_view default_host = "https://morvanero.net";

struct LauncherConfig {
    std::string server_name = "MorvaneRO";
    std::string manifest_url = std::string(default_host) + "/patcher/overlays/manifest.json";
    std::string news_url = std::string(default_host) + "/patcher/news.json";
    std::string game_exe = "MorvaneRO.exe";
    std::vector<std::string> game_args = {"-1rag1"};
    std::string discord_url = "https://discord.gg/morvanero";
    std::string website_url = std::string(default_host) + "/";
    std::string register_url = std::string(default_host) + "/";
    std::string game_dir;
};

inline constexpr std::string_view config_file_name = "launcher.json";

// A launcher.json larger than this is broken: it is not read at all.
inline constexpr std::uint64_t config_size_limit = 1024 * 1024;

// Decodes the text of a launcher.json. Any problem (not UTF-8, bad syntax, a
// byte-order mark, trailing text, a wrong type, null, a duplicate member, a
// top level that is not an object) gives the full defaults, never a mix.
[[nodiscard]] LauncherConfig parse_config(std::string_view text);

// Reads launcher.json from `launcher_dir`; a missing or unreadable file, one
// that is not a regular file (a pipe, a folder) or one larger than
// `config_size_limit` gives the defaults without being read. Never fails.
[[nodiscard]] LauncherConfig load_config(const std::filesystem::path& launcher_dir);

// Reads launcher.json from the launcher folder of the running program.
[[nodiscard]] LauncherConfig load_config();

// The folder that holds the running executable, or "." when it is unknown.
[[nodiscard]] std::filesystem::path launcher_folder();

// `game_dir` as given when it is not empty (not trimmed, not normalised; a
// relative path resolves against the current directory), else `launcher_dir`.
[[nodiscard]] std::filesystem::path game_folder(const LauncherConfig& config,
                                                const std::filesystem::path& launcher_dir);

// The get_config result: the nine members, always all present, in order.
[[nodiscard]] std::string config_json(const LauncherConfig& config);

} // namespace morvane

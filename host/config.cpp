#include "host/config.hpp"

#include "host/platform/platform.hpp"
#include "patching/json_strict.hpp"
#include "patching/platform/file_io.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace morvane {
namespace {

using json::Presence;

constexpr auto config_members = std::to_array<json::Member<LauncherConfig>>({
    json::member<&LauncherConfig::server_name, json::decode_string>("server_name", Presence::optional),
    json::member<&LauncherConfig::manifest_url, json::decode_string>("manifest_url", Presence::optional),
    json::member<&LauncherConfig::news_url, json::decode_string>("news_url", Presence::optional),
    json::member<&LauncherConfig::game_exe, json::decode_string>("game_exe", Presence::optional),
    json::member<&LauncherConfig::game_args, json::decode_string_array>("game_args", Presence::optional),
    json::member<&LauncherConfig::discord_url, json::decode_string>("discord_url", Presence::optional),
    json::member<&LauncherConfig::website_url, json::decode_string>("website_url", Presence::optional),
    json::member<&LauncherConfig::register_url, json::decode_string>("register_url", Presence::optional),
    json::member<&LauncherConfig::game_dir, json::decode_string>("game_dir", Presence::optional),
});

} // namespace

LauncherConfig parse_config(std::string_view text)
{
    if (!json::is_valid_utf8(text))
        return {};
    auto value = json::parse(text);
    // The array form is for records inside documents; the file itself must be an object.
    if (!value || !json::detail::as_object(*value))
        return {};
    auto config = json::decode_record<LauncherConfig>(*value, config_members, LauncherConfig{});
    return config ? std::move(*config) : LauncherConfig{};
}

LauncherConfig load_config(const std::filesystem::path& launcher_dir)
{
    auto text = fileio::read_file(launcher_dir / config_file_name);
    if (!text)
        return {};
    return parse_config(*text);
}

LauncherConfig load_config()
{
    return load_config(launcher_folder());
}

std::filesystem::path launcher_folder()
{
    auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path() || exe->parent_path().empty())
        return ".";
    return exe->parent_path();
}

std::filesystem::path game_folder(const LauncherConfig& config, const std::filesystem::path& launcher_dir)
{
    if (!config.game_dir.empty())
        return fileio::path_from_utf8(config.game_dir);
    return launcher_dir;
}

std::string config_json(const LauncherConfig& config)
{
    nlohmann::ordered_json j;
    j["server_name"] = config.server_name;
    j["manifest_url"] = config.manifest_url;
    j["news_url"] = config.news_url;
    j["game_exe"] = config.game_exe;
    j["game_args"] = config.game_args;
    j["discord_url"] = config.discord_url;
    j["website_url"] = config.website_url;
    j["register_url"] = config.register_url;
    j["game_dir"] = config.game_dir;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace morvane

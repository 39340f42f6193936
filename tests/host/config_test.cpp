// launcher.json: every file problem gives all defaults, never a mix.

#include "host/config.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using test::TempDir;

struct ConfigCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no launcher.json at all
    LauncherConfig expected;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

LauncherConfig with(auto change)
{
    LauncherConfig config;
    change(config);
    return config;
}

bool same(const LauncherConfig& a, const LauncherConfig& b)
{
    return a.server_name == b.server_name && a.manifest_url == b.manifest_url && a.news_url == b.news_url &&
           a.game_exe == b.game_exe && a.game_args == b.game_args && a.discord_url == b.discord_url &&
           a.website_url == b.website_url && a.register_url == b.register_url && a.game_dir == b.game_dir;
}

class LoadConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(LoadConfigTest, ReadsTheFileBesideTheLauncher)
{
    const auto& c = GetParam();
    TempDir dir;
    if (c.file)
        test::write_file(dir / "launcher.json", *c.file);
    auto config = load_config(dir.path());
    EXPECT_TRUE(same(config, c.expected)) << config_json(config) << "\nexpected " << config_json(c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfigTest,
    testing::Values(
        ConfigCase{"no_file", std::nullopt, LauncherConfig{}},
        ConfigCase{"empty_object", "{}", LauncherConfig{}},
        ConfigCase{"only_game_exe", R"({"game_exe":"Client.exe"})",
                   with([](auto& c) { c.game_exe = "Client.exe"; })},
        ConfigCase{"unknown_keys_ignored", R"({"theme":{"dark":[1,null]},"game_dir":"/g","x":null})",
                   with([](auto& c) { c.game_dir = "/g"; })},
        ConfigCase{"empty_strings_kept", R"({"discord_url":"","game_args":[]})",
                   with([](auto& c) {
                       c.discord_url = "";
                       c.game_args = {};
                   })},
        ConfigCase{"surrounding_whitespace", " \r\n\t{\"server_name\":\"S\"}\n ",
                   with([](auto& c) { c.server_name = "S"; })},
        ConfigCase{"byte_order_mark", "\xEF\xBB\xBF{\"game_exe\":\"Client.exe\"}", LauncherConfig{}},
        ConfigCase{"trailing_comma", R"({"game_exe":"Client.exe",})", LauncherConfig{}},
        ConfigCase{"game_dir_null", R"({"game_exe":"Client.exe","game_dir":null})", LauncherConfig{}},
        ConfigCase{"game_args_string", R"({"game_exe":"Client.exe","game_args":"-1rag1"})", LauncherConfig{}},
        ConfigCase{"game_args_number_inside", R"({"game_args":["-1rag1",1]})", LauncherConfig{}},
        ConfigCase{"duplicate_member", R"({"game_exe":"A.exe","game_exe":"B.exe"})", LauncherConfig{}},
        ConfigCase{"member_name_case", R"({"Game_Exe":"A.exe"})", LauncherConfig{}},
        ConfigCase{"top_level_array", R"(["MorvaneRO"])", LauncherConfig{}},
        ConfigCase{"top_level_string", R"("MorvaneRO")", LauncherConfig{}},
        ConfigCase{"trailing_text", R"({"game_exe":"A.exe"} x)", LauncherConfig{}},
        ConfigCase{"comment", "{/* c */\"game_exe\":\"A.exe\"}", LauncherConfig{}},
        ConfigCase{"not_utf8", "{\"server_name\":\"\xC3\x28\"}", LauncherConfig{}},
        ConfigCase{"empty_file", "", LauncherConfig{}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LoadConfig, DefaultsHaveOneArgumentAndNoGameDir)
{
    TempDir dir;
    auto config = load_config(dir.path());
    EXPECT_EQ(config.game_args, std::vector<std::string>{"-1rag1"});
    EXPECT_EQ(config.game_dir, "");
}

TEST(LoadConfig, OnlyTheLauncherFoldersFileCounts)
{
    TempDir launcher;
    TempDir game;
    test::write_file(launcher / "launcher.json", R"({"game_dir":")" + game.path().string() + R"("})");
    test::write_file(game / "launcher.json", R"({"game_exe":"Other.exe"})");
    auto config = load_config(launcher.path());
    EXPECT_EQ(config.game_exe, "MorvaneRO.exe");
    EXPECT_EQ(game_folder(config, launcher.path()), game.path());
}

TEST(GameFolder, GameDirAsGivenElseTheLauncherFolder)
{
    struct Case {
        const char* game_dir;
        const char* expected;
    };
    for (const auto& c : {Case{"", "/opt/launcher"}, Case{"/srv/ro", "/srv/ro"}, Case{"client", "client"},
                          Case{" /srv/ro/../ro ", " /srv/ro/../ro "}}) {
        SCOPED_TRACE(c.game_dir);
        LauncherConfig config;
        config.game_dir = c.game_dir;
        EXPECT_EQ(game_folder(config, "/opt/launcher").string(), c.expected);
    }
}

TEST(LauncherFolder, IsTheFolderOfTheRunningProgram)
{
    auto folder = launcher_folder();
    EXPECT_TRUE(std::filesystem::exists(folder / "host_config_test")) << folder;
}

} // namespace
} // namespace morvane

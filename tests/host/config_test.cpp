// launcher.json: every file problem gives all defaults, never a mix.

#include "host/config.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace morvane {
namespace {

using test::TempDir;

// Loads launcher.json from temporary folders and checks the LauncherConfig that load_config
// returns, then the folders that game_folder and launcher_folder give. Each table row pairs a file
// text with the full settings expected; the parameterised test writes the text, loads it and
// compares field by field. Separate tests cover what a text cannot express: file size, file kind,
// a pipe without a writer, and a second launcher.json in the game folder.
struct ConfigCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no launcher.json at all
    LauncherConfig expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ConfigCase's namespace.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Starts from the defaults and applies one change, so a row names only what differs and still
// checks that the other members kept their defaults.
LauncherConfig with(auto change)
{
    LauncherConfig config;
    change(config);
    return config;
}

// Compares member by member, so a member left out here could differ without failing a row. A new
// setting has to be added to this list.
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

// Several refused rows carry a usable game_exe beside the fault, so a loader that kept the good
// half would fail them. In duplicate_member neither A.exe nor B.exe wins. In not_utf8, C3 opens a
// two-byte sequence that 28 cannot continue. The names become test name suffixes, so they must be
// unique and use only letters, digits and underscores.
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
                       // A member given as empty is kept as empty. For game_args this differs from
                       // leaving it out, which gives the one default argument.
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

// `text` padded with spaces to exactly `size` bytes: still one valid object.
std::string padded(std::string text, std::size_t size)
{
    text.resize(size, ' ');
    return text;
}

TEST(LoadConfig, ReadsOnlyARegularFileOfAtMostOneMebibyte)
{
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        const char* server_name;  // what the load gives
    };
    const std::string named = R"({"server_name":"FromFile"})";
    // FromFile means the file was read; MorvaneRO is the default after a refusal. Links are
    // followed and the target decides: a link to real.json loads, a link to /dev/null does not.
    const std::vector<Case> cases = {
        {"exactly_the_limit",
         [&](const TempDir& d) { test::write_file(d / "launcher.json", padded(named, config_size_limit)); },
         "FromFile"},
        {"one_byte_over",
         [&](const TempDir& d) { test::write_file(d / "launcher.json", padded(named, config_size_limit + 1)); },
         "MorvaneRO"},
        {"far_over_and_broken", [&](const TempDir& d) { test::write_file(d / "launcher.json", std::string(3 << 20, '{')); },
         "MorvaneRO"},
        {"symlink_to_a_file",
         [&](const TempDir& d) {
             test::write_file(d / "real.json", named);
             std::filesystem::create_symlink(d / "real.json", d / "launcher.json");
         },
         "FromFile"},
        {"folder", [](const TempDir& d) { std::filesystem::create_directory(d / "launcher.json"); }, "MorvaneRO"},
        {"device", [](const TempDir& d) { std::filesystem::create_symlink("/dev/null", d / "launcher.json"); },
         "MorvaneRO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        EXPECT_EQ(load_config(dir.path()).server_name, c.server_name);
    }
}

TEST(LoadConfig, APipeGivesTheDefaultsWithoutWaitingForAWriter)
{
    TempDir dir;
    auto pipe = dir / "launcher.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // The detached thread may outlive the test body if the load blocks, so it shares ownership of
    // the promise and holds its own copy of the path.
    auto result = std::make_shared<std::promise<LauncherConfig>>();
    auto loaded = result->get_future();
    std::thread([result, launcher = dir.path()] { result->set_value(load_config(launcher)); }).detach();
    if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "load_config waits on a pipe";
        // Let the blocked reader go: a writer that leaves at once ends its read.
        int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK this open fails at once when no reader has the pipe open, so there may
        // be no descriptor to close.
        if (writer >= 0)
            ::close(writer);
    }
    EXPECT_EQ(loaded.get().server_name, "MorvaneRO");
}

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
    // The path goes into the JSON text unescaped, so it must contain no quote or backslash.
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
    // Only an empty game_dir falls back to the launcher folder. A relative one is not joined to
    // it, and the last row shows that spaces and `..` stay untouched.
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
    // The running program is this test, so its file must be called host_config_test; renaming the
    // build target breaks the check.
    EXPECT_TRUE(std::filesystem::exists(folder / "host_config_test")) << folder;
}

} // namespace
} // namespace morvane

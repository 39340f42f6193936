// Starting the game as launcher.json says, through the real platform start
// call and a stand-in game script.

#include "host/launch.hpp"
#include "tests/host/isolated_desktop.hpp"
#include "tests/host/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morvane {
namespace {

using test::RecordingApp;
using test::TempDir;

// Runs launch_game on temporary folders and checks the error text, the calls RecordingApp noted,
// and what the started script wrote about itself. The fixture makes a launcher folder and a second
// folder; a test puts scripts there, writes launcher.json if it needs one, launches, then waits
// for the script's record. A successful start brings an exit request with code 0, a failed one
// none. Two table tests pin down how the path and the parameter string are built.
TEST(GameExecutablePath, JoinsLikeOrdinaryPaths)
{
    struct Case {
        const char* folder;
        const char* game_exe;
        const char* expected;
    };
    // An absolute game_exe replaces the folder. An empty one leaves the folder ending in a single
    // slash, whether or not it had one.
    for (const auto& c : {Case{"/games/ro", "MorvaneRO.exe", "/games/ro/MorvaneRO.exe"},
                          Case{"/games/ro", "bin/client.exe", "/games/ro/bin/client.exe"},
                          Case{"/games/ro", "/opt/other/client", "/opt/other/client"},
                          Case{"/games/ro", "", "/games/ro/"}, Case{"/games/ro/", "", "/games/ro/"},
                          Case{"relative", "x.exe", "relative/x.exe"}}) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.game_exe);
        EXPECT_EQ(game_executable_path(c.folder, c.game_exe).string(), c.expected);
    }
}

TEST(JoinGameArgs, SingleSpacesAndNoQuoting)
{
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // Joining loses the argument borders: {"-1rag1", "-a b"} reads as three words afterwards. An
    // empty argument still gets its separator, hence the leading space in " x".
    for (const auto& c : {Case{{}, ""}, Case{{"-1rag1"}, "-1rag1"}, Case{{"-1rag1", "-a b"}, "-1rag1 -a b"},
                          Case{{"", "x"}, " x"}, Case{{"\"q\""}, "\"q\""}}) {
        EXPECT_EQ(join_game_args(c.args), c.expected);
    }
}

class LaunchGameTest : public testing::Test {
protected:
    // Replaces the whole file, so settings from an earlier call in the same test are gone and
    // members not named take their defaults.
    void configure(const nlohmann::json& settings) { test::write_file(launcher / "launcher.json", settings.dump()); }
    // The script renames its finished output into place, so the file is complete once it appears.
    // If it never does, the wait ends and the comparison fails.
    std::string record() { return test::wait_for_file(dir / "record.txt", "end\n"); }

    // Declaration order matters: the paths are built from dir, and app from launcher. The folders
    // themselves appear only in SetUp, after app is constructed.
    TempDir dir;
    std::filesystem::path launcher = dir / "launcher";
    std::filesystem::path elsewhere = dir / "elsewhere";
    RecordingApp app{launcher};

    void SetUp() override
    {
        std::filesystem::create_directories(launcher);
        std::filesystem::create_directories(elsewhere);
    }
};

TEST_F(LaunchGameTest, DefaultsStartTheClientBesideTheLauncherAndExit)
{
    test::write_stand_in_game(launcher / "MorvaneRO.exe", dir / "record.txt");
    auto launched = launch_game(app);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
    // The script prints its folder with pwd -P, which resolves links, so the expected path must be
    // canonical too.
    EXPECT_TRUE(record().starts_with("arg=-1rag1\ncwd=" + std::filesystem::canonical(launcher).string() + "\n"))
        << record();
}

TEST_F(LaunchGameTest, AnArgumentWithASpaceGivesThreeWords)
{
    test::write_stand_in_game(launcher / "MorvaneRO.exe", dir / "record.txt");
    configure({{"game_args", {"-1rag1", "-server main"}}});
    ASSERT_TRUE(launch_game(app));
    // The parameters travel as one string and are split at spaces on the way to the program, so
    // two configured arguments arrive as three.
    EXPECT_EQ(app.shell_opens.at(0).parameters, "-1rag1 -server main");
    EXPECT_TRUE(record().starts_with("arg=-1rag1\narg=-server\narg=main\ncwd=")) << record();
}

TEST_F(LaunchGameTest, MissingExecutableIsNamedAsConfiguredAndNothingStarts)
{
    for (const char* name : {"MorvaneRO.exe", "bin/Client Setup.exe", "../x.exe"}) {
        SCOPED_TRACE(name);
        configure({{"game_exe", name}});
        auto launched = launch_game(app);
        ASSERT_FALSE(launched);
        // The message repeats game_exe as written, not the joined path: ../x.exe stays ../x.exe.
        EXPECT_EQ(launched.error(), std::string("Can't find ") + name + " in the game folder.");
    }
    EXPECT_TRUE(app.shell_opens.empty());
    EXPECT_TRUE(app.exit_requests.empty());
}

TEST_F(LaunchGameTest, ControlCharactersAndEdgeSpacesCountAsMissing)
{
    // Each name would reach a real game if the system cut it at the NUL or
    // took the spaces as they are: the files are all there.
    test::write_stand_in_game(launcher / "MorvaneRO.exe", dir / "record.txt");
    test::write_stand_in_game(launcher / " MorvaneRO.exe", dir / "record.txt");
    test::write_stand_in_game(launcher / "MorvaneRO.exe ", dir / "record.txt");
    std::filesystem::create_directories(dir / "game ");
    test::write_stand_in_game(dir / "game " / "MorvaneRO.exe", dir / "record.txt");
    struct Case {
        const char* name;
        nlohmann::json settings;
        std::string error;
    };
    // The explicit length is needed: built from "\0" alone, the string would end at the NUL and be
    // empty.
    const std::string nul("\0", 1);
    const std::vector<Case> cases = {
        {"nul_in_game_exe", {{"game_exe", "MorvaneRO.exe" + nul + "junk"}},
         "Can't find MorvaneRO.exe\\u0000junk in the game folder."},
        {"line_feed_in_game_exe", {{"game_exe", "MorvaneRO.exe\n"}}, "Can't find MorvaneRO.exe\\u000a in the game folder."},
        {"tab_in_game_exe", {{"game_exe", "\tMorvaneRO.exe"}}, "Can't find \\u0009MorvaneRO.exe in the game folder."},
        {"delete_in_game_exe", {{"game_exe", "Morvane\x7fRO.exe"}}, "Can't find Morvane\\u007fRO.exe in the game folder."},
        {"leading_space_in_game_exe", {{"game_exe", " MorvaneRO.exe"}}, "Can't find  MorvaneRO.exe in the game folder."},
        {"trailing_space_in_game_exe", {{"game_exe", "MorvaneRO.exe "}}, "Can't find MorvaneRO.exe  in the game folder."},
        {"nul_in_game_dir", {{"game_dir", launcher.string() + nul + "x"}},
         "Can't find MorvaneRO.exe in the game folder."},
        {"trailing_space_in_game_dir", {{"game_dir", (dir / "game ").string()}},
         "Can't find MorvaneRO.exe in the game folder."},
        {"leading_space_in_game_dir", {{"game_dir", " " + launcher.string()}}, "Can't find MorvaneRO.exe in the game folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.settings);
        auto launched = launch_game(app);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.error);
    }
    EXPECT_TRUE(app.shell_opens.empty());
    EXPECT_TRUE(app.exit_requests.empty());

    // A space inside a name is an ordinary character.
    test::write_stand_in_game(launcher / "Morvane RO.exe", dir / "record.txt");
    configure({{"game_exe", "Morvane RO.exe"}});
    EXPECT_TRUE(launch_game(app));
    EXPECT_TRUE(record().starts_with("arg=-1rag1\n")) << record();
}

TEST_F(LaunchGameTest, GameDirElsewhereIsTheFolderAndTheWorkingFolder)
{
    // launcher.json counts only beside the launcher: the one in game_dir is not read.
    configure({{"game_dir", elsewhere.string()}, {"game_args", nlohmann::json::array()}});
    test::write_file(elsewhere / "launcher.json", R"({"game_exe":"wrong.exe"})");
    test::write_stand_in_game(elsewhere / "MorvaneRO.exe", dir / "record.txt");

    ASSERT_TRUE(launch_game(app));
    EXPECT_EQ(app.shell_opens.at(0).file, elsewhere / "MorvaneRO.exe");
    EXPECT_EQ(app.shell_opens.at(0).directory, elsewhere);
    // With an empty game_args the script writes no arg line, so cwd comes first.
    EXPECT_TRUE(record().starts_with("cwd=" + std::filesystem::canonical(elsewhere).string() + "\n")) << record();
}

TEST_F(LaunchGameTest, AbsoluteGameExeReplacesTheFolder)
{
    test::write_stand_in_game(elsewhere / "client", dir / "record.txt");
    configure({{"game_exe", (elsewhere / "client").string()}});
    ASSERT_TRUE(launch_game(app));
    EXPECT_EQ(app.shell_opens.at(0).file, elsewhere / "client");
    // The working folder follows game_dir, not the place of the executable, and game_dir is unset
    // here.
    EXPECT_EQ(app.shell_opens.at(0).directory, launcher);
    // Waiting for the game also keeps it from writing into the folder while the
    // test removes it.
    std::string started = record();
    EXPECT_NE(started.find("cwd=" + std::filesystem::canonical(launcher).string() + "\n"), std::string::npos) << started;
}

TEST_F(LaunchGameTest, EmptyGameExeOpensTheFolderItself)
{
    configure({{"game_exe", ""}, {"game_dir", elsewhere.string()}});
    ASSERT_TRUE(launch_game(app));
    // Compared as text so that the closing slash counts. The folder then goes to the desktop's
    // handler, which logs it.
    EXPECT_EQ(app.shell_opens.at(0).file.string(), elsewhere.string() + "/");
    EXPECT_TRUE(test::IsolatedDesktop::handler_received(elsewhere.string()));
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

TEST_F(LaunchGameTest, RefusedStartShowsTheCodeAndCanBeRetried)
{
    // The file exists and is executable, so the missing-file check lets it through; the start then
    // fails because its interpreter does not exist, which the system reports as ENOENT, value 2.
    test::write_file(launcher / "MorvaneRO.exe", "#!/nonexistent/interpreter\n");
    ::chmod((launcher / "MorvaneRO.exe").c_str(), 0755);
    auto refused = launch_game(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't start the game (ShellExecute code 2)");
    EXPECT_TRUE(app.exit_requests.empty());

    test::write_stand_in_game(launcher / "MorvaneRO.exe", dir / "record.txt");
    ASSERT_TRUE(launch_game(app));
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
    EXPECT_TRUE(record().starts_with("arg=-1rag1\n")) << "the second try really starts the game";
}

} // namespace
} // namespace morvane

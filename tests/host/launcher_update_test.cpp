// The launcher updating itself through the command surface, against a
// loopback patch server: a newer launcher goes in before any game patch and
// the new program goes on with them; every way the launcher's own update can
// fail leaves the patches running, PLAY reachable and nothing beside the
// program. The replace itself is recorded (RecordingApp), never run.

#include "host/commands.hpp"
#include "host/platform/platform.hpp"
#include "host/version.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/host/recording_app.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RecordingApp;
using test::TempDir;

const std::string launcher_bytes = std::string("\x7f" "ELF new launcher ") + std::string(200000, 'L');
const std::string patch_bytes(50000, 'p');

std::string other_platform()
{
    return platform::release_platform() == "linux" ? "windows" : "linux";
}

// This build's version with its last number one higher.
std::string newer_version()
{
    auto own = std::string(launcher_version());
    auto last = own.rfind('.') + 1;
    return own.substr(0, last) + std::to_string(std::stoul(own.substr(last)) + 1);
}

Reply run(const std::string& command, RecordingApp& app)
{
    auto call = prepare_call(command, nlohmann::json::object());
    if (!call)
        return fail("bridge: " + call.error());
    return call->run(app);
}

class LauncherUpdateTest : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(game);
        server.server().Get("/p/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest.dump(), "application/json");
        });
        server.server().Get("/p/morvane-launcher-next", [this](const httplib::Request&, httplib::Response& res) {
            ++launcher_requests;
            if (served_launcher.empty()) {
                res.status = 404;
                return;
            }
            res.set_content(served_launcher, "application/octet-stream");
        });
        server.server().Get("/p/extra.grf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(patch_bytes, "application/octet-stream");
        });
        server.start();
        test::write_file(dir / "launcher.json",
                         nlohmann::json{{"manifest_url", server.url("/p/manifest.json")}, {"game_dir", game.string()}}
                             .dump());
        manifest = {{"patches", {{{"seq", 1}, {"name", "extra.grf"}, {"sha256", sha256_hex(patch_bytes)},
                                  {"size", patch_bytes.size()}}}}};
    }

    void offer(const std::string& platform, const std::string& version, const std::string& bytes)
    {
        manifest["launcher"][platform] = {{"version", version},
                                          {"name", "morvane-launcher-next"},
                                          {"size", bytes.size()},
                                          {"sha256", sha256_hex(bytes)}};
    }

    std::vector<nlohmann::json> events_of(const std::string& phase)
    {
        std::vector<nlohmann::json> found;
        for (const auto& event : app.events) {
            auto payload = nlohmann::json::parse(event.substr(event.find(' ') + 1));
            if (payload["phase"] == phase)
                found.push_back(payload);
        }
        return found;
    }

    // The patch went in and the run ended as an up-to-date one: PLAY.
    void expect_patches_applied()
    {
        EXPECT_EQ(test::read_file(game / "extra.grf"), patch_bytes);
        EXPECT_EQ(load_applied_seq(dir.path()), 1u);
        ASSERT_FALSE(app.events.empty());
        EXPECT_TRUE(app.events.back().starts_with(R"(patch-progress {"phase":"done")")) << app.events.back();
    }

    std::set<std::string> files_beside_program()
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(app.program.parent_path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    fs::path game = dir / "game";
    RecordingApp app{dir.path()};
    test::LoopbackServer server;
    nlohmann::json manifest;
    std::string served_launcher = launcher_bytes;
    std::atomic<int> launcher_requests{0};
};

TEST_F(LauncherUpdateTest, ANewerLauncherGoesInBeforeAnyPatchAndTheNewProgramGoesOnWithThem)
{
    const std::string newer = newer_version();
    offer(std::string(platform::release_platform()), newer, launcher_bytes);
    offer(other_platform(), "999.0", "not for this system");

    auto check = run("check_updates", app);
    ASSERT_TRUE(check) << check.error();
    auto status = nlohmann::json::parse(*check);
    EXPECT_EQ(status["up_to_date"], false);
    EXPECT_EQ(status["launcher"], (nlohmann::json{{"version", newer},
                                                  {"name", "morvane-launcher-next"},
                                                  {"size", launcher_bytes.size()}}));
    EXPECT_FALSE(status.contains("continue_update"));

    auto applied = run("apply_updates", app);
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_EQ(app.replacements.size(), 1u);
    const auto& replacement = app.replacements[0];
    EXPECT_EQ(replacement.program, app.program);
    // Verified, complete, and beside the program: the swap is a rename in one folder.
    EXPECT_EQ(replacement.verified.parent_path(), app.program.parent_path());
    EXPECT_EQ(replacement.verified_bytes, launcher_bytes);
    // Not one game patch before the new launcher runs.
    EXPECT_FALSE(fs::exists(game / "extra.grf"));
    EXPECT_EQ(load_applied_seq(dir.path()), 0u);
    auto launcher_events = events_of("launcher");
    ASSERT_FALSE(launcher_events.empty());
    EXPECT_EQ(launcher_events.front()["message"], "Updating the launcher to " + newer);
    EXPECT_TRUE(events_of("download").empty());
    EXPECT_TRUE(events_of("done").empty());

    // The swap the platform makes, and the new program (same folder, same
    // list): its check tells the page to go on, and offers no launcher again.
    fs::rename(replacement.verified, app.program);
    app.version = newer;
    app.events.clear();
    auto again = run("check_updates", app);
    ASSERT_TRUE(again) << again.error();
    auto continued = nlohmann::json::parse(*again);
    EXPECT_EQ(continued["continue_update"], true);
    EXPECT_FALSE(continued.contains("launcher"));
    EXPECT_EQ(continued["up_to_date"], false);
    EXPECT_EQ(app.removed_replaced, (std::vector<fs::path>{app.program, app.program}));

    auto second = run("apply_updates", app);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(app.replacements.size(), 1u);
    expect_patches_applied();

    // Done: the next start checks as ever, and the list's launcher is its own.
    auto later = nlohmann::json::parse(*run("check_updates", app));
    EXPECT_FALSE(later.contains("continue_update"));
    EXPECT_FALSE(later.contains("launcher"));
    EXPECT_FALSE(fs::exists(fs::path(app.program) += ".restart"));
}

struct FailureCase {
    const char* name;
    std::string expected;  // a piece of the line after "Couldn't update the launcher: "
    bool tampered = false;     // the server sends other bytes than the list names
    bool missing = false;      // the server has no such file
    bool wrong_size = false;   // the list names the right digest but another size
    bool read_only = false;    // the program's folder is on a read-only file system
    bool replace_fails = false;
    bool system_replace = false;  // the platform's own replace, of a program file that is not there
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LauncherUpdateFailure : public LauncherUpdateTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LauncherUpdateFailure, LeavesOneLineNothingBesideTheProgramAndThePatchesStillRun)
{
    const auto& c = GetParam();
    std::optional<test::ReadOnlyFolder> read_only;
    if (c.read_only) {
        app.program = dir / "locked" / "morvane-launcher";
        read_only.emplace(app.program.parent_path());
        if (!read_only->made())
            MORVANE_SKIP_OR_FAIL("no read-only folder can be made here");
    }
    offer(std::string(platform::release_platform()), newer_version(), launcher_bytes);
    if (c.tampered)
        served_launcher = launcher_bytes.substr(0, launcher_bytes.size() - 1) + "X";
    if (c.missing)
        served_launcher.clear();
    if (c.wrong_size)
        manifest["launcher"][std::string(platform::release_platform())]["size"] = launcher_bytes.size() + 1;
    if (c.replace_fails)
        app.replace_error = app.program.string() + ": Text file busy";
    app.system_replace = c.system_replace;
    auto before = files_beside_program();

    auto applied = run("apply_updates", app);
    ASSERT_TRUE(applied) << applied.error();

    auto failures = events_of("launcher-failed");
    ASSERT_EQ(failures.size(), 1u);
    std::string line = failures[0]["message"];
    EXPECT_TRUE(line.starts_with("Couldn't update the launcher: ")) << line;
    EXPECT_EQ(line.find("Couldn't", 1), std::string::npos) << "one prefix: " << line;
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(app.replacements.size(), c.replace_fails || c.system_replace ? 1u : 0u);
    expect_patches_applied();
    // No part, no resume record, no restart note: the folder is as it was,
    // bar the patch state the run writes beside launcher.json.
    auto after = files_beside_program();
    after.erase(std::string(state_file_name));
    before.erase(std::string(state_file_name));
    EXPECT_EQ(after, before);
    if (c.read_only) {
        EXPECT_EQ(launcher_requests, 0) << "nothing is asked of the server for a folder that cannot take it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LauncherUpdateFailure,
    testing::Values(FailureCase{"digest_mismatch", "failed its integrity check", true},
                    FailureCase{"not_on_the_server", "404", false, true},
                    FailureCase{"size_differs_from_the_list", "bytes, not the ", false, false, true},
                    FailureCase{"folder_not_writable", "is not writable (Read-only file system)", false, false,
                                false, true},
                    FailureCase{"replace_fails", "Text file busy", false, false, false, false, true},
                    // The system's own line, whatever its words: the check is the one prefix.
                    FailureCase{"system_replace_fails", "", false, false, false, false, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(LauncherUpdateTest, ANameInServerFoldersIsFetchedFromThemAndKeptBesideTheProgram)
{
    const std::string name = "launchers/linux-and-windows/morvane-launcher-next";
    server.server().Get("/p/" + name, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(launcher_bytes, "application/octet-stream");
    });
    offer(std::string(platform::release_platform()), newer_version(), launcher_bytes);
    manifest["launcher"][std::string(platform::release_platform())]["name"] = name;

    auto applied = run("apply_updates", app);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(events_of("launcher-failed").empty()) << events_of("launcher-failed")[0].dump();
    ASSERT_EQ(app.replacements.size(), 1u);
    EXPECT_EQ(app.replacements[0].verified.parent_path(), app.program.parent_path());
    EXPECT_EQ(app.replacements[0].verified_bytes, launcher_bytes);
    EXPECT_EQ(launcher_requests, 0);
    // The server's folders are not made beside the program.
    EXPECT_FALSE(fs::exists(dir / "launchers"));
    auto progress = events_of("launcher");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["name"], name);
}

// A release that reports another version than the list gives must not restart
// the launcher at every run: its file is the program's own already.
TEST_F(LauncherUpdateTest, AReleaseWhoseFileIsTheProgramIsNotFetchedAgain)
{
    test::write_file(app.program, launcher_bytes);
    offer(std::string(platform::release_platform()), newer_version(), launcher_bytes);

    auto applied = run("apply_updates", app);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(app.replacements.empty());
    EXPECT_EQ(launcher_requests, 0);
    EXPECT_TRUE(events_of("launcher").empty());
    expect_patches_applied();
}

// PROGRAM.restart asks the new program's page to go on with the run the
// player started. Only a note this launcher wrote for the release now running
// counts; any other is removed (a folder is left alone and stepped around),
// and the launcher's own update still runs.
TEST_F(LauncherUpdateTest, ARestartNoteNotWrittenForTheRunningReleaseAsksForNothing)
{
    const std::string program_bytes = "the running launcher";
    const std::string own(launcher_version());
    auto note_of = [](const std::string& version, const std::string& digest) {
        return nlohmann::json{{"version", version}, {"sha256", digest}}.dump();
    };
    struct Row {
        const char* name;
        std::string note;  // empty: a folder of that name
    };
    for (const Row& row : {Row{"left_by_hand", "1.0.1"},
                           Row{"version_only", nlohmann::json{{"version", own}}.dump()},
                           Row{"for_another_release", note_of(own, sha256_hex("another launcher"))},
                           Row{"for_another_version", note_of(newer_version(), sha256_hex(program_bytes))},
                           Row{"with_an_empty_digest", note_of(own, "")},
                           Row{"a_folder", ""}}) {
        SCOPED_TRACE(row.name);
        TempDir row_dir;
        RecordingApp row_app(row_dir.path());
        test::write_file(row_dir / "launcher.json",
                         nlohmann::json{{"manifest_url", server.url("/p/manifest.json")},
                                        {"game_dir", (row_dir / "game").string()}}
                             .dump());
        fs::create_directories(row_dir / "game");
        test::write_file(row_app.program, program_bytes);
        auto note = fs::path(row_app.program) += ".restart";
        if (row.note.empty())
            fs::create_directories(note / "inside");
        else
            test::write_file(note, row.note);
        offer(std::string(platform::release_platform()), newer_version(), launcher_bytes);

        auto check = run("check_updates", row_app);
        ASSERT_TRUE(check) << check.error();
        auto status = nlohmann::json::parse(*check);
        EXPECT_FALSE(status.contains("continue_update")) << *check;
        EXPECT_TRUE(status.contains("launcher")) << *check;
        EXPECT_EQ(fs::exists(note), row.note.empty());

        auto applied = run("apply_updates", row_app);
        ASSERT_TRUE(applied) << applied.error();
        ASSERT_EQ(row_app.replacements.size(), 1u);
        EXPECT_EQ(row_app.replacements[0].verified_bytes, launcher_bytes);
        for (const auto& event : row_app.events)
            EXPECT_EQ(event.find("launcher-failed"), std::string::npos) << event;
        if (row.note.empty()) {
            EXPECT_TRUE(fs::is_directory(note / "inside"));
        }
    }
}

TEST_F(LauncherUpdateTest, AnEqualOlderOrOtherSystemsLauncherIsIgnored)
{
    struct Row {
        const char* name;
        std::string platform;
        std::string version;
    };
    const std::string own(launcher_version());
    const std::string major = own.substr(0, own.find('.'));
    const std::string older = std::stoi(major) > 0 ? std::to_string(std::stoi(major) - 1) + ".99.99" : "0";
    for (const auto& row : {Row{"equal", std::string(platform::release_platform()), own},
                            Row{"equal_with_more_zeros", std::string(platform::release_platform()), own + ".0"},
                            Row{"older", std::string(platform::release_platform()), older},
                            Row{"other_system_only", other_platform(), "999.0"}}) {
        SCOPED_TRACE(row.name);
        manifest.erase("launcher");
        manifest["patches"] = nlohmann::json::array();
        offer(row.platform, row.version, launcher_bytes);
        auto check = nlohmann::json::parse(*run("check_updates", app));
        EXPECT_EQ(check["up_to_date"], true);
        EXPECT_FALSE(check.contains("launcher"));
        app.events.clear();
        ASSERT_TRUE(run("apply_updates", app));
        EXPECT_TRUE(events_of("launcher").empty());
        EXPECT_EQ(app.events.size(), 1u);  // "done"
    }
    EXPECT_EQ(launcher_requests, 0);
    EXPECT_TRUE(app.replacements.empty());
}

TEST(GetVersion, AnswersTheBuildsVersion)
{
    TempDir dir;
    RecordingApp app(dir.path());
    auto reply = run("get_version", app);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(nlohmann::json::parse(*reply), (nlohmann::json{{"version", std::string(launcher_version())}}));
    EXPECT_TRUE(is_launcher_version(launcher_version()));
}

// This build merges version 3 deltas, and operators are told that launchers
// from delta_v3_first_launcher on do: its own version must say so, or a list
// naming it would be warned about, and one naming an older number would not.
TEST(GetVersion, TheBuildsVersionMergesVersionThreeDeltas)
{
    EXPECT_NE(compare_launcher_versions(launcher_version(), delta_v3_first_launcher), std::strong_ordering::less)
        << launcher_version() << " is older than " << delta_v3_first_launcher;
}

} // namespace
} // namespace morvane

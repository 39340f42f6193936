// The command surface without a window: names, the bridge's argument checks,
// where each command runs, and what the commands answer.

#include "host/commands.hpp"
#include "host/update_runs.hpp"
#include "patching/digest.hpp"
#include "tests/host/recording_app.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvane {
namespace {

using test::RecordingApp;
using test::TempDir;

// One call as the bridge would hand it over. The args may be any JSON value, not just an object,
// so that rows can test the shape check as well.
struct PrepareCase {
    const char* name;
    std::string command;
    nlohmann::json args;
    bool accepted;
    std::string error;  // when refused
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class PrepareCallTest : public testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareCallTest, AcceptsOnlyExactNamesAndWellFormedArguments)
{
    const auto& c = GetParam();
    auto call = prepare_call(c.command, c.args);
    // The message picks the side that exists, since a result holds either a call or an error. The
    // assertion also guards the read of call.error() below: a wrongly accepted row stops here.
    ASSERT_EQ(call.has_value(), c.accepted) << (call ? call->command : call.error());
    if (!c.accepted) {
        EXPECT_EQ(call.error(), c.error);
    }
}

// Shared by the four rows where url is missing, a number, null or an array: the caller gets the
// same line for each of them.
const auto open_needs_url = std::string("Command open_external needs the argument url as a string");

// Names must match to the letter: case, a trailing space and a mere prefix all lead to an unknown
// command. An empty url passes, because only its type is checked at this stage; what it may hold
// is decided when the command runs.
INSTANTIATE_TEST_SUITE_P(
    Names, PrepareCallTest,
    testing::Values(
        PrepareCase{"get_config", "get_config", nlohmann::json::object(), true, ""},
        PrepareCase{"check_updates", "check_updates", nlohmann::json::object(), true, ""},
        PrepareCase{"apply_updates", "apply_updates", nlohmann::json::object(), true, ""},
        PrepareCase{"join_update", "join_update", nlohmann::json::object(), true, ""},
        PrepareCase{"launch_game", "launch_game", nlohmann::json::object(), true, ""},
        PrepareCase{"open_external", "open_external", {{"url", "https://example.org/"}}, true, ""},
        PrepareCase{"unused_members_ignored", "get_config", {{"verbose", true}}, true, ""},
        PrepareCase{"empty_url_is_a_string", "open_external", {{"url", ""}}, true, ""},
        PrepareCase{"upper_case", "GET_CONFIG", nlohmann::json::object(), false, "Unknown command: GET_CONFIG"},
        PrepareCase{"mixed_case", "Launch_Game", nlohmann::json::object(), false, "Unknown command: Launch_Game"},
        PrepareCase{"trailing_space", "get_config ", nlohmann::json::object(), false, "Unknown command: get_config "},
        PrepareCase{"prefix", "get", nlohmann::json::object(), false, "Unknown command: get"},
        PrepareCase{"empty_name", "", nlohmann::json::object(), false, "Unknown command: "},
        PrepareCase{"url_missing", "open_external", nlohmann::json::object(), false, open_needs_url},
        PrepareCase{"url_number", "open_external", {{"url", 5}}, false, open_needs_url},
        PrepareCase{"url_null", "open_external", {{"url", nullptr}}, false, open_needs_url},
        PrepareCase{"url_array", "open_external", {{"url", {"https://a"}}}, false, open_needs_url},
        PrepareCase{"args_not_object", "get_config", nlohmann::json::array(), false,
                    "Command get_config takes an object of arguments"},
        PrepareCase{"unknown_checked_before_args", "nope", 3, false, "Unknown command: nope"}),
    [](const auto& row) { return std::string(row.param.name); });

// A command that waits for the network or for a run would freeze the window on the main thread, so
// the choice of thread is part of each command's contract.
TEST(CommandSurface, NetworkCommandsRunOnWorkersAndTheRestOnTheMainThread)
{
    struct Case {
        std::string command;
        RunOn run_on;
    };
    for (const auto& c : {Case{"get_config", RunOn::main_thread}, Case{"check_updates", RunOn::worker},
                          Case{"apply_updates", RunOn::worker}, Case{"join_update", RunOn::worker},
                          Case{"launch_game", RunOn::main_thread}}) {
        SCOPED_TRACE(c.command);
        auto call = prepare_call(c.command, nlohmann::json::object());
        ASSERT_TRUE(call);
        EXPECT_EQ(call->run_on, c.run_on);
    }
    // Checked apart from the loop, which passes an empty object: without its url this command
    // would be refused before it had a thread to run on.
    auto open = prepare_call("open_external", {{"url", "https://x"}});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->run_on, RunOn::main_thread);
}

// The address is there but under the wrong member name. The refusal comes from prepare_call, which
// is not given the app, so there is no call left that could open anything.
TEST(CommandSurface, RefusedArgumentsNeverReachTheOpener)
{
    TempDir dir;
    RecordingApp app(dir.path());
    auto call = prepare_call("open_external", {{"href", "https://x"}});
    EXPECT_FALSE(call);
    EXPECT_TRUE(app.opened_urls.empty());
}

// Goes through the same two stages as a message from the page, but runs the call on the calling
// thread whatever its run_on says. Tests that need a worker start their own thread around it.
Reply run(const std::string& command, RecordingApp& app, nlohmann::json args = nlohmann::json::object())
{
    auto call = prepare_call(command, args);
    // The prefix keeps a refusal by prepare_call apart from a command's own error. A test that
    // expects a command's exact line therefore fails if the call never got that far.
    if (!call)
        return fail("bridge: " + call.error());
    return call->run(app);
}

TEST(GetConfig, WithoutAFileAnswersEveryDefaultInOrder)
{
    TempDir dir;
    RecordingApp app(dir.path());
    auto reply = run("get_config", app);
    ASSERT_TRUE(reply) << reply.error();
    // Compared as text, not as parsed JSON, so the order of the members and the compact form are
    // pinned along with the values.
    EXPECT_EQ(*reply,
              R"({"server_name":"MorvaneRO",)"
              R"("manifest_url":"https://morvanero.net/patcher/overlays/manifest.json",)"
              R"("news_url":"https://morvanero.net/patcher/news.json",)"
              R"("game_exe":"MorvaneRO.exe","game_args":["-1rag1"],)"
              R"("discord_url":"https://discord.gg/morvanero",)"
              R"("website_url":"https://morvanero.net/","register_url":"https://morvanero.net/",)"
              R"("game_dir":""})");
}

TEST(GetConfig, ReadsTheFileAfreshAtEveryCall)
{
    TempDir dir;
    RecordingApp app(dir.path());
    // Sets two known members and one unknown one. The rest must come from the defaults, and the
    // unknown one must not show up in the answer.
    test::write_file(dir / "launcher.json", R"({"game_dir":"D:/Games","server_name":"Test","extra":[1,{}]})");
    auto first = nlohmann::ordered_json::parse(*run("get_config", app));
    EXPECT_EQ(first["server_name"], "Test");
    EXPECT_EQ(first["game_dir"], "D:/Games");
    EXPECT_EQ(first["game_exe"], "MorvaneRO.exe");
    // The keys are collected in the order they were written, which works only because the answer
    // was parsed as ordered_json: the plain json type would sort them by name and hide a changed
    // order.
    std::vector<std::string> keys;
    for (const auto& item : first.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"server_name", "manifest_url", "news_url", "game_exe", "game_args",
                                              "discord_url", "website_url", "register_url", "game_dir"}));

    test::write_file(dir / "launcher.json", R"({"server_name":"Edited"})");
    auto second = nlohmann::ordered_json::parse(*run("get_config", app));
    // The same app answers again after the edit. The new name shows that the file was read anew,
    // and the empty game_dir below that the value from the first file was not carried over.
    EXPECT_EQ(second["server_name"], "Edited");
    EXPECT_EQ(second["game_dir"], "");
}

// Gives each test a launcher folder, an app that works in it and a local HTTP server. The tests
// add their handlers first, then start the server, then write its address into the configuration.
class CheckUpdatesTest : public testing::Test {
protected:
    void use_manifest_url(const std::string& url)
    {
        // Replaces the whole file, so a member set before, such as game_dir, falls back to its
        // default.
        test::write_file(dir / "launcher.json", nlohmann::json{{"manifest_url", url}}.dump());
    }
    // Must stay above app, whose initialiser takes its path: members are built in the order of
    // their declaration.
    TempDir dir;
    RecordingApp app{dir.path()};
    test::LoopbackServer server;
};

TEST_F(CheckUpdatesTest, AnswersTheStatusFromTheConfiguredServer)
{
    // The list is served with the higher seq first, and the state file below says that seq 1 is
    // applied. That leaves b.grf alone, and total_bytes is its 7 bytes, not the 12 of both
    // entries.
    server.server().Get("/patcher/manifest.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"patches":[{"seq":2,"name":"b.grf","sha256":"","size":7},)"
                        R"({"seq":1,"name":"a.grf","sha256":"","size":5}]})",
                        "application/json");
    });
    server.start();
    use_manifest_url(server.url("/patcher/manifest.json"));
    test::write_file(dir / "morvane_patch.json", R"({"applied_seq":1})");

    // The shell runs this command on a worker thread; so does the test.
    Reply reply;
    std::thread worker([&] { reply = run("check_updates", app); });
    // Joining before the checks makes the worker's write to reply visible here; reading it earlier
    // would be a data race.
    worker.join();
    ASSERT_TRUE(reply) << reply.error();
    auto status = nlohmann::json::parse(*reply);
    EXPECT_EQ(status["applied_seq"], 1);
    ASSERT_EQ(status["pending"].size(), 1u);
    EXPECT_EQ(status["pending"][0]["name"], "b.grf");
    EXPECT_EQ(status["total_bytes"], 7);
    EXPECT_EQ(status["up_to_date"], false);
}

TEST_F(CheckUpdatesTest, FailuresAnswerTheCheckLineUnchanged)
{
    server.server().Get("/gone.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();

    // The same app is pointed at two addresses in turn. The first gets an answer with an error
    // status, the second gets no answer at all, and each has its own wording.
    use_manifest_url(server.url("/gone.json"));
    auto missing = run("check_updates", app);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Patch server returned 404 Not Found");

    use_manifest_url("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/manifest.json");
    auto refused = run("check_updates", app);
    ASSERT_FALSE(refused);
    // Only the beginning is compared, because the rest is the transport's own description of the
    // failure. It is printed if the check fails.
    EXPECT_TRUE(refused.error().starts_with("Couldn't reach the patch server: ")) << refused.error();
}

// Adds a complete update to the fixture: a list of one patch, the patch itself and a game folder
// apart from the launcher's. A test needs no more than to run the command.
class ApplyUpdatesTest : public CheckUpdatesTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(game);
        server.server().Get("/patcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            // Digest and size are computed from the bytes that the other handler serves, so the
            // two cannot drift apart. The extra level of braces makes "patches" an array with one
            // object in it.
            res.set_content(nlohmann::json{{"patches",
                                            {{{"seq", 1},
                                              {"name", "extra.grf"},
                                              {"sha256", sha256_hex(patch)},
                                              {"size", patch.size()}}}}}
                                .dump(),
                            "application/json");
        });
        server.server().Get("/patcher/extra.grf", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(patch, "application/octet-stream");
        });
        server.start();
        // Written last, because it needs the address of the running server. The game folder is set
        // explicitly, so an install beside the launcher would be noticed.
        test::write_file(dir / "launcher.json", nlohmann::json{{"manifest_url", server.url("/patcher/manifest.json")},
                                                               {"game_dir", game.string()}}
                                                    .dump());
    }
    // Large enough to be a real transfer, and of a single repeated letter so that the expected
    // content is easy to rebuild.
    std::string patch = std::string(100000, 'p');
    std::filesystem::path game = dir / "game";
};

TEST_F(ApplyUpdatesTest, InstallsIntoTheGameFolderAndEmitsProgressThroughTheApp)
{
    Reply reply;
    std::thread worker([&] { reply = run("apply_updates", app); });
    worker.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "null");
    EXPECT_EQ(test::read_file(game / "extra.grf"), patch);
    // The patch belongs in the configured game folder. A copy here would mean that the launcher's
    // own folder was used as the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "extra.grf"));

    // Only the two ends of the sequence are pinned: it opens with the download of the patch and
    // closes with "done". How many events lie between them is left open.
    ASSERT_GE(app.events.size(), 3u);
    EXPECT_TRUE(app.events.front().starts_with(R"(patch-progress {"phase":"download","name":"extra.grf")"))
        << app.events.front();
    EXPECT_TRUE(app.events.back().starts_with(R"(patch-progress {"phase":"done")")) << app.events.back();

    // Recorded beside the launcher: a second run has nothing to do.
    app.events.clear();
    ASSERT_TRUE(run("apply_updates", app));
    // A single "done" event shows that the second run downloaded and installed nothing.
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_TRUE(app.events[0].starts_with(R"(patch-progress {"phase":"done")")) << app.events[0];
}

// A damaged merge journal is set aside by whichever comes first, the check
// at start or a run, and told once: with the check's answer, or as the run's
// first event; the check and the run go on.
TEST_F(ApplyUpdatesTest, ADamagedJournalIsToldOnceAndTheStartGoesOn)
{
    const std::string line = "Ignored a damaged merge journal: not a regular file (a link, a folder or a device)";
    // A folder under the journal's name is the simplest damage to create: it exists, but it cannot
    // be read as a file.
    std::filesystem::create_directories(game / "morvane_merge.journal");
    auto checked = run("check_updates", app);
    ASSERT_TRUE(checked) << checked.error();
    auto status = nlohmann::json::parse(*checked);
    EXPECT_EQ(status["notice"], line);
    // The notice comes on top of the normal answer: the pending patch is still reported.
    EXPECT_EQ(status["pending"].size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(game / "morvane_merge.journal.bad"));
    // The first check moved the folder to the ".bad" name, so this one finds no journal and has
    // nothing to tell.
    auto again = run("check_updates", app);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(nlohmann::json::parse(*again).contains("notice"));

    // The damage is made a second time while the earlier ".bad" folder is still there, so setting
    // a journal aside must also work when that name is taken.
    std::filesystem::create_directories(game / "morvane_merge.journal");
    ASSERT_TRUE(run("apply_updates", app));
    ASSERT_GE(app.events.size(), 2u);
    // The notice belongs to no patch, hence the empty name and the zero index and count. It has to
    // come before the first download event.
    EXPECT_TRUE(app.events.front().starts_with(R"(patch-progress {"phase":"notice","name":"","index":0,"count":0,)"))
        << app.events.front();
    EXPECT_NE(app.events.front().find(line), std::string::npos) << app.events.front();
    EXPECT_EQ(test::read_file(game / "extra.grf"), patch);
    EXPECT_TRUE(app.events.back().starts_with(R"(patch-progress {"phase":"done")")) << app.events.back();
}

TEST_F(CheckUpdatesTest, UpdateRunsTakeTurnsAndTheSecondFindsNothingLeft)
{
    const std::string patch(100000, 'p');
    const auto game = dir / "game";
    std::filesystem::create_directories(game);
    // The patch is served only once a second manifest request came in, or
    // after two seconds: a host that ran both at once would download it twice.
    std::mutex mutex;
    // Serves two waits: the patch handler waits for a second manifest request, and the test waits
    // for the first patch request. Each waiter has its own condition, so the changes are announced
    // with notify_all.
    std::condition_variable changed;
    int manifests = 0;
    int patches = 0;
    std::vector<std::string> answered;
    server.server().Get("/turns/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        {
            // Handlers run on the server's threads, so the counters they share with the test are
            // changed under the mutex. The lock is released before the notification, so a woken
            // thread can take it at once.
            std::lock_guard lock(mutex);
            ++manifests;
        }
        changed.notify_all();
        res.set_content(nlohmann::json{{"patches",
                                        {{{"seq", 1},
                                          {"name", "extra.grf"},
                                          {"sha256", sha256_hex(patch)},
                                          {"size", patch.size()}}}}}
                            .dump(),
                        "application/json");
    });
    server.server().Get("/turns/extra.grf", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        ++patches;
        changed.notify_all();
        // Waiting releases the lock, so the manifest handler can count meanwhile. When the runs
        // take turns no second request comes, the wait lasts its full two seconds and the patch is
        // served after that.
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return manifests >= 2; });
        res.set_content(patch, "application/octet-stream");
    });
    server.start();
    test::write_file(dir / "launcher.json", nlohmann::json{{"manifest_url", server.url("/turns/manifest.json")},
                                                           {"game_dir", game.string()}}
                                                .dump());

    Reply first;
    Reply second;
    std::thread a([&] {
        first = run("apply_updates", app);
        // Taken only after the command has answered, so the list shows the order in which the
        // answers arrived and the lock is not held during the run.
        std::lock_guard lock(mutex);
        answered.push_back("first");
    });
    {
        // The second run is asked for while the first one downloads.
        std::unique_lock lock(mutex);
        // One patch request proves that the first run is under way, so the second one really is
        // asked for in the middle of it. The limit turns a run that never gets there into a
        // failure.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return patches == 1; }));
    }
    std::thread b([&] {
        second = run("apply_updates", app);
        std::lock_guard lock(mutex);
        answered.push_back("second");
    });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // One download but two manifest requests: the second run waited, then made its own check and
    // found the patch already recorded.
    EXPECT_EQ(patches, 1);
    EXPECT_EQ(manifests, 2);
    EXPECT_EQ(answered, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(test::read_file(game / "extra.grf"), patch);
    // The second run's only event: nothing was pending.
    EXPECT_TRUE(app.events.back().starts_with(R"(patch-progress {"phase":"done","name":"","index":0,"count":0)"))
        << app.events.back();
}

TEST_F(CheckUpdatesTest, ACheckDuringARunAnswersTheRunInFlightAndAJoinWaitsForItsAnswer)
{
    const std::string patch(100000, 'p');
    const auto game = dir / "game";
    std::filesystem::create_directories(game);
    // The patch is held back until the test has checked and joined.
    std::mutex mutex;
    std::condition_variable changed;
    int manifests = 0;
    // Two signals in opposite directions: the handler sets requested when the download has begun,
    // and the test sets release when the patch may be sent.
    bool requested = false;
    bool release = false;
    server.server().Get("/inflight/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            ++manifests;
        }
        res.set_content(nlohmann::json{{"patches",
                                        {{{"seq", 1},
                                          {"name", "extra.grf"},
                                          {"sha256", sha256_hex(patch)},
                                          {"size", patch.size()}}}}}
                            .dump(),
                        "application/json");
    });
    server.server().Get("/inflight/extra.grf", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        requested = true;
        changed.notify_all();
        // The limit is far longer than the test needs. It is there so that a failure elsewhere
        // cannot keep the server's thread waiting for good.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        res.set_content(patch, "application/octet-stream");
    });
    server.start();
    test::write_file(dir / "launcher.json", nlohmann::json{{"manifest_url", server.url("/inflight/manifest.json")},
                                                           {"game_dir", game.string()}}
                                                .dump());

    Reply applied;
    std::thread run_thread([&] { applied = run("apply_updates", app); });
    {
        std::unique_lock lock(mutex);
        // From here on the run is known to be in flight with its manifest fetched, which is what
        // makes the count of one request below exact.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return requested; }));
    }

    // The check asks nothing of the server and tells of the run and its progress.
    auto checked = run("check_updates", app);
    ASSERT_TRUE(checked) << checked.error();
    auto status = nlohmann::json::parse(*checked);
    EXPECT_EQ(status["run_in_flight"], true);
    // The answer is neither "up to date" nor a list of patches, since the check asked nobody. The
    // page has to go by run_in_flight and progress instead.
    EXPECT_EQ(status["up_to_date"], false);
    EXPECT_EQ(status["pending"], nlohmann::json::array());
    EXPECT_EQ(status["progress"]["phase"], "download");
    EXPECT_EQ(status["progress"]["name"], "extra.grf");
    {
        std::lock_guard lock(mutex);
        // The one request is the run's own; a check that went to the server would have made it
        // two.
        EXPECT_EQ(manifests, 1);
    }

    Reply joined;
    bool join_answered = false;
    std::thread join_thread([&] {
        // The join blocks, so it needs a thread of its own: the test thread is the one that has to
        // release the patch.
        joined = run("join_update", app);
        {
            std::lock_guard lock(mutex);
            join_answered = true;
        }
        changed.notify_all();
    });
    {
        // A join answers only when the run has ended.
        std::unique_lock lock(mutex);
        // Passes when the 300 milliseconds go by without an answer. An early answer would wake the
        // wait and make it return true.
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return join_answered; }));
        // Still under the lock, which the wait took back before it returned. The handler therefore
        // cannot miss the change between testing its condition and going to sleep.
        release = true;
    }
    changed.notify_all();
    run_thread.join();
    join_thread.join();
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(*joined, "null");
    EXPECT_EQ(test::read_file(game / "extra.grf"), patch);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(manifests, 1) << "joining starts no run of its own";
    }
    // The run is over: the next check asks the server again.
    auto after = run("check_updates", app);
    ASSERT_TRUE(after) << after.error();
    // The member is left out, not set to false, once no run is in flight, so its mere presence
    // tells the page which kind of answer it got.
    EXPECT_FALSE(nlohmann::json::parse(*after).contains("run_in_flight"));
}

// Uses UpdateRuns directly, without commands or a server, so that the order of begin, progress,
// end and join can be set step by step.
TEST(UpdateRuns, AJoinWithoutAnyRunSaysSoAndALateJoinerFindsItsRunsAnswer)
{
    UpdateRuns runs;
    // With no run begun there is nothing to wait for, so join has to return an error at once;
    // blocking here would hang the caller.
    auto none = runs.join();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No update run to join");

    // The value returned by begin names the run, and progress and end take it back, so a report is
    // tied to the run it came from.
    auto first = runs.begin();
    EXPECT_TRUE(runs.in_flight());
    runs.progress(first, R"({"phase":"download"})");
    EXPECT_EQ(runs.in_flight()->last_progress_json, R"({"phase":"download"})");
    // A failed run ends like a successful one: it is no longer in flight, and its error is kept as
    // the answer.
    runs.end(first, fail("Disk full"));
    EXPECT_FALSE(runs.in_flight());
    auto second = runs.begin();
    EXPECT_EQ(runs.in_flight()->last_progress_json, "") << "a new run starts without the last one's progress";
    Result<std::string> joined;
    // The joiner may get there before or after the end of the second run, and the test accepts
    // both. Either way the answer must be that run's "null", not the "Disk full" of the first.
    std::thread joiner([&] { joined = runs.join(); });
    runs.end(second, std::string("null"));
    joiner.join();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(*joined, "null");
}

TEST_F(ApplyUpdatesTest, AJoinAfterAFailedRunAnswersItsLine)
{
    // No handler is registered for this path, so the server answers 404 and the run fails at its
    // first request, before any patch is touched.
    test::write_file(dir / "launcher.json",
                     nlohmann::json{{"manifest_url", server.url("/patcher/missing.json")}}.dump());
    ASSERT_FALSE(run("apply_updates", app));
    // Nothing is in flight any more. The joiner gets the line that the ended run left behind, so a
    // page that joins too late still learns why it failed.
    auto joined = run("join_update", app);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "Patch server returned 404 Not Found");
}

TEST_F(ApplyUpdatesTest, AFailedRunAnswersThePipelinesLine)
{
    test::write_file(dir / "launcher.json",
                     nlohmann::json{{"manifest_url", server.url("/patcher/missing.json")}}.dump());
    auto reply = run("apply_updates", app);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Patch server returned 404 Not Found");
    // The run failed before it had any progress to report. The page hears of it through the reply
    // alone, so it must not wait for an event.
    EXPECT_TRUE(app.events.empty());
}

TEST(OpenExternal, HandsTheUrlUnchangedAndAnswersTheOpenersError)
{
    TempDir dir;
    RecordingApp app(dir.path());
    // The space, the query and the fragment must arrive as written: the encoding used for patch
    // addresses is not applied to links from the page.
    auto ok = run("open_external", app, {{"url", "https://example.org/a b?c=1#d"}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "null");

    // The link passes the launcher's own check this time, and it is the system's opener that
    // fails. Its line is handed on without a prefix.
    app.open_url_error = "No application is registered for this address";
    auto refused = run("open_external", app, {{"url", "tel:123"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No application is registered for this address");
    // Both links are recorded, which shows that the second one did reach the opener and was not
    // stopped earlier. The check after it shows that opening a link does not close the launcher.
    EXPECT_EQ(app.opened_urls, (std::vector<std::string>{"https://example.org/a b?c=1#d", "tel:123"}));
    EXPECT_TRUE(app.exit_requests.empty());
}

TEST(OpenExternal, OpensOnlyWebMailAndPhoneLinks)
{
    struct Case {
        std::string url;
        std::string error;  // empty: handed to the opener
    };
    const std::string only = ": only http, https, mailto and tel links open from the launcher";
    // The scheme is compared without regard to case, but nothing is trimmed: a leading space is
    // enough for a refusal, and so is a scheme without its colon. Control characters have a line
    // of their own and are shown escaped. The row with the zero byte gives its length, 20
    // characters of address plus 2, because a plain literal would end at that byte.
    const std::vector<Case> cases = {
        {"https://example.org/", ""},
        {"HTTP://example.org/", ""},
        {"mailto:gm@example.org", ""},
        {"tel:+15550100", ""},
        {"file:///usr/bin/xterm", "Refusing to open file:///usr/bin/xterm" + only},
        {"javascript:alert(1)", "Refusing to open javascript:alert(1)" + only},
        {"morvane://localhost/index.html", "Refusing to open morvane://localhost/index.html" + only},
        {"ftp://example.org/x", "Refusing to open ftp://example.org/x" + only},
        {"/usr/bin/xterm", "Refusing to open /usr/bin/xterm" + only},
        {" https://example.org/", "Refusing to open  https://example.org/" + only},
        {"https", "Refusing to open https" + only},
        {"", "Refusing to open " + only},
        {std::string("https://example.org/\0x", 22),
         "Refusing to open https://example.org/\\u0000x: the link holds a control character"},
        {"https://example.org/\n--help", "Refusing to open https://example.org/\\u000a--help: the link holds a control character"},
        {"https://example.org/\x7f", "Refusing to open https://example.org/\\u007f: the link holds a control character"},
    };
    TempDir dir;
    RecordingApp app(dir.path());
    // Filled only by the accepted rows. Comparing it once at the end also catches a link that was
    // refused in the reply but handed to the opener all the same.
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto reply = run("open_external", app, {{"url", c.url}});
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << reply.error();
            expected_opened.push_back(c.url);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(app.opened_urls, expected_opened);
}

TEST(LaunchGameCommand, AnswersNullAndAsksToExitOnlyOnSuccess)
{
    TempDir dir;
    RecordingApp app(dir.path());
    // An empty file is enough: the recording app stands in for the system's launch call, so
    // nothing is really started.
    test::write_file(dir / "MorvaneRO.exe", "");

    // ShellExecute reports success with a value above 32. The two codes used here, 31 and 33, lie
    // on either side of that limit.
    app.shell_open_code = 31;
    auto refused = run("launch_game", app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't start the game (ShellExecute code 31)");
    EXPECT_TRUE(app.exit_requests.empty());

    app.shell_open_code = 33;
    auto started = run("launch_game", app);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "null");
    // Exactly one request, with exit code 0. The launcher closes only once the game has started;
    // after a failure it stays open so that the player can read the error.
    EXPECT_EQ(app.exit_requests, std::vector<int>{0});
}

} // namespace
} // namespace morvane

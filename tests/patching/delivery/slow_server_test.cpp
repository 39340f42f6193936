// Slow servers are bounded by time: a transfer under the minimum rate for a
// whole window is a stall, stalls are charged to the run's budget whatever
// they brought, and the patch list is retried like a patch and reports a
// stall as one. The windows are a fraction of a second here; the waits
// between attempts are recorded, never slept.

#include "patching/delivery/download.hpp"
#include "patching/delivery/http.hpp"
#include "patching/delivery/manifest_fetch.hpp"
#include "patching/digest.hpp"
#include "tests/patching/manifest/signature_vectors.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::PatchServer;
using namespace test::vectors;
using Kind = PatchServer::Fault::Kind;

PatchServer::Fault trickle(std::uint64_t bytes, std::chrono::milliseconds every)
{
    return {Kind::trickle, bytes, 0, "", every};
}
PatchServer::Fault stall(std::uint64_t bytes) { return {Kind::stall, bytes, 0, "", 0ms}; }
PatchServer::Fault status(int code) { return {Kind::status, 0, code, "", 0ms}; }

// The rule of these tests: 1 KiB a second over half a second, 512 bytes a window.
http::Options small_window()
{
    http::Options options;
    options.min_rate = 1024;
    options.window = 500ms;
    return options;
}

// One GET under the small window: the body bytes that arrived, and the error.
struct Got {
    std::string body;
    std::optional<http::Error> error;
};

Got get(const std::string& url)
{
    Got got;
    http::Callbacks callbacks;
    callbacks.on_body = [&got](std::span<const std::byte> bytes) -> Result<void> {
        got.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    auto done = http::get(url, callbacks, small_window());
    if (!done)
        got.error = std::move(done).error();
    return got;
}

// A body of 4 KiB: at 640 bytes a second it takes over six seconds, so a
// request that is not cut at its window ends complete and shows the fault.
// A cut at the window (within a second of it) has seen at most 1 KiB.
TEST(StallRule, UnderTheRateForAWindowIsAStallAndAboveItIsNot)
{
    struct Row {
        const char* name;
        PatchServer::Fault fault;
        bool stalled;
        http::Stage stage;
    };
    const Row rows[] = {
        {"ATrickleUnderTheRate", trickle(64, 100ms), true, http::Stage::body},
        {"SilentAfterAFewBytes", stall(10), true, http::Stage::body},
        {"SilentAfterAWindowsWorth", stall(600), true, http::Stage::body},
        {"ATrickleAboveTheRate", trickle(512, 100ms), false, http::Stage::body},
    };
    const std::string body(4096, 'b');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/a.grf", {body, "", ""});
        server.queue("/p/a.grf", row.fault);

        Got got = get(server.url("/p/a.grf"));

        if (!row.stalled) {
            EXPECT_FALSE(got.error) << got.error->message;
            EXPECT_EQ(got.body, body);
            continue;
        }
        ASSERT_TRUE(got.error);
        EXPECT_TRUE(got.error->stalled);
        EXPECT_TRUE(got.error->transient);
        EXPECT_EQ(got.error->stage, row.stage);
        EXPECT_EQ(got.error->message, "Transfer stalled: less than 1024 bytes a second for 0.5 s ("
                                          + server.url("/p/a.grf") + ")");
        EXPECT_LE(got.body.size(), 1024u);
    }
}

const std::string body = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes

PatchEntry entry_for(const std::string& bytes)
{
    PatchEntry e;
    e.seq = 1;
    e.name = "a.grf";
    e.sha256 = sha256_hex(bytes);
    e.size = bytes.size();
    return e;
}

struct Downloader {
    test::TempDir dir;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<PatchProgress> events;
    DownloadSettings settings;

    Downloader()
    {
        settings.block_size = 4;
        settings.min_rate = 1024;
        settings.stall_window = 200ms;
        settings.retry.backoff = {10ms};
        settings.retry.wait_budget = 1000ms;
        settings.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }

    Result<std::filesystem::path> run(const PatchEntry& entry, PatchSources& sources)
    {
        return download_patch(entry, 0, 1, sources, dir.path(), [this](const PatchProgress& p) { events.push_back(p); },
                              settings);
    }
};

std::map<std::string, int> asked(const PatchServer& server)
{
    std::map<std::string, int> out;
    for (const auto& r : server.records())
        ++out[r.path];
    return out;
}

// Each attempt brings one new byte and stalls. The byte is no progress (a
// window must bring 204 bytes), and each stall charges its 200 ms window to
// the run's budget of one second: the first source ends after three stalls
// in a row (620 ms charged with two 10 ms waits), the second stalls twice
// (1030 ms), and the spent budget ends the download there: the third source
// is never asked. Before, the byte reset the count and the stalls cost the
// budget nothing, so every source was asked up to its 32 attempts.
TEST(StallBudget, AServerThatSendsAByteAnAttemptThenStallsEndsWithinTheBudget)
{
    PatchServer server;
    for (const char* folder : {"/a", "/b", "/c"}) {
        server.put(std::string(folder) + "/a.grf", {body, "\"v1\"", ""});
        for (int i = 0; i < 40; ++i)
            server.queue(std::string(folder) + "/a.grf", stall(1));
    }
    Downloader d;
    PatchSources sources{{server.url("/a"), server.url("/b"), server.url("/c")}, 0};

    auto done = d.run(entry_for(body), sources);

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "Connection dropped: Transfer stalled: less than 1024 bytes a second for 0.2 s (" + server.url("/b/a.grf") + ")");
    EXPECT_EQ(asked(server), (std::map<std::string, int>{{"/a/a.grf", 3}, {"/b/a.grf", 2}}));
    EXPECT_EQ(sources.waited, 1030ms);
    EXPECT_EQ(d.waits, (std::vector<std::chrono::milliseconds>{10ms, 10ms, 10ms}));
}

// A stall that brought a window's worth or more is progress: the part is
// continued at once, and the download completes.
TEST(StallBudget, AStallAfterAWindowsWorthIsContinuedAtOnce)
{
    const std::string big(2000, 'q');
    PatchServer server;
    server.put("/a/a.grf", {big, "\"v1\"", ""});
    server.queue("/a/a.grf", stall(700));
    Downloader d;
    PatchSources sources{{server.url("/a")}, 0};

    auto done = d.run(entry_for(big), sources);

    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(d.waits.empty());
    EXPECT_EQ(sources.waited, 200ms);
    ASSERT_EQ(server.records().size(), 2u);
    EXPECT_EQ(server.records()[1].range, "bytes=700-");
}

DocumentFetch recorded(std::vector<std::chrono::milliseconds>& waits)
{
    DocumentFetch fetch;
    fetch.request = small_window();
    fetch.sleep = [&waits](std::chrono::milliseconds wait) { waits.push_back(wait); };
    return fetch;
}

const std::string manifest_json = R"({"base_grf":"main.grf","patches":[]})";

// The patch list is retried like a patch: a stall mid-body, a 503 and a cut
// are sent again (waits of 1 s, then 2 s), and three in a row end it; a stall
// says so in its own line, the other lines are the ones they always were.
TEST(PatchListFetch, StallsAndTransientFailuresAreRetriedAndAStallHasItsOwnLine)
{
    struct Row {
        const char* name;
        std::vector<PatchServer::Fault> faults;
        std::string line;  // empty: the list is fetched
        std::size_t requests;
    };
    const Row rows[] = {
        {"AStallThenAGoodAnswer", {stall(10)}, "", 2},
        {"A503ThenAGoodAnswer", {status(503)}, "", 2},
        {"StallsEveryTime", {stall(10), stall(10), stall(10)},
         "Couldn't download the patch list: Transfer stalled: less than 1024 bytes a second for 0.5 s (URL)", 3},
        {"SilentFromTheHeadOnEveryTime", {stall(0), stall(0), stall(0)},
         "Couldn't download the patch list: Transfer stalled: less than 1024 bytes a second for 0.5 s (URL)", 3},
        {"A503EveryTime", {status(503), status(503), status(503)}, "Patch server returned 503 Service Unavailable", 3},
        {"A404IsNotRetried", {status(404)}, "Patch server returned 404 Not Found", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/manifest.json", {manifest_json, "", ""});
        for (const auto& f : row.faults)
            server.queue("/p/manifest.json", f);
        std::vector<std::chrono::milliseconds> waits;
        const std::string url = server.url("/p/manifest.json");

        auto manifest = fetch_manifest(url, {}, recorded(waits));

        std::string line = row.line;
        if (auto at = line.find("(URL)"); at != std::string::npos)
            line.replace(at, 5, "(" + url + ")");
        EXPECT_EQ(manifest ? "" : manifest.error(), line);
        EXPECT_EQ(server.records().size(), row.requests);
        std::vector<std::chrono::milliseconds> expected{1s, 2s};
        expected.resize(row.requests - 1);
        EXPECT_EQ(waits, expected);
    }
}

// The signature beside a signed list is fetched the same way: a stall is
// sent again, and stalls every time have the stall line, not "the signature
// is malformed".
TEST(PatchListFetch, TheSignaturesStallsAreRetriedAndHaveTheStallLine)
{
    struct Row {
        const char* name;
        int stalls;
        std::string line;
    };
    const Row rows[] = {
        {"OneStall", 1, ""},
        {"StallsEveryTime", 3,
         "Couldn't download the patch list: Transfer stalled: less than 1024 bytes a second for 0.5 s (URL)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/manifest.json", {std::string(signed_manifest), "", ""});
        server.put("/p/manifest.json.sig", {std::string(key_a_signature), "", ""});
        for (int i = 0; i < row.stalls; ++i)
            server.queue("/p/manifest.json.sig", stall(10));
        std::vector<std::chrono::milliseconds> waits;

        auto manifest = fetch_manifest(server.url("/p/manifest.json"), key_a_public, recorded(waits));

        std::string line = row.line;
        if (auto at = line.find("(URL)"); at != std::string::npos)
            line.replace(at, 5, "(" + server.url("/p/manifest.json.sig") + ")");
        EXPECT_EQ(manifest ? "" : manifest.error(), line);
        EXPECT_EQ(waits.size(), static_cast<std::size_t>(row.stalls == 3 ? 2 : 1));
    }
}

// A list that keeps above the rate but would take longer than the fetch's
// time limit is cut there, with the stall line, and not sent again.
TEST(PatchListFetch, ASlowListIsBoundedInTotalTime)
{
    PatchServer server;
    std::string padded = R"({"patches":[],"x":")" + std::string(4000, 'x') + "\"}";
    server.put("/p/manifest.json", {padded, "", ""});
    server.queue("/p/manifest.json", trickle(600, 100ms));
    std::vector<std::chrono::milliseconds> waits;
    DocumentFetch fetch = recorded(waits);
    fetch.time_limit = 300ms;
    const std::string url = server.url("/p/manifest.json");

    auto manifest = fetch_manifest(url, {}, fetch);

    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "Couldn't download the patch list: Transfer took longer than 0.3 s (" + url + ")");
    EXPECT_EQ(server.records().size(), 1u);
}

} // namespace
} // namespace morvane

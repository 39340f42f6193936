// A download that breaks is continued, retried and moved to a mirror: the
// scripted patch server cuts bodies, ignores ranges, answers the wrong range,
// changes the file, and answers 416, 429 and 503; the waits are recorded,
// never slept.

#include "patching/delivery/download.hpp"

#include "patching/delivery/http.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/launcher_update.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PatchServer;
using test::read_file;
using test::write_file;
using Kind = PatchServer::Fault::Kind;

const std::string body = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
const std::string etag = "\"v1\"";
const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";

PatchServer::Fault cut(std::uint64_t bytes) { return {Kind::cut, bytes, 0, ""}; }
PatchServer::Fault status(int code, std::string retry_after = "") { return {Kind::status, 0, code, retry_after}; }
PatchServer::Fault fault(Kind kind, std::uint64_t bytes = 0) { return {kind, bytes, 0, ""}; }

PatchEntry entry_for(const std::string& bytes, std::string name = "a.grf")
{
    PatchEntry e;
    e.seq = 1;
    e.name = std::move(name);
    e.sha256 = sha256_hex(bytes);
    e.size = bytes.size();
    return e;
}

// One download with recorded waits and events, in blocks of four bytes.
struct Downloader {
    test::TempDir dir;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<PatchProgress> events;
    DownloadSettings settings;

    Downloader()
    {
        settings.block_size = 4;
        settings.clock = [] { return std::chrono::steady_clock::time_point{}; };
        settings.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }

    Result<fs::path> run(const PatchEntry& entry, PatchSources& sources)
    {
        return download_patch(entry, 0, 1, sources, dir.path(), [this](const PatchProgress& p) { events.push_back(p); },
                              settings);
    }

    Result<fs::path> run(const PatchEntry& entry, const std::string& base)
    {
        PatchSources sources{{base}, 0};
        return run(entry, sources);
    }

    // The "download" events that carry the bar, without the retry lines.
    std::vector<double> bar() const
    {
        std::vector<double> out;
        for (const auto& e : events) {
            if (e.message.empty())
                out.push_back(e.file_pct);
        }
        return out;
    }
};

std::vector<std::string> ranges(const PatchServer& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.records())
        out.push_back(r.range + " " + r.if_range + " -> " + std::to_string(r.status));
    return out;
}

struct ResumeCase {
    const char* name;
    PatchServer::File file;
    std::vector<PatchServer::Fault> faults;
    std::vector<std::string> requests;  // Range, If-Range and status of each
    std::vector<std::chrono::milliseconds> waits;
    // Bytes of body the server sent in all; not checked when absent (a body
    // the client refuses at its head may or may not leave the server).
    std::optional<std::uint64_t> body_sent;
    // The entry names the body's digest; without one nothing but the
    // download's own checks stands between a wrong splice and the file.
    bool digest = true;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class Resume : public ::testing::TestWithParam<ResumeCase> {};

// Every row ends with the right 40 bytes as the part, nothing kept beside it,
// the requests as listed, and the bar never going back.
TEST_P(Resume, EndsWithTheWholeFileByteExact)
{
    const ResumeCase& c = GetParam();
    PatchServer server;
    server.put("/p/a.grf", c.file);
    for (const auto& f : c.faults)
        server.queue("/p/a.grf", f);
    Downloader d;
    PatchEntry entry = entry_for(c.file.body);
    if (!c.digest)
        entry.sha256.clear();

    auto part = d.run(entry, server.url("/p"));

    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(read_file(*part), c.file.body);
    // No row needs the digest to catch a bad splice and fetch again.
    for (const auto& e : d.events)
        EXPECT_EQ(e.message.find("integrity"), std::string::npos) << e.message;
    EXPECT_FALSE(fs::exists(download_meta_path(*part)));
    EXPECT_EQ(ranges(server), c.requests);
    EXPECT_EQ(d.waits, c.waits);
    if (c.body_sent) {
        EXPECT_EQ(server.body_bytes_sent(), *c.body_sent);
    }
    auto bar = d.bar();
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
    EXPECT_EQ(bar.back(), 100);
}

INSTANTIATE_TEST_SUITE_P(Cases, Resume, ::testing::Values(
    // Cut after 10 bytes: the 10 bytes are kept and the rest asked for.
    ResumeCase{"CutAndContinuedWithTheETag", {body, etag, date}, {cut(10)},
               {"  -> 200", "bytes=10- \"v1\" -> 206"}, {}, 40},
    ResumeCase{"LastModifiedGuardsWithoutAnETag", {body, "", date}, {cut(10)},
               {"  -> 200", "bytes=10- " + date + " -> 206"}, {}, 40},
    // Only a well-formed strong ETag or an HTTP date guards a range; a client
    // that has an ETag may not fall back to the date.
    ResumeCase{"AWeakETagMeansNoResume", {body, "W/\"v1\"", date}, {cut(10)}, {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"AnETagWithABareCRMeansNoResume", {body, "\"v1\rX-Injected: yes\"", date}, {cut(10)},
               {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"AnOverlongETagMeansNoResume", {body, "\"" + std::string(300, 'e') + "\"", ""}, {cut(10)},
               {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"AnUnquotedETagMeansNoResume", {body, "v1", ""}, {cut(10)}, {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"ADateOfAnotherFormMeansNoResume", {body, "", "Tuesday, 15-Dec-26 10:00:00 GMT"}, {cut(10)},
               {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"CutTwiceContinuedTwice", {body, etag, ""}, {cut(10), cut(7)},
               {"  -> 200", "bytes=10- \"v1\" -> 206", "bytes=17- \"v1\" -> 206"}, {}, 40},
    // Without a validator nothing guards a range: the next attempt starts over.
    ResumeCase{"NoValidatorStartsOver", {body, "", ""}, {cut(10)}, {"  -> 200", "  -> 200"}, {}, 50},
    ResumeCase{"ARangeIgnoredStartsOver", {body, etag, ""}, {cut(10), fault(Kind::ignore_range)},
               {"  -> 200", "bytes=10- \"v1\" -> 200"}, {}, 50},
    ResumeCase{"AWrongRangeIsNotSpliced", {body, etag, ""}, {cut(10), fault(Kind::wrong_range)},
               {"  -> 200", "bytes=10- \"v1\" -> 206", "  -> 200"}, {}, std::nullopt},
    ResumeCase{"AWrongRangeIsNotSplicedWithoutADigest", {body, etag, ""}, {cut(10), fault(Kind::wrong_range)},
               {"  -> 200", "bytes=10- \"v1\" -> 206", "  -> 200"}, {}, std::nullopt, false},
    ResumeCase{"A416StartsOver", {body, etag, ""}, {cut(10), status(416)},
               {"  -> 200", "bytes=10- \"v1\" -> 416", "  -> 200"}, {}, 50},
    ResumeCase{"A503IsRetriedWithBackOff", {body, etag, ""}, {status(503), status(503)},
               {"  -> 503", "  -> 503", "  -> 200"}, {1s, 2s}, 40},
    ResumeCase{"A429WaitsAsToldThenContinues", {body, etag, ""}, {cut(10), status(429, "7")},
               {"  -> 200", "bytes=10- \"v1\" -> 429", "bytes=10- \"v1\" -> 206"}, {7s}, 40},
    ResumeCase{"RetryAfterIsCapped", {body, etag, ""}, {status(429, "86400")}, {"  -> 429", "  -> 200"}, {30s}, 40},
    ResumeCase{"ACutAfterProgressIsRetriedAtOnce", {body, etag, ""}, {cut(10), status(503), cut(5)},
               {"  -> 200", "bytes=10- \"v1\" -> 503", "bytes=10- \"v1\" -> 206", "bytes=15- \"v1\" -> 206"}, {1s}, 40}),
    [](const ::testing::TestParamInfo<ResumeCase>& row) { return std::string(row.param.name); });

// The file changes on the server while the part waits: If-Range no longer
// matches, the new file comes whole, and its bytes are what is kept.
TEST(ResumeChangedFile, StartsOverAndEndsWithTheNewBytes)
{
    PatchServer server;
    server.put("/p/a.grf", {body, etag, ""});
    server.queue("/p/a.grf", cut(10));
    server.queue("/p/a.grf", status(503));
    const std::string changed(40, 'n');
    Downloader d;
    d.settings.sleep = [&](std::chrono::milliseconds) { server.put("/p/a.grf", {changed, "\"v2\"", ""}); };

    auto part = d.run(entry_for(changed), server.url("/p"));

    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(read_file(*part), changed);
    EXPECT_EQ(ranges(server), (std::vector<std::string>{"  -> 200", "bytes=10- \"v1\" -> 503",
                                                        "bytes=10- \"v1\" -> 200"}));
}

// What a killed launcher leaves (a part and its meta, no memory of either) is
// continued by the next run: its bytes are hashed first, the bar starts there.
TEST(ResumeAcrossRuns, AKeptPartIsContinuedAndTheBarStartsThere)
{
    PatchServer server;
    server.put("/p/a.grf", {body, etag, ""});
    Downloader d;
    auto part = d.dir / "a.grf.part";
    write_file(part, body.substr(0, 30));
    write_file(download_meta_path(part), "{\"url\":\"" + server.url("/p/a.grf") + "\",\"validator\":\"\\\"v1\\\"\",\"sha256\":\""
                                             + sha256_hex(body) + "\",\"size\":40}");

    auto done = d.run(entry_for(body), server.url("/p"));

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(part), body);
    EXPECT_EQ(ranges(server), (std::vector<std::string>{"bytes=30- \"v1\" -> 206"}));
    EXPECT_EQ(server.body_bytes_sent(), 10u);
    EXPECT_EQ(d.bar(), (std::vector<double>{75, 85, 95, 100}));
}

// What is kept must match the entry: otherwise the part is a stranger's.
TEST(ResumeAcrossRuns, AKeptPartThatDoesNotMatchIsStartedOver)
{
    struct Row {
        const char* name;
        std::string meta;  // empty: no meta file
    };
    const std::string good_start = "{\"url\":\"URL\",\"validator\":\"\\\"v1\\\"\",";
    const Row rows[] = {
        {"NoMeta", ""},
        {"NotJson", "{\"url\":"},
        {"AnotherPatchsDigest", good_start + "\"sha256\":\"" + sha256_hex("other") + "\",\"size\":40}"},
        {"NoValidator", "{\"url\":\"URL\",\"validator\":\"\",\"sha256\":\"" + sha256_hex(body) + "\",\"size\":40}"},
        {"PartLongerThanTheFile", good_start + "\"sha256\":\"" + sha256_hex(body) + "\",\"size\":20}"},
        {"SizeIsNotANumber", good_start + "\"sha256\":\"" + sha256_hex(body) + "\",\"size\":\"40\"}"},
        // A planted note must not put a header of its own into the request.
        {"AValidatorWithALineBreak", "{\"url\":\"URL\",\"validator\":\"\\\"v1\\\"\\r\\nX-Injected: yes\",\"sha256\":\""
                                         + sha256_hex(body) + "\",\"size\":40}"},
        {"AWeakValidator", "{\"url\":\"URL\",\"validator\":\"W/\\\"v1\\\"\",\"sha256\":\"" + sha256_hex(body)
                               + "\",\"size\":40}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/a.grf", {body, etag, ""});
        Downloader d;
        auto part = d.dir / "a.grf.part";
        write_file(part, body.substr(0, 30));
        std::string meta = row.meta;
        if (auto at = meta.find("URL"); at != std::string::npos)
            meta.replace(at, 3, server.url("/p/a.grf"));
        if (!meta.empty())
            write_file(download_meta_path(part), meta);

        auto done = d.run(entry_for(body), server.url("/p"));

        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(part), body);
        EXPECT_EQ(ranges(server), (std::vector<std::string>{"  -> 200"}));
    }
}

// A crash can leave garbage at the end of a kept part: the continued file
// fails its digest, and the whole file is fetched once more.
TEST(ResumeAcrossRuns, AContinuedFileThatFailsItsDigestIsFetchedWholeOnce)
{
    PatchServer server;
    server.put("/p/a.grf", {body, etag, ""});
    Downloader d;
    auto part = d.dir / "a.grf.part";
    write_file(part, body.substr(0, 20) + std::string(10, '\0'));
    write_file(download_meta_path(part), "{\"url\":\"" + server.url("/p/a.grf") + "\",\"validator\":\"\\\"v1\\\"\",\"sha256\":\""
                                             + sha256_hex(body) + "\",\"size\":40}");

    auto done = d.run(entry_for(body), server.url("/p"));

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(part), body);
    EXPECT_EQ(ranges(server), (std::vector<std::string>{"bytes=30- \"v1\" -> 206", "  -> 200"}));
}

TEST(Retry, FailuresEndTheDownloadWithTodaysLine)
{
    struct Row {
        const char* name;
        std::vector<PatchServer::Fault> faults;
        bool served;
        std::string line;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::string integrity = "a.grf failed its integrity check — download was corrupt, nothing was applied.";
    const Row rows[] = {
        {"ThreeAttemptsWithoutProgress", {status(503), status(503), status(503)}, true,
         "Download failed for a.grf (503 Service Unavailable)", 3, {1s, 2s}},
        {"A404FailsAtOnce", {}, false, "Download failed for a.grf (404 Not Found)", 1, {}},
        {"A403FailsAtOnce", {status(403)}, true, "Download failed for a.grf (403 Forbidden)", 1, {}},
        {"ProgressResetsTheCount", {status(500), status(500), cut(3), status(500), status(500), status(500)}, true,
         "Download failed for a.grf (500 Internal Server Error)", 6, {1s, 2s, 1s, 2s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        if (row.served)
            server.put("/p/a.grf", {body, etag, ""});
        for (const auto& f : row.faults)
            server.queue("/p/a.grf", f);
        Downloader d;
        auto done = d.run(entry_for(body), server.url("/p"));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.line);
        EXPECT_EQ(server.records().size(), row.requests);
        EXPECT_EQ(d.waits, row.waits);
    }
}

TEST(Retry, NothingListeningIsRetriedThenFailsWithTheClientsLine)
{
    Downloader d;
    std::string base = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/p";
    auto done = d.run(entry_for(body), base);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Download failed for a.grf: ")) << done.error();
    EXPECT_EQ(d.waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_FALSE(fs::exists(d.dir / "a.grf.part"));
    // Each retry is announced on the line of the patch.
    ASSERT_EQ(d.events.size(), 3u);
    EXPECT_TRUE(d.events[1].message.starts_with("Retrying a.grf in 1 s (Download failed for a.grf: "))
        << d.events[1].message;
}

TEST(Mirrors, TriedInOrderSkippingTheDeadTheMissingAndTheCorrupt)
{
    PatchServer missing;                   // a mirror that has not synced yet: 404
    PatchServer corrupt;                   // serves other bytes under the name
    corrupt.put("/m/a.grf", {std::string(40, 'x'), etag, ""});
    PatchServer good;
    good.put("/m/a.grf", {body, etag, ""});
    std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/p";
    PatchSources sources{{dead, missing.url("/m/"), corrupt.url("/m"), good.url("/m/")}, 0};
    Downloader d;

    auto done = d.run(entry_for(body), sources);

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(*done), body);
    EXPECT_EQ(sources.preferred, 3u);
    // A host that cannot be reached is left at once while others remain.
    EXPECT_TRUE(d.waits.empty());
    EXPECT_EQ(missing.records().size(), 1u);
    EXPECT_EQ(corrupt.records().size(), 1u);
    std::vector<std::string> moves;
    for (const auto& e : d.events) {
        if (e.message.starts_with("Fetching a.grf from "))
            moves.push_back(e.message.substr(0, e.message.find(" (")));
    }
    EXPECT_EQ(moves, (std::vector<std::string>{"Fetching a.grf from " + missing.url("/m/a.grf"),
                                               "Fetching a.grf from " + corrupt.url("/m/a.grf"),
                                               "Fetching a.grf from " + good.url("/m/a.grf")}));

    // The next patch starts from the source that worked.
    good.put("/m/b.grf", {"bee", etag, ""});
    auto next = d.run(entry_for("bee", "b.grf"), sources);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(missing.records().size(), 1u);
}

TEST(Mirrors, WhenEverySourceFailsTheLineIsTheFirstSources)
{
    PatchServer missing;
    std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/p";
    PatchSources sources{{missing.url("/p"), dead}, 0};
    Downloader d;
    auto done = d.run(entry_for(body), sources);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed for a.grf (404 Not Found)");
    EXPECT_EQ(sources.preferred, 0u);
    // The last source keeps its retries.
    EXPECT_EQ(d.waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

// A run whose patch comes corrupt from every source fails, and the game
// folder is as it was: only the download's own files may differ, and the
// corrupt part is gone.
class ResumePipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
    }

    void publish(const std::vector<PatchEntry>& entries, const std::vector<std::string>& mirrors = {})
    {
        Manifest manifest;
        std::string json = "{\"base_grf\":\"main.grf\",\"patches\":[";
        for (std::size_t i = 0; i < entries.size(); ++i)
            json += (i ? "," : "") + patch_entry_json(entries[i]);
        json += "],\"mirrors\":[";
        for (std::size_t i = 0; i < mirrors.size(); ++i)
            json += (i ? ",\"" : "\"") + mirrors[i] + "\"";
        server.put("/patcher/manifest.json", {json + "]}", "", ""});
    }

    Result<void> run()
    {
        DownloadSettings settings;
        settings.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
        return apply_updates({server.url("/patcher/manifest.json"), root / "game", root / "launcher"},
                             [this](const PatchProgress& p) { events.push_back(p); }, {}, settings);
    }

    std::map<std::string, std::string> game_files() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root / "game")) {
            if (entry.is_regular_file())
                out[fs::relative(entry.path(), root / "game").generic_string()] = read_file(entry.path());
        }
        return out;
    }

    test::TempDir root;
    PatchServer server;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<PatchProgress> events;
};

TEST_F(ResumePipeline, NothingInTheGameFolderChangesBeforeAPatchIsVerified)
{
    write_file(root / "game" / "a.grf", "old archive");
    write_file(root / "game" / "data.ini", "[Data]\r\n0=main.grf\r\n");
    auto before = game_files();
    // Cut, then continued with bytes that do not belong: both the continued
    // file and the whole one fail the digest.
    server.put("/patcher/a.grf", {std::string(40, 'x'), etag, ""});
    server.queue("/patcher/a.grf", cut(10));
    publish({entry_for(body)});

    auto done = run();

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "a.grf failed its integrity check — download was corrupt, nothing was applied.");
    EXPECT_EQ(game_files(), before);
    EXPECT_EQ(load_applied_seq(root / "launcher"), 0u);
}

TEST_F(ResumePipeline, PatchesFromOneHostShareAConnectionAndMirrorsServeWhatIsMissing)
{
    PatchServer mirror;
    std::vector<PatchEntry> entries;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        std::string name = "p" + std::to_string(seq) + ".grf";
        std::string bytes(1000 * seq, static_cast<char>('a' + seq));
        PatchEntry e = entry_for(bytes, name);
        e.seq = seq;
        e.kind = "file";
        entries.push_back(e);
        // The third patch is only on the mirror.
        (seq == 3 ? mirror : server).put((seq == 3 ? "/m/" : "/patcher/") + name, {bytes, etag, ""});
    }
    publish(entries, {mirror.url("/m/")});

    auto done = run();

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(root / "game" / "p3.grf"), std::string(3000, 'd'));
    EXPECT_EQ(load_applied_seq(root / "launcher"), 3u);
    // One connection for the manifest and one for the four patch requests
    // (Wine's WinHTTP pools connections for the whole process, so there the
    // manifest's may serve the patches too).
    EXPECT_GE(server.connections(), 1);
    EXPECT_LE(server.connections(), 2);
    EXPECT_EQ(mirror.records().size(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(fs::exists(root / "game" / "p1.grf.part.meta"));
}

// A list that names one mirror many times (with and without its final "/",
// and the manifest's own folder among them) asks each folder once, and no
// more than sixteen mirrors in all.
TEST_F(ResumePipeline, MirrorsAreAskedOnceEachAndAtMostSixteen)
{
    PatchServer mirror;  // has nothing: every request is a 404
    std::vector<std::string> mirrors;
    for (int i = 0; i < 50; ++i) {
        mirrors.push_back(mirror.url("/m0/"));
        mirrors.push_back(mirror.url("/m0"));
        mirrors.push_back(server.url("/patcher/"));
    }
    for (int i = 1; i < 20; ++i)
        mirrors.push_back(mirror.url("/m" + std::to_string(i)));
    publish({entry_for(body)}, mirrors);

    auto done = run();

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed for a.grf (404 Not Found)");
    std::vector<std::string> asked;
    for (const auto& r : mirror.records())
        asked.push_back(r.path);
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i)
        expected.push_back("/m" + std::to_string(i) + "/a.grf");
    EXPECT_EQ(asked, expected);
    std::size_t main_asked = 0;
    for (const auto& r : server.records())
        main_asked += r.path == "/patcher/a.grf" ? 1 : 0;
    EXPECT_EQ(main_asked, 1u);
}

TEST_F(ResumePipeline, AMalformedMirrorsMemberIsACorruptList)
{
    const char* rows[] = {"\"mirrors\":\"http://m/\"", "\"mirrors\":[\"ftp://m/\"]", "\"mirrors\":[\"http://m/?x\"]",
                          "\"mirrors\":[null]", "\"mirrors\":[\"m/patches\"]"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        server.put("/patcher/manifest.json", {std::string("{\"patches\":[],") + row + "}", "", ""});
        auto done = run();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with("The patch list looks corrupt: ")) << done.error();
    }
}

// The launcher's own update has the same bounds: a body past its size is cut,
// and nothing of it is left beside the program, a link planted as its part
// included.
TEST(Bounds, TheLauncherUpdateIsBoundedByItsSize)
{
    PatchServer server;
    server.put("/p/morvane-launcher", {body, etag, ""});
    server.queue("/p/morvane-launcher", fault(Kind::no_length, 1 << 20));
    Downloader d;
    test::TempDir outside;
    write_file(outside / "precious", "the player's own file");
    std::error_code ec;
    fs::create_symlink(outside / "precious", d.dir / "morvane-launcher.part", ec);
    LauncherRelease release{"2.0.0", "morvane-launcher", body.size(), sha256_hex(body)};
    PatchSources sources{{server.url("/p")}, 0};

    auto done = download_launcher(release, d.dir / "morvane-launcher.exe", sources, {}, d.settings);

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed for morvane-launcher: the server sent more than the 40 bytes the patch list gives");
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.dir / "morvane-launcher.part")));
    EXPECT_EQ(read_file(outside / "precious"), "the player's own file");
}

// A server cannot make a download write more than the patch's listed size:
// a length or range past it is refused at the head, a body that runs on is
// cut and its part dropped, and the source fails with one line.
TEST(Bounds, NothingPastTheListedSizeIsWritten)
{
    struct Row {
        const char* name;
        std::uint64_t size;  // the entry's size; 0: none listed
        std::vector<PatchServer::Fault> faults;
        std::vector<std::string> requests;
        std::string line;
        std::optional<std::uint64_t> part;  // the part's length afterwards; none: no part
    };
    const std::uint64_t terabyte = std::uint64_t{1} << 40;
    // A body refused at its head is never read: its filler stays within the
    // socket's buffer, so the server is not left waiting on a client that
    // will not read (WinHTTP keeps such a connection open).
    const std::uint64_t refused_filler = 4096;
    const std::string prefix = "Download failed for a.grf: ";
    const Row rows[] = {
        {"ALengthPastTheSize", 40, {fault(Kind::huge_length, refused_filler)}, {"  -> 200"},
         prefix + "the server announces " + std::to_string(terabyte) + " bytes, more than the 40 bytes the patch list gives",
         std::nullopt},
        {"ARangePastTheSize", 40, {cut(10), fault(Kind::huge_length, refused_filler)},
         {"  -> 200", "bytes=10- \"v1\" -> 206"},
         prefix + "the server announces " + std::to_string(10 + terabyte)
             + " bytes, more than the 40 bytes the patch list gives",
         10},
        {"ABodyWithoutALengthRunningPastTheSize", 40, {fault(Kind::no_length, 1 << 20)}, {"  -> 200"},
         prefix + "the server sent more than the 40 bytes the patch list gives", std::nullopt},
        {"ALengthPastTheLimitOfAnEntryWithoutASize", 0, {fault(Kind::huge_length, refused_filler)}, {"  -> 200"},
         prefix + "the server announces " + std::to_string(terabyte) + " bytes, more than the "
             + std::to_string(unsized_patch_limit) + " bytes a patch without a listed size may have",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/a.grf", {body, etag, ""});
        for (const auto& f : row.faults)
            server.queue("/p/a.grf", f);
        Downloader d;
        PatchEntry entry = entry_for(body);
        entry.size = row.size;

        auto done = d.run(entry, server.url("/p"));

        EXPECT_FALSE(done);
        EXPECT_EQ(done ? "" : done.error(), row.line);
        EXPECT_EQ(ranges(server), row.requests);
        auto part = d.dir / "a.grf.part";
        if (row.part) {
            EXPECT_EQ(fs::file_size(part), *row.part);
        } else {
            EXPECT_FALSE(fs::exists(part));
        }
    }
}

// The bound is the listed size itself: a body of exactly that size is the
// patch, one byte more never reaches the part, whether the server declares
// its length or not, and with or without a digest behind the bound.
TEST(Bounds, TheListedSizeIsReachedButNeverPassed)
{
    struct Row {
        const char* name;
        std::uint64_t sent;  // bytes of 'x' the server sends
        bool declared;       // with a Content-Length
        bool digest;         // the entry names the digest of 40 'x'
        std::string line;    // empty: the download succeeds
    };
    const std::string limit_line = "Download failed for a.grf: the server sent more than the 40 bytes the patch list gives";
    const Row rows[] = {
        {"ExactlyTheSizeUndeclared", 40, false, true, ""},
        {"ExactlyTheSizeDeclared", 40, true, true, ""},
        {"OneByteOverUndeclared", 41, false, true, limit_line},
        {"OneByteOverUndeclaredWithoutADigest", 41, false, false, limit_line},
        {"OneByteOverDeclared", 41, true, false,
         "Download failed for a.grf: the server announces 41 bytes, more than the 40 bytes the patch list gives"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        const std::string sent(row.sent, 'x');
        server.put("/p/a.grf", {sent, etag, ""});
        if (!row.declared)
            server.queue("/p/a.grf", fault(Kind::no_length, row.sent));
        Downloader d;
        PatchEntry entry = entry_for(std::string(40, 'x'));
        if (!row.digest)
            entry.sha256.clear();

        auto done = d.run(entry, server.url("/p"));

        auto part = d.dir / "a.grf.part";
        if (row.line.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(read_file(part), sent);
            continue;
        }
        EXPECT_EQ(done ? "" : done.error(), row.line);
        EXPECT_FALSE(fs::exists(part) && fs::file_size(part) > 40);
    }
}

// Each attempt adds a byte, so each counts as progress: the attempts of one
// source for one patch are bounded all the same.
TEST(Bounds, AServerThatCutsEveryBodyEndsAfterTheAttemptLimit)
{
    PatchServer server;
    server.put("/p/a.grf", {body, etag, ""});
    server.cut_every(1);
    Downloader d;

    auto done = d.run(entry_for(body), server.url("/p"));

    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("Connection dropped: ")) << done.error();
    EXPECT_EQ(server.records().size(), RetryPolicy{}.attempts_per_source);
    EXPECT_TRUE(d.waits.empty());
}

// The run's waits together stay within the budget: once it is spent, a
// source that would have to wait is given up at once.
TEST(Bounds, TheRunsWaitsStayWithinTheBudget)
{
    PatchServer server;
    for (const char* folder : {"/a", "/b", "/c"}) {
        for (int i = 0; i < 5; ++i)
            server.queue(std::string(folder) + "/a.grf", status(503));
    }
    Downloader d;
    d.settings.retry.wait_budget = 2500ms;
    PatchSources sources{{server.url("/a"), server.url("/b"), server.url("/c")}, 0};

    auto done = d.run(entry_for(body), sources);

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed for a.grf (503 Service Unavailable)");
    EXPECT_EQ(d.waits, (std::vector<std::chrono::milliseconds>{1s, 1500ms}));
    EXPECT_EQ(sources.waited, 2500ms);
    std::map<std::string, int> asked;
    for (const auto& r : server.records())
        ++asked[r.path];
    EXPECT_EQ(asked, (std::map<std::string, int>{{"/a/a.grf", 3}, {"/b/a.grf", 1}, {"/c/a.grf", 1}}));
}

// A part or a note that is a link to a file outside the game folder: the file
// is neither written, nor read into the part, nor used to continue; the
// download starts over in a regular file of its own.
TEST(PlantedLinks, AreRemovedAndTheDownloadStartsOver)
{
    struct Row {
        const char* name;
        bool part_is_link;
        bool meta_is_link;
        bool kept_part;  // the part (or the file it points to) holds the first 30 bytes, with a valid note
    };
    const Row rows[] = {
        {"PartLinkFresh", true, false, false},
        {"PartLinkResume", true, false, true},
        {"NoteLinkFresh", false, true, false},
        {"NoteLinkResume", false, true, true},
    };
    std::string not_planted;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatchServer server;
        server.put("/p/a.grf", {body, etag, ""});
        Downloader d;
        test::TempDir outside;
        auto part = d.dir / "a.grf.part";
        auto meta = download_meta_path(part);
        const std::string outside_part = row.kept_part ? body.substr(0, 30) : "the player's own file";
        const std::string note = "{\"url\":\"" + server.url("/p/a.grf") + "\",\"validator\":\"\\\"v1\\\"\",\"sha256\":\""
                                 + sha256_hex(body) + "\",\"size\":40}";
        write_file(outside / "part", outside_part);
        write_file(outside / "note", row.kept_part ? note : "the player's own note");
        std::error_code ec;
        if (row.part_is_link)
            fs::create_symlink(outside / "part", part, ec);
        else if (row.kept_part)
            write_file(part, body.substr(0, 30));
        if (row.meta_is_link && !ec)
            fs::create_symlink(outside / "note", meta, ec);
        else if (row.kept_part)
            write_file(meta, note);
        if (ec) {
            not_planted += std::string(" ") + row.name;
            continue;
        }

        auto done = d.run(entry_for(body), server.url("/p"));

        EXPECT_TRUE(done) << done.error();
        EXPECT_EQ(fs::symlink_status(part).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(part), body);
        EXPECT_EQ(read_file(outside / "part"), outside_part);
        EXPECT_EQ(read_file(outside / "note"), row.kept_part ? note : "the player's own note");
        EXPECT_EQ(ranges(server), (std::vector<std::string>{"  -> 200"}));
    }
    // Wine cannot make a Windows symbolic link: those rows are left to Windows.
    if (!not_planted.empty())
        MORVANE_SKIP_OR_FAIL("this system cannot plant a symbolic link:" << not_planted);
}

// The last line of defence below the download's own check: neither HTTP
// layer puts a value with a control character into a request.
TEST(HttpLayer, RefusesAnIfRangeWithALineBreakBeforeSendingAnything)
{
    PatchServer server;
    server.put("/p/a.grf", {body, etag, ""});
    for (const char* value : {"\"v1\"\r\nX-Injected: yes", "\"v1\"\rX", "\"v1\"\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(value)));
        http::Options options;
        options.range_from = 10;
        options.if_range = value;
        auto got = http::get(server.url("/p/a.grf"), {}, options);
        EXPECT_EQ(got ? "" : got.error().message, "Refusing to send a request header with a control character");
    }
    EXPECT_TRUE(server.records().empty());
}

TEST(Validators, OnlyAStrongTagOrAnHttpDate)
{
    struct Row {
        std::string text;
        bool valid;
    };
    const Row rows[] = {
        {"\"v1\"", true},
        {"\"\"", true},
        {"\"5f3a-1b2c!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\"", true},
        {"\"" + std::string(254, 'e') + "\"", true},
        {"Tue, 15 Dec 2026 10:00:00 GMT", true},
        {"\"" + std::string(255, 'e') + "\"", false},  // 257 bytes
        {"W/\"v1\"", false},
        {"v1", false},
        {"\"v1", false},
        {"\"v 1\"", false},
        {"\"v\"1\"", false},
        {"\"v1\"\r\nX-Injected: yes", false},
        {"\"v1\rX\"", false},
        {"\"v1\nX\"", false},
        {std::string("\"v1\0\"", 5), false},
        {"\"v\xC3\xA9\"", false},
        {"\"v\x7F\"", false},
        {"", false},
        {"Tuesday, 15-Dec-26 10:00:00 GMT", false},
        {"Tue Dec 15 10:00:00 2026", false},
        {"Tue, 15 Dec 2026 10:00:00 UTC", false},
        {"Tue, 15 Dez 2026 10:00:00 GMT", false},
        {"Tue, 15 Dec 2026 10:00:00 GMT\r\nX: y", false},
        {"Tue, 1x Dec 2026 10:00:00 GMT", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.text));
        EXPECT_EQ(http::is_validator(row.text), row.valid);
    }
}

TEST(Display, AnAddressLosesItsUserNameAndPassword)
{
    struct Row {
        const char* url;
        const char* shown;
    };
    const Row rows[] = {
        {"https://user:secret@mirror.example/p/a.grf", "https://mirror.example/p/a.grf"},
        {"http://user@127.0.0.1:8080/p", "http://127.0.0.1:8080/p"},
        {"http://user:se@cret@host/p", "http://host/p"},  // the last "@" of the authority ends it
        {"http://:@host", "http://host"},
        {"http://host/p/a@b.grf", "http://host/p/a@b.grf"},  // an "@" in the path is the path's
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"http://host/p", "http://host/p"},
        {"no scheme@host", "no scheme@host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(http::address_for_display(row.url), row.shown);
    }
}

// A mirror's user name and password are never shown: not in the move to
// it, not in the line of a failure that names its address.
TEST(Mirrors, AUserNameAndPasswordAreNeverShown)
{
    // Closes in the middle of the head: the client's line names the address.
    test::RawServer cut_head("HTTP/1.1 200 OK\r\nContent-");
    std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/p";
    PatchServer good;
    good.put("/m/a.grf", {body, etag, ""});
    auto with_secret = [](std::string url) { return url.insert(url.find("//") + 2, "player:secret@"); };
    PatchSources sources{{with_secret(dead), with_secret(cut_head.url("/m")), with_secret(good.url("/m"))}, 0};
    Downloader d;

    auto done = d.run(entry_for(body), sources);

    ASSERT_TRUE(done) << done.error();
    std::vector<std::string> moves;
    for (const auto& e : d.events) {
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
        if (e.message.starts_with("Fetching a.grf from "))
            moves.push_back(e.message.substr(0, e.message.find(" (")));
    }
    EXPECT_EQ(moves, (std::vector<std::string>{"Fetching a.grf from " + cut_head.url("/m/a.grf"),
                                               "Fetching a.grf from " + good.url("/m/a.grf")}));

    // The same when every source fails: the line is the first source's.
    PatchSources failing{{with_secret(cut_head.url("/m")), with_secret(dead)}, 0};
    auto failed = d.run(entry_for(body), failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("secret"), std::string::npos) << failed.error();
    for (const auto& e : d.events)
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
}

} // namespace
} // namespace morvane

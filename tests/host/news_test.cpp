// The operator's news: decoding news.json, fetching it with its size cap and
// signature, the copy kept for the next start, and the two commands the page
// calls, which never hold up the update check.

#include "host/commands.hpp"
#include "host/news.hpp"
#include "tests/host/recording_app.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace morvane {
namespace {

using test::RecordingApp;
using test::TempDir;

// Made with
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out n.pem
//   openssl dgst -sha256 -sign n.pem -out news.json.sig news.json
// (the signature is that file's base64; the key `openssl pkey -in n.pem
// -pubout -outform DER | base64 -w0`).
constexpr std::string_view signed_news =
    "{\"items\":[{\"tag\":\"Event\",\"title\":\"Double drops this weekend\",\"detail\":\"Friday to Sunday.\","
    "\"url\":\"https://morvanero.net/events\"}]}\n";
constexpr std::string_view news_key =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEYX2FdpLHFQWkySVokya1dbIjjrTwtlwrofGbfi+knJqTRDoFBWVLR9qfjTIDp0ehRwhm9gb+"
    "GchWL0rPcEQxA==";
constexpr std::string_view news_signature =
    "MEUCIDcxz7maZBPCEvq7QI5REyxKJCjTINdMhod1IR4jY4PFAiEAzBJgPAfm0B/qO/isMWu5m2AsUQyYG55uJSsicC7ygzw=";
// Another key, whose signature never matches.
constexpr std::string_view other_key =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEUoMtrr+HKZYix5eKZekxwTz3rQOxV3Zg+JrXwm/te8OndjJPIv16bBe+Og3xEqT+BPjMSUKAjk1NBKr9PM4p+g==";

const std::string corrupt = "The news looks corrupt: ";

struct DecodeCase {
    const char* name;
    std::string text;
    std::size_t items;   // when accepted
    std::string error;   // when refused: the start of the line
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeNewsTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNewsTest, AcceptsOnlyWellFormedNews)
{
    const auto& c = GetParam();
    auto items = decode_news(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(items) << items.error();
        EXPECT_EQ(items->size(), c.items);
        return;
    }
    ASSERT_FALSE(items) << "accepted";
    EXPECT_TRUE(items.error().starts_with(c.error)) << items.error();
}

std::string item(const std::string& members) { return R"({"items":[{"tag":"Event","title":"T","detail":"D")" + members + "}]}"; }

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeNewsTest,
    testing::Values(
        DecodeCase{"three_items_unknown_members_skipped",
                   R"({"version":2,"items":[{"tag":"Security","title":"A","detail":"a","url":"https://x.test/a","pinned":true},)"
                   R"({"tag":"mobile","title":"B","detail":""},{"tag":"Maintenance","title":"C","detail":"c","url":""}]})",
                   3, ""},
        DecodeCase{"empty_list", R"({"items":[]})", 0, ""},
        DecodeCase{"http_and_capital_scheme", item(R"(,"url":"HTTP://x.test/")"), 1, ""},
        DecodeCase{"items_missing", R"({"news":[]})", 0, corrupt + "required member \"items\""},
        DecodeCase{"items_not_a_list", R"({"items":{"tag":"a"}})", 0, corrupt},
        DecodeCase{"detail_missing", R"({"items":[{"tag":"a","title":"b"}]})", 0, corrupt},
        DecodeCase{"title_a_number", R"({"items":[{"tag":"a","title":7,"detail":""}]})", 0, corrupt},
        DecodeCase{"url_null", item(R"(,"url":null)"), 0, corrupt},
        DecodeCase{"empty_title", R"({"items":[{"tag":"a","title":"","detail":"d"}]})", 0, corrupt + "item 1: the title is empty"},
        DecodeCase{"empty_tag", R"({"items":[{"tag":"","title":"t","detail":"d"}]})", 0, corrupt + "item 1: the tag is empty"},
        DecodeCase{"javascript_url", item(R"j(,"url":"javascript:alert(1)")j"), 0,
                   corrupt + "item 1: url: only http and https links are allowed"},
        DecodeCase{"file_url", item(R"(,"url":"file:///C:/Windows/System32/calc.exe")"), 0, corrupt + "item 1: url: only http"},
        DecodeCase{"no_host", item(R"(,"url":"https:///path")"), 0, corrupt + "item 1: url: the link has no host"},
        DecodeCase{"space_in_url", item(R"(,"url":"https://x.test/a b")"), 0, corrupt + "item 1: url: the link holds"},
        DecodeCase{"control_in_url", item(R"(,"url":"https://x.test/\u0007")"), 0, corrupt + "item 1: url: the link holds"},
        DecodeCase{"second_item_bad", R"({"items":[{"tag":"a","title":"t","detail":""},{"tag":"a","title":"t","detail":"","url":"ftp://x"}]})",
                   0, corrupt + "item 2: url:"},
        DecodeCase{"duplicate_items", R"({"items":[],"items":[]})", 0, corrupt},
        DecodeCase{"not_json", "<html>502 Bad Gateway</html>", 0, corrupt},
        DecodeCase{"byte_order_mark", "\xEF\xBB\xBF{\"items\":[]}", 0, corrupt},
        DecodeCase{"trailing_text", R"({"items":[]} x)", 0, corrupt},
        DecodeCase{"not_utf8", "{\"items\":[{\"tag\":\"a\",\"title\":\"\xC3\x28\",\"detail\":\"\"}]}", 0, corrupt},
        DecodeCase{"top_level_list", R"([{"tag":"a","title":"t","detail":""}])", 0, corrupt}),
    [](const testing::TestParamInfo<DecodeCase>& row) { return std::string(row.param.name); });

TEST(NewsJson, EveryMemberAlwaysPresentAndMarkupKeptAsText)
{
    auto items = decode_news(R"({"items":[{"tag":"Event","title":"<b>x</b> & \"y\"","detail":"d"}]})");
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(news_json(*items), R"([{"tag":"Event","title":"<b>x</b> & \"y\"","detail":"d","url":""}])");
}

// A news server on 127.0.0.1 whose answers the tests set per path.
class FetchNewsTest : public testing::Test {
protected:
    // Serves `body` at `path` (and `signature` at `path` + ".sig"); returns the path.
    std::string publish(const std::string& path, std::string body, std::optional<std::string> signature = {})
    {
        server.server().Get(path, [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        if (signature) {
            server.server().Get(path + ".sig", [signature](const httplib::Request&, httplib::Response& res) {
                res.set_content(*signature, "text/plain");
            });
        }
        return path;
    }
    test::LoopbackServer server;
};

// An answer with a valid news document padded with spaces to `size` bytes.
std::string news_of_size(std::size_t size)
{
    std::string text = R"({"items":[{"tag":"Event","title":"T","detail":"D"}]})";
    text.resize(size, ' ');
    return text;
}

TEST_F(FetchNewsTest, ReadsAtMostTheLimit)
{
    const auto at_limit = publish("/at-limit.json", news_of_size(news_size_limit));
    const auto declared_over = publish("/declared.json", news_of_size(news_size_limit + 1));
    // No declared length: the body is cut off as it passes the limit.
    server.server().Get("/streamed.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= 4 * news_size_limit) {
                sink.done();
                return true;
            }
            std::string chunk(4096, ' ');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    server.server().Get("/gone.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();

    auto fine = fetch_news(server.url(at_limit));
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->items.size(), 1u);
    EXPECT_EQ(fine->bytes.size(), news_size_limit);

    const std::string too_large = "The news is larger than 65536 bytes";
    auto declared = fetch_news(server.url(declared_over));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), too_large);
    auto streamed = fetch_news(server.url("/streamed.json"));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), too_large);

    auto missing = fetch_news(server.url("/gone.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "News server returned 404 Not Found");

    auto refused = fetch_news("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/news.json");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn't reach the news server: ")) << refused.error();
}

// The news is fetched like the patch list: a stall is sent again, and
// stalls every time end with a line of their own, not a broken download.
TEST(FetchNewsRetries, AStallIsRetriedAndStallsEveryTimeHaveTheirOwnLine)
{
    using Kind = test::PatchServer::Fault::Kind;
    const test::PatchServer::Fault stall{Kind::stall, 10, 0, "", std::chrono::milliseconds(0)};
    struct Row {
        const char* name;
        int stalls;
        std::string line;  // empty: the news is read
    };
    const Row rows[] = {
        {"OneStall", 1, ""},
        {"StallsEveryTime", 3, "Couldn't download the news: Transfer stalled: less than 1024 bytes a second for 0.3 s (URL)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::PatchServer server;
        server.put("/news.json", {news_of_size(100), "", ""});
        for (int i = 0; i < row.stalls; ++i)
            server.queue("/news.json", stall);
        DocumentFetch fetch;
        fetch.request.window = std::chrono::milliseconds(300);
        std::vector<std::chrono::milliseconds> waits;
        fetch.sleep = [&waits](std::chrono::milliseconds wait) { waits.push_back(wait); };
        const std::string url = server.url("/news.json");

        auto news = fetch_news(url, {}, fetch);

        std::string line = row.line;
        if (auto at = line.find("(URL)"); at != std::string::npos)
            line.replace(at, 5, "(" + url + ")");
        EXPECT_EQ(news ? "" : news.error(), line);
        EXPECT_EQ(server.records().size(), static_cast<std::size_t>(row.stalls == 3 ? 3 : 2));
        EXPECT_EQ(waits.size(), static_cast<std::size_t>(row.stalls == 3 ? 2 : 1));
    }
}

TEST_F(FetchNewsTest, WithAKeyOnlySignedUnchangedNewsIsTaken)
{
    std::string altered(signed_news);
    altered.replace(altered.find("morvanero.net"), 13, "morvanero.bad");
    struct Row {
        const char* name;
        std::string path;
        std::string_view key;
        std::string error;  // empty: accepted
    };
    const Row rows[] = {
        {"signed", publish("/signed/news.json", std::string(signed_news), std::string(news_signature)), news_key, ""},
        {"unsigned", publish("/unsigned/news.json", std::string(signed_news)), news_key, corrupt + "no signature"},
        {"altered", publish("/altered/news.json", altered, std::string(news_signature)), news_key,
         corrupt + "the signature does not match"},
        {"another_key", publish("/other/news.json", std::string(signed_news), std::string(news_signature)), other_key,
         corrupt + "the signature does not match"},
        {"garbage_signature", publish("/garbage/news.json", std::string(signed_news), "<html>"), news_key,
         corrupt + "the signature is malformed"},
        {"no_key_takes_unsigned", publish("/plain/news.json", altered), "", ""},
    };
    server.start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto news = fetch_news(server.url(row.path), row.key);
        if (row.error.empty()) {
            ASSERT_TRUE(news) << news.error();
            ASSERT_EQ(news->items.size(), 1u);
            EXPECT_EQ(news->items[0].title, "Double drops this weekend");
            continue;
        }
        ASSERT_FALSE(news);
        EXPECT_EQ(news.error(), row.error);
    }
}

TEST(SavedNews, KeepsOnlyWhatItIsGivenAndReadsItBackStrictly)
{
    TempDir dir;
    const auto data = dir / "deep" / "MorvaneRO";
    auto none = load_saved_news(data);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No news kept yet");

    ASSERT_TRUE(save_news(data, signed_news));
    auto kept = load_saved_news(data);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].url, "https://morvanero.net/events");
    EXPECT_FALSE(std::filesystem::exists(saved_news_path(data).string() + ".tmp"));

    // A copy broken on the disk is refused like a broken download.
    test::write_file(saved_news_path(data), R"({"items":[{"tag":"a","title":"t","detail":"","url":"javascript:x"}]})");
    auto broken = load_saved_news(data);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with(corrupt)) << broken.error();

    // A file where the folder should be: nothing can be kept, and it says where.
    test::write_file(dir / "blocked", "");
    auto blocked = save_news(dir / "blocked", signed_news);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Couldn't keep the news in " + (dir / "blocked" / "news.json").string() + ": "))
        << blocked.error();
}

Reply run(const std::string& command, RecordingApp& app)
{
    auto call = prepare_call(command, nlohmann::json::object());
    if (!call)
        return fail("bridge: " + call.error());
    return call->run(app);
}

class NewsCommandTest : public testing::Test {
protected:
    void SetUp() override
    {
        server.server().Get("/patcher/news.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(body, "application/json");
        });
        server.start();
        configure(server.url("/patcher/news.json"));
    }
    void configure(const std::string& news_url)
    {
        test::write_file(dir / "launcher.json", nlohmann::json{{"news_url", news_url}}.dump());
    }
    void serve(std::string text)
    {
        std::lock_guard lock(mutex);
        body = std::move(text);
    }
    TempDir dir;
    RecordingApp app{dir.path()};
    test::LoopbackServer server;
    std::mutex mutex;
    std::string body;
};

TEST_F(NewsCommandTest, FreshNewsIsAnsweredAndKeptAndOnlyAGoodCopyReplacesTheKeptOne)
{
    auto news_call = prepare_call("get_news", nlohmann::json::object());
    ASSERT_TRUE(news_call);
    EXPECT_EQ(news_call->run_on, RunOn::worker);
    auto saved_call = prepare_call("get_saved_news", nlohmann::json::object());
    ASSERT_TRUE(saved_call);
    EXPECT_EQ(saved_call->run_on, RunOn::main_thread);

    auto nothing = run("get_saved_news", app);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "No news kept yet");

    serve(std::string(signed_news));
    auto fresh = run("get_news", app);
    ASSERT_TRUE(fresh) << fresh.error();
    const std::string expected =
        R"([{"tag":"Event","title":"Double drops this weekend","detail":"Friday to Sunday.","url":"https://morvanero.net/events"}])";
    EXPECT_EQ(*fresh, expected);
    EXPECT_EQ(test::read_file(dir / "launcher-data" / "news.json"), signed_news);

    // Broken news is answered as an error and the good copy stays.
    serve(R"j({"items":[{"tag":"a","title":"Log in again","detail":"","url":"javascript:steal()"}]})j");
    auto refused = run("get_news", app);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(corrupt)) << refused.error();
    auto kept = run("get_saved_news", app);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, expected);

    // The server is gone: the kept copy still answers.
    configure("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/news.json");
    auto down = run("get_news", app);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("Couldn't reach the news server: ")) << down.error();
    EXPECT_EQ(run("get_saved_news", app).value_or(""), expected);

    configure("");
    auto unset = run("get_news", app);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "No news address is set");
}

TEST(NewsCommand, ASlowNewsServerDoesNotHoldUpTheUpdateCheck)
{
    TempDir dir;
    RecordingApp app(dir.path());
    // The news server answers only when the test lets it.
    std::mutex mutex;
    std::condition_variable changed;
    bool news_requested = false;
    bool release = false;
    test::LoopbackServer news_server;
    news_server.server().Get("/news.json", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        news_requested = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        res.set_content(R"({"items":[]})", "application/json");
    });
    news_server.start();
    test::LoopbackServer patch_server;
    patch_server.server().Get("/manifest.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"patches":[]})", "application/json");
    });
    patch_server.start();
    test::write_file(dir / "launcher.json", nlohmann::json{{"news_url", news_server.url("/news.json")},
                                                           {"manifest_url", patch_server.url("/manifest.json")}}
                                                .dump());

    // Both run on workers, as the shell runs them.
    auto news = std::async(std::launch::async, [&] { return run("get_news", app); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return news_requested; });
    }
    auto check = run("check_updates", app);
    ASSERT_TRUE(check) << check.error();
    EXPECT_NE(check->find("\"up_to_date\":true"), std::string::npos) << *check;
    EXPECT_EQ(news.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the news answered first";
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    auto answered = news.get();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, "[]");
}

} // namespace
} // namespace morvane

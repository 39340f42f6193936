// The update check against a loopback server: the three error lines, the
// pending rule and the JSON the page receives.

#include "patching/update_check.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

using test::LoopbackServer;
using test::TempDir;

constexpr const char* good_manifest = R"({"patches":[
  {"seq":3,"name":"c.grf","sha256":"","size":300},
  {"seq":1,"name":"a.grf","sha256":"","size":100},
  {"seq":2,"name":"b.grf","sha256":""}
]})";

class UpdateCheck : public testing::Test {
protected:
    void SetUp() override
    {
        auto& s = m_server.server();
        s.Get("/good/manifest.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(good_manifest, "application/json");
        });
        s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>Welcome</body></html>", "text/html");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        s.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A body the check must never read.
            res.set_content(good_manifest, "application/json");
        });
        // /hop/N redirects N more times, then serves the manifest.
        s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0)
                return res.set_content(good_manifest, "application/json");
            res.set_redirect(m_server.url("/hop/" + std::to_string(left - 1)));
        });
        s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/manifest.json");
        });
        m_server.start();
    }

    LoopbackServer m_server;
};

TEST_F(UpdateCheck, ErrorLinesAreExact)
{
    struct Row {
        const char* name;
        std::string url;
        std::string expected_prefix;
        bool exact;
    } rows[] = {
        {"not_found", m_server.url("/status/404"), "Patch server returned 404 Not Found", true},
        {"unavailable", m_server.url("/status/503"), "Patch server returned 503 Service Unavailable", true},
        {"teapot", m_server.url("/status/418"), "Patch server returned 418 I'm a teapot", true},
        {"no_standard_phrase", m_server.url("/status/599"), "Patch server returned 599 <unknown status code>", true},
        {"redirect_status_without_location", m_server.url("/status/304"), "Patch server returned 304 Not Modified", true},
        {"no_content", m_server.url("/nocontent"), "The patch list looks corrupt: ", false},
        {"empty_body", m_server.url("/empty"), "The patch list looks corrupt: ", false},
        {"html_body", m_server.url("/html"), "The patch list looks corrupt: ", false},
        {"eleven_redirects", m_server.url("/hop/11"), "Couldn't reach the patch server: ", false},
        {"redirect_to_ftp", m_server.url("/to-ftp"), "Couldn't reach the patch server: ", false},
        {"refused_port", "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/manifest.json",
         "Couldn't reach the patch server: ", false},
        {"unparsable_url", "http://[::1/manifest.json", "Couldn't reach the patch server: ", false},
        {"not_a_url", "manifest.json", "Couldn't reach the patch server: ", false},
        {"other_scheme", "file:///etc/passwd", "Couldn't reach the patch server: ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = fetch_manifest(row.url);
        ASSERT_FALSE(manifest);
        if (row.exact)
            EXPECT_EQ(manifest.error(), row.expected_prefix);
        else
            EXPECT_TRUE(manifest.error().starts_with(row.expected_prefix)) << manifest.error();
        EXPECT_EQ(manifest.error().find('\n'), std::string::npos) << "one line";
        EXPECT_GT(manifest.error().size(), row.expected_prefix.size() - (row.exact ? 1 : 0)) << "the prefix has a description";
    }
}

TEST_F(UpdateCheck, TransportErrorsNameTheAddress)
{
    int port = test::refused_port();
    auto manifest = fetch_manifest("http://127.0.0.1:" + std::to_string(port) + "/m.json");
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error().find(std::to_string(port)), std::string::npos) << manifest.error();
}

TEST_F(UpdateCheck, FollowsTenRedirects)
{
    auto manifest = fetch_manifest(m_server.url("/hop/10"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->patches.size(), 3u);
}

TEST(UpdateCheckWire, ReasonPhraseNeverComesFromTheServer)
{
    test::RawServer server("HTTP/1.1 404 Totally Fine\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "Patch server returned 404 Not Found");
}

TEST(UpdateCheckWire, AHeadCutShortIsNoResponse)
{
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine's WinHTTP reads a head cut short as a whole one";
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Ty");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().starts_with("Couldn't reach the patch server: ")) << manifest.error();
}

TEST(UpdateCheckWire, ABodyCutShortIsACorruptList)
{
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"patches\":[]}");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().starts_with("The patch list looks corrupt: ")) << manifest.error();
}

TEST(PendingPatches, KeepsNewerEntriesInStableSeqOrder)
{
    auto make = [](std::uint32_t seq, std::string name) {
        PatchEntry e;
        e.seq = seq;
        e.name = std::move(name);
        return e;
    };
    std::vector<PatchEntry> patches = {make(3, "c"), make(0, "zero"), make(2, "b1"), make(1, "a"),
                                       make(2, "b2"), make(4294967295u, "max")};
    struct Row {
        std::uint32_t applied;
        std::vector<std::string> expected;
    } rows[] = {
        {0, {"a", "b1", "b2", "c", "max"}},
        {1, {"b1", "b2", "c", "max"}},
        {2, {"c", "max"}},
        {4294967294u, {"max"}},
        {4294967295u, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.applied);
        std::vector<std::string> names;
        for (const PatchEntry& e : pending_patches(patches, row.applied))
            names.push_back(e.name);
        EXPECT_EQ(names, row.expected);
    }
}

TEST_F(UpdateCheck, ReportsPendingPatchesAfterTheState)
{
    TempDir launcher;
    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 1})");
    auto status = check_updates(m_server.url("/good/manifest.json"), launcher.path());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(update_status_json(*status),
              R"({"applied_seq":1,"pending":[)"
              R"({"seq":2,"name":"b.grf","sha256":"","size":0,"date":"","notes":"","kind":"overlay","target":"","result_sha256":"","remove":[]},)"
              R"({"seq":3,"name":"c.grf","sha256":"","size":300,"date":"","notes":"","kind":"overlay","target":"","result_sha256":"","remove":[]}],)"
              R"("total_bytes":300,"up_to_date":false})");

    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 99})");
    status = check_updates(m_server.url("/good/manifest.json"), launcher.path());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(update_status_json(*status), R"({"applied_seq":99,"pending":[],"total_bytes":0,"up_to_date":true})");

    TempDir fresh;
    status = check_updates(m_server.url("/good/manifest.json"), fresh.path());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->applied_seq, 0u);
    EXPECT_EQ(status->pending.size(), 3u);
    EXPECT_EQ(status->total_bytes, 400u);
}

TEST_F(UpdateCheck, FailedFetchLeavesNoTrace)
{
    TempDir launcher;
    auto status = check_updates(m_server.url("/status/404"), launcher.path());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Patch server returned 404 Not Found");
    EXPECT_TRUE(std::filesystem::is_empty(launcher.path()));
}

TEST(PatchBaseUrl, CutsBeforeTheLastSlash)
{
    struct Row {
        const char* manifest_url;
        const char* base;
    } rows[] = {
        {"https://h/patcher/overlays/manifest.json", "https://h/patcher/overlays"},
        {"https://h/dir/", "https://h/dir"},
        {"manifest.json", "manifest.json"},
        {"https://h/m.json?x=a/b", "https://h/m.json?x=a"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(patch_base_url(row.manifest_url), row.base) << row.manifest_url;
}

} // namespace
} // namespace morvane

// The update check against a loopback server: the three error lines, the
// pending rule and the JSON the page receives.

#include "patching/delivery/patch_url.hpp"
#include "patching/update/update_check.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace morvane {
namespace {

using test::LoopbackServer;
using test::TempDir;

// The entries stand out of seq order and b.grf has no size, so one body serves several tests: the
// pending list has to come out sorted, and a missing size has to count as 0. With nothing applied
// the total is 300 + 100 + 0 = 400.
constexpr const char* good_manifest = R"({"patches":[
  {"seq":3,"name":"c.grf","sha256":"","size":300},
  {"seq":1,"name":"a.grf","sha256":"","size":100},
  {"seq":2,"name":"b.grf","sha256":""}
]})";

// GoogleTest builds a new fixture for each test, so each one gets its own server with the same
// routes. The tests pick a case purely by the path they fetch.
class UpdateCheck : public testing::Test {
protected:
    void SetUp() override
    {
        auto& s = m_server.server();
        s.Get("/good/manifest.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(good_manifest, "application/json");
        });
        // Status 200 with a body that is not JSON: it passes the status check and has to fail as a
        // corrupt list.
        s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>Welcome</body></html>", "text/html");
        });
        // This route and the next both answer with a success status and no body. An empty body
        // must count as a corrupt list, not as a list without patches.
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        s.Get("/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // The path is a regular expression and matches[1] is its first group. Only digits match,
        // so stoi always has a number to start on.
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A body the check must never read.
            res.set_content(good_manifest, "application/json");
        });
        // /hop/N redirects N more times, then serves the manifest.
        s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The number counts down through the chain: /hop/2 leads to /hop/1, then to /hop/0,
            // which serves the list. That is two redirects and three requests.
            int left = std::stoi(req.matches[1]);
            if (left == 0)
                return res.set_content(good_manifest, "application/json");
            res.set_redirect(m_server.url("/hop/" + std::to_string(left - 1)));
        });
        // /located/N answers status N with a Location that leads to the manifest.
        s.Get(R"(/located/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // The header is set whatever the status, so a test that varies N shows that the status
            // alone decides whether the client follows it.
            res.set_header("Location", m_server.url("/good/manifest.json"));
        });
        // httplib decodes the request path before matching, so this raw space matches a request
        // for /with%20space/manifest.json.
        s.Get("/with space/manifest.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(good_manifest, "application/json");
        });
        // The target has a scheme other than HTTP; following a redirect must not widen the set of
        // protocols in use.
        s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/manifest.json");
        });
        // Started last, so every route is in place before the first request can arrive.
        m_server.start();
    }

    // Some handlers capture this and call url() on this member while they answer, so the server
    // has to live in the fixture for as long as it serves requests.
    LoopbackServer m_server;
};

// The rows fall into three groups: a status that is neither success nor a followed redirect gives
// a fixed line, a success status with an unusable body gives the corrupt line, and a transfer that
// yields no usable response gives the unreachable line.
TEST_F(UpdateCheck, ErrorLinesAreExact)
{
    // With exact set, expected_prefix is the whole line. Otherwise the line goes on with a
    // description whose wording the test leaves open.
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
        {"not_modified_with_a_location", m_server.url("/located/304"), "Patch server returned 304 Not Modified", true},
        {"multiple_choices_with_a_location", m_server.url("/located/300"), "Patch server returned 300 Multiple Choices", true},
        {"use_proxy_with_a_location", m_server.url("/located/305"), "Patch server returned 305 Use Proxy", true},
        {"unknown_3xx_with_a_location", m_server.url("/located/399"), "Patch server returned 399 <unknown status code>", true},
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
        // ASSERT leaves the test at the first row that fails, so error() is not read from a result
        // that holds a manifest.
        ASSERT_FALSE(manifest);
        if (row.exact)
            EXPECT_EQ(manifest.error(), row.expected_prefix);
        else
            EXPECT_TRUE(manifest.error().starts_with(row.expected_prefix)) << manifest.error();
        EXPECT_EQ(manifest.error().find('\n'), std::string::npos) << "one line";
        // For an exact row the bound is the length minus 1, so the full line passes. For a prefix
        // row at least one more character is needed: the 30 characters of the corrupt prefix
        // require a line of 31 or more.
        EXPECT_GT(manifest.error().size(), row.expected_prefix.size() - (row.exact ? 1 : 0)) << "the prefix has a description";
    }
}

TEST_F(UpdateCheck, TransportErrorsNameTheAddress)
{
    int port = test::refused_port();
    auto manifest = fetch_manifest("http://127.0.0.1:" + std::to_string(port) + "/m.json");
    ASSERT_FALSE(manifest);
    // Searching for the port's digits shows that the line names the address without fixing how the
    // rest is worded.
    EXPECT_NE(manifest.error().find(std::to_string(port)), std::string::npos) << manifest.error();
}

TEST_F(UpdateCheck, FollowsOnlyTheRedirectStatuses)
{
    // These are the statuses that must be followed. 300, 304, 305 and 399 get the same Location in
    // ErrorLinesAreExact and must stay errors, so the two tests together fix the set from both
    // sides.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        auto manifest = fetch_manifest(m_server.url("/located/" + std::to_string(status)));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->patches.size(), 3u);
    }
}

// The address is added to curl's text only when the text does not name it
// already, and never as empty parentheses.
TEST_F(UpdateCheck, TransportErrorsNameTheAddressOnce)
{
    const std::string port = std::to_string(test::refused_port());
    // In the empty row there is no address to count, so named is the prefix itself: it must not be
    // doubled, and the "()" check below covers the missing address.
    struct Row {
        const char* name;
        std::string url;
        std::string named;  // must appear exactly once
    } rows[] = {
        {"ipv4", "http://127.0.0.1:" + port + "/m.json", "127.0.0.1"},
        {"ipv6_literal", "http://[::1]:" + port + "/m.json", "::1"},
        {"empty", "", "Couldn't reach the patch server: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = fetch_manifest(row.url);
        ASSERT_FALSE(manifest);
        const std::string& line = manifest.error();
        EXPECT_TRUE(line.starts_with("Couldn't reach the patch server: ")) << line;
        EXPECT_EQ(line.find("()"), std::string::npos) << line;
        std::size_t count = 0;
        // The search resumes one character after each hit, so overlapping matches would count too.
        // An address both in curl's text and added after it gives 2 and fails.
        for (auto at = line.find(row.named); at != std::string::npos; at = line.find(row.named, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << line;
    }
}

TEST_F(UpdateCheck, AManifestAddressWithASpaceIsEncoded)
{
    auto manifest = fetch_manifest(m_server.url("/with space/manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->patches.size(), 3u);
}

// In the manifest's address what a URL parser would encode is encoded and
// "?" and "#" keep their meaning; a patch's name is a file name, every byte
// of it but the URL-safe ones encoded, "%" included. "\" separates folders
// in both.
TEST(PatchAddress, EncodesWhatAnAddressMayNotHoldRaw)
{
    // The base and the name follow different rules, which the percent rows show: "%20" in the base
    // stays as it is, while "50%25.grf" as a name becomes "50%2525.grf". The name is appended to
    // the end of the base even when that holds a query, as in the "?v=1 2" row.
    struct Row {
        const char* base;
        const char* name;
        const char* url;
    };
    const Row rows[] = {
        {"http://h/p", "a.grf", "http://h/p/a.grf"},
        {"http://h/p", "a b.grf", "http://h/p/a%20b.grf"},
        {"http://h/p", "sub\\x.grf", "http://h/p/sub/x.grf"},
        {"http://h/p", "#1?x.txt", "http://h/p/%231%3Fx.txt"},
        {"http://h/p", "\xC3\xA9{x}.txt", "http://h/p/%C3%A9%7Bx%7D.txt"},
        {"http://h/with space", "a.grf", "http://h/with%20space/a.grf"},
        {"http://h/p?v=1 2", "a.grf", "http://h/p?v=1%202/a.grf"},
        {"http://h/p%20q", "a.grf", "http://h/p%20q/a.grf"},
        {"http://h/p", "50%.grf", "http://h/p/50%25.grf"},
        {"http://h/p", "50%25.grf", "http://h/p/50%2525.grf"},
        {"http://h/p", "a%41.grf", "http://h/p/a%2541.grf"},
        {"http://h/p", "%2e%2e%2fx.grf", "http://h/p/%252e%252e%252fx.grf"},
        {"http://h/p", "[a]^|b.grf", "http://h/p/%5Ba%5D%5E%7Cb.grf"},
        {"http://h/p", "a+b=c;d,e!f'g(h)i*j$k&l@m:n.grf",
         "http://h/p/a%2Bb%3Dc%3Bd%2Ce%21f%27g%28h%29i%2Aj%24k%26l%40m%3An.grf"},
        {"http://h/p", "Az09-._~/x\\y", "http://h/p/Az09-._~/x/y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(patch_url(row.base, row.name), row.url);
    }
}

// Decoding the path of a patch's address gives back its name, whatever
// byte it holds ("\" read as "/"), and nothing but URL-safe characters and
// escapes go out.
TEST(PatchAddress, DecodesBackToTheName)
{
    // Undoes one level of escaping in a single pass. Decoded characters are not looked at again,
    // so "%252F" gives "%2F" and not "/".
    auto decoded = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Both hex digits must lie inside the text: in "%41" i is 0 and 0 + 2 < 3 holds, while
            // a trailing "%4" is copied unchanged.
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                // Skips the two digits; the loop's own increment steps past the "%".
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    const std::string base = "http://h/p";
    // Covers every byte value except 0.
    for (int byte = 1; byte < 256; ++byte) {
        // The literal "%2F" checks the percent sign in every round: if it went out unescaped,
        // decoding would turn it into "/" and the names would differ.
        std::string name = "a" + std::string(1, static_cast<char>(byte)) + "%2F.grf";
        SCOPED_TRACE(byte);
        std::string url = patch_url(base, name);
        ASSERT_TRUE(url.starts_with(base + "/"));
        std::string path = url.substr(base.size() + 1);
        // The cast matters for bytes from 128 up: where char is signed they are negative, and
        // isalnum is undefined for such values.
        for (char c : path)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/%").find(c) != std::string_view::npos) << path;
        std::string expected = name;
        // Changes something only in the round for byte 92, the backslash, since the fixed parts of
        // the name hold none.
        std::replace(expected.begin(), expected.end(), '\\', '/');
        EXPECT_EQ(decoded(path), expected);
    }
}

// The highest count that must still work. /hop/11 in ErrorLinesAreExact is one more and must fail,
// so the limit is pinned at exactly ten.
TEST_F(UpdateCheck, FollowsTenRedirects)
{
    auto manifest = fetch_manifest(m_server.url("/hop/10"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->patches.size(), 3u);
}

TEST(UpdateCheckWire, ReasonPhraseNeverComesFromTheServer)
{
    // The raw server sends these bytes as written, so the status line can carry a phrase that does
    // not belong to 404. The error must still use the standard one.
    test::RawServer server("HTTP/1.1 404 Totally Fine\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), "Patch server returned 404 Not Found");
}

TEST(UpdateCheckWire, AHeadCutShortIsNoResponse)
{
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine's WinHTTP reads a head cut short as a whole one";
    // The bytes stop in the middle of a header name, before the blank line that ends a head. The
    // 200 already sent must not count as an answer.
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Ty");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().starts_with("Couldn't reach the patch server: ")) << manifest.error();
}

TEST(UpdateCheckWire, ABodyCutShortIsACorruptList)
{
    // The body is 14 bytes where 100 are announced, yet those 14 are complete JSON. Parsing alone
    // would not notice the loss, so the check must also heed the missing bytes.
    test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"patches\":[]}");
    auto manifest = fetch_manifest(server.url("/m.json"));
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().starts_with("The patch list looks corrupt: ")) << manifest.error();
}

// An entry is pending when its seq is greater than the applied one. The result is sorted by seq,
// and entries with equal seq keep their order in the input.
TEST(PendingPatches, KeepsNewerEntriesInStableSeqOrder)
{
    auto make = [](std::uint32_t seq, std::string name) {
        PatchEntry e;
        e.seq = seq;
        e.name = std::move(name);
        return e;
    };
    // The two entries with seq 2 show the stable order, b1 before b2. Seq 0 is never pending, as
    // no applied value is below it. The largest 32-bit value catches arithmetic such as applied +
    // 1, which would wrap to 0.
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
    // With seq 1 applied, a.grf drops out, leaving b.grf with no size and c.grf with 300, hence
    // total_bytes 300.
    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 1})");
    auto status = check_updates(m_server.url("/good/manifest.json"), launcher.path());
    ASSERT_TRUE(status) << status.error();
    // The whole string is compared, so key order counts, and so do the values given to fields the
    // manifest leaves out, such as kind "overlay" and size 0.
    EXPECT_EQ(update_status_json(*status),
              R"({"applied_seq":1,"pending":[)"
              R"({"seq":2,"name":"b.grf","sha256":"","size":0,"date":"","notes":"","kind":"overlay","target":"","result_sha256":"","remove":[]},)"
              R"({"seq":3,"name":"c.grf","sha256":"","size":300,"date":"","notes":"","kind":"overlay","target":"","result_sha256":"","remove":[]}],)"
              R"("total_bytes":300,"up_to_date":false})");

    // An applied number above the highest seq in the list still means up to date, not an error.
    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 99})");
    status = check_updates(m_server.url("/good/manifest.json"), launcher.path());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(update_status_json(*status), R"({"applied_seq":99,"pending":[],"total_bytes":0,"up_to_date":true})");

    // A folder without a state file counts as applied_seq 0, so all three patches are pending.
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
    // The folder started empty, so this shows that a failed check writes nothing there, not even a
    // state file.
    EXPECT_TRUE(std::filesystem::is_empty(launcher.path()));
}

// The cut is purely textual. Without a slash the address comes back unchanged, and a slash inside
// the query counts like any other, so "?x=a/b" is cut to "?x=a". The result has no trailing slash;
// patch_url puts one before the name.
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

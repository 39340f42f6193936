// Signed patch lists against a loopback server: what the update check and the
// update run accept with a key, what they refuse, and that a build without a
// key checks nothing.

#include "patching/manifest_signature.hpp"
#include "patching/pipeline.hpp"
#include "patching/update_check.hpp"
#include "tests/patching/signature_vectors.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test::vectors;

constexpr std::string_view corrupt = "The patch list looks corrupt: ";

std::string changed_manifest()
{
    // Same length, one byte different: the size of the patch.
    std::string text(signed_manifest);
    auto at = text.find("\"size\":3");
    text[at + 7] = '4';
    return text;
}

// Serves /CASE/manifest.json and, when given, /CASE/manifest.json.sig.
class SignedListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.server().Get(R"(/([^/]+)/(manifest\.json(\.sig)?))",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  auto found = m_files.find(req.matches[1].str() + "/" + req.matches[2].str());
                                  if (found == m_files.end()) {
                                      res.status = 404;
                                      return;
                                  }
                                  if (found->second == "503") {
                                      res.status = 503;
                                      return;
                                  }
                                  res.set_content(found->second, "application/octet-stream");
                              });
        m_server.start();
    }

    std::string publish(const std::string& name, std::string manifest, std::optional<std::string> signature)
    {
        m_files[name + "/manifest.json"] = std::move(manifest);
        if (signature)
            m_files[name + "/manifest.json.sig"] = std::move(*signature);
        return m_server.url("/" + name + "/manifest.json");
    }

    test::LoopbackServer m_server;
    std::map<std::string, std::string> m_files;
};

TEST_F(SignedListTest, FetchAcceptsOnlyAListSignedByTheKey)
{
    const std::string good(signed_manifest);
    const std::string wrapped = std::string(key_a_signature).insert(64, "\n") + "\n";  // `openssl base64`
    struct Row {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;
        std::string_view key;
        std::string expected_error;  // empty: accepted
    } rows[] = {
        {"valid", good, std::string(key_a_signature), key_a_public, ""},
        {"valid_wrapped_base64", good, wrapped, key_a_public, ""},
        {"openssl_dgst_binary_output", good, std::string(key_a_signature_der), key_a_public, ""},
        {"one_byte_changed", changed_manifest(), std::string(key_a_signature), key_a_public,
         "The patch list looks corrupt: the signature does not match"},
        {"signed_by_another_key", good, std::string(key_b_signature), key_a_public,
         "The patch list looks corrupt: the signature does not match"},
        {"missing_signature", good, std::nullopt, key_a_public, "The patch list looks corrupt: no signature"},
        {"empty_signature", good, "", key_a_public, "The patch list looks corrupt: the signature is malformed"},
        {"garbage_signature", good, "<html>Not found</html>", key_a_public,
         "The patch list looks corrupt: the signature is malformed"},
        {"endless_signature", good, std::string(100000, 'A'), key_a_public,
         "The patch list looks corrupt: the signature is malformed"},
        {"signature_server_error", good, "503", key_a_public, "Patch server returned 503 Service Unavailable"},
        {"malformed_key", good, std::string(key_a_signature), "MFkw",
         "The public key is malformed (expected the base64 of a P-256 public key)"},
        {"no_key_ignores_missing_signature", good, std::nullopt, "", ""},
        {"no_key_ignores_changes", changed_manifest(), std::string(key_a_signature), "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = fetch_manifest(publish(row.name, row.manifest, row.signature), row.key);
        if (row.expected_error.empty()) {
            ASSERT_TRUE(manifest) << manifest.error();
            ASSERT_EQ(manifest->patches.size(), 1u);
            EXPECT_EQ(manifest->patches[0].name, "a.grf");
        } else {
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error(), row.expected_error);
        }
    }
}

TEST(ManifestSignature, AnUnreachableSignatureIsATransportFailure)
{
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine's WinHTTP reads a head cut short as a whole one";
    // The manifest answers, the signature's request dies without a response.
    test::RawServer dead("HTTP/1.1 200 OK\r\nContent-Ty");
    auto checked = check_manifest_signature(dead.url("/manifest.json"), signed_manifest, key_a_public);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("Couldn't reach the patch server: ")) << checked.error();
}

TEST_F(SignedListTest, TheCheckRefusesBeforeReadingTheState)
{
    test::TempDir launcher;
    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 0})");
    auto refused = check_updates(publish("unsigned", std::string(signed_manifest), std::nullopt), launcher.path(),
                                 key_a_public);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(corrupt) + "no signature");

    auto status = check_updates(publish("signed", std::string(signed_manifest), std::string(key_a_signature)),
                                launcher.path(), key_a_public);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->pending.size(), 1u);
    EXPECT_EQ(status->total_bytes, 3u);
}

TEST(ManifestSignatureUrl, AddsSigToThePathOnly)
{
    struct Row {
        const char* manifest;
        const char* signature;
    } rows[] = {
        {"https://h.example/patcher/manifest.json", "https://h.example/patcher/manifest.json.sig"},
        {"https://h.example/manifest.json?v=3", "https://h.example/manifest.json.sig?v=3"},
        {"https://h.example/manifest.json#top", "https://h.example/manifest.json.sig#top"},
        {"", ".sig"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.manifest);
        EXPECT_EQ(manifest_signature_url(row.manifest), row.signature);
    }
}

// The update run against a server that answers the first manifest request with
// the signed list and every later one with a forged list: a run that fetched
// again after checking would install the forgery.
class SignedRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root / "game");
        fs::create_directories(m_root / "launcher");
        test::write_file(m_root / "game" / "game.exe", "the real game");
        auto& s = m_server.server();
        s.Get("/p/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            bool first = m_manifest_requests++ == 0;
            res.set_content(first ? m_first : m_forged, "application/json");
        });
        s.Get("/p/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
            if (m_signature.empty())
                res.status = 404;
            else
                res.set_content(m_signature, "text/plain");
        });
        s.Get("/p/a.grf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("abc", "application/octet-stream");
        });
        s.Get("/p/evil.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("evil", "application/octet-stream");
        });
        m_server.start();
    }

    Result<void> run(std::string_view key)
    {
        m_manifest_requests = 0;
        UpdatePaths paths{m_server.url("/p/manifest.json"), m_root / "game", m_root / "launcher"};
        return apply_updates(paths, {}, key);
    }

    test::TempDir m_root;
    test::LoopbackServer m_server;
    std::atomic<int> m_manifest_requests = 0;
    std::string m_first{signed_manifest};
    std::string m_signature{key_a_signature};
    std::string m_forged = R"({"patches":[{"seq":1,"name":"evil.exe","sha256":"","kind":"file","target":"game.exe"}]})";
};

TEST_F(SignedRunTest, InstallsFromTheBytesItChecked)
{
    auto done = run(key_a_public);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(m_manifest_requests.load(), 1);
    EXPECT_EQ(test::read_file(m_root / "game" / "a.grf"), "abc");
    EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "the real game");
    EXPECT_EQ(load_applied_seq(m_root / "launcher"), 1u);
}

TEST_F(SignedRunTest, AForgedListChangesNothing)
{
    m_first = m_forged;
    struct Row {
        const char* name;
        std::string signature;
        std::string expected;
    } rows[] = {
        {"signature_removed", "", std::string(corrupt) + "no signature"},
        {"old_signature_left", std::string(key_a_signature), std::string(corrupt) + "the signature does not match"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_signature = row.signature;
        auto refused = run(key_a_public);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.expected);
        std::vector<std::string> game_files;
        for (const auto& entry : fs::directory_iterator(m_root / "game"))
            game_files.push_back(entry.path().filename().string());
        EXPECT_EQ(game_files, std::vector<std::string>{"game.exe"});
        EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "the real game");
        EXPECT_TRUE(fs::is_empty(m_root / "launcher"));
    }
    // The same forgery goes through on a build without a key: that is what the key changes.
    ASSERT_TRUE(run(""));
    EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "evil");
}

} // namespace
} // namespace morvane

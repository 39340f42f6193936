// Signed patch lists against a loopback server: what the update check and the
// update run accept with a key, what they refuse, and that a build without a
// key checks nothing.

#include "patching/delivery/manifest_fetch.hpp"
#include "patching/delivery/manifest_signature.hpp"
#include "patching/update/pipeline.hpp"
#include "patching/update/update_check.hpp"
#include "tests/patching/manifest/signature_vectors.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace test::vectors;

// The start shared by the refusals of a list. It is a string_view, so the tests turn it into a
// std::string before appending the reason.
constexpr std::string_view corrupt = "The patch list looks corrupt: ";

std::string changed_manifest()
{
    // Same length, one byte different: the size of the patch.
    std::string text(signed_manifest);
    // The searched text is eight characters long and its digit is the last, at offset 7. The
    // result is still valid JSON with a plausible size, so the signature is all that can give the
    // change away. The signed list must contain this text, since a failed search is not handled.
    auto at = text.find("\"size\":3");
    text[at + 7] = '4';
    return text;
}

// Serves /CASE/manifest.json and, when given, /CASE/manifest.json.sig.
class SignedListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first group is the case's name and the second the file, with or without .sig;
        // together they form the key into the table. The lookup happens for each request, so a
        // test can publish while the server is running.
        m_server.server().Get(R"(/([^/]+)/(manifest\.json(\.sig)?))",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  auto found = m_files.find(req.matches[1].str() + "/" + req.matches[2].str());
                                  if (found == m_files.end()) {
                                      res.status = 404;
                                      return;
                                  }
                                  // A stored body of exactly "503" is a marker: the reply gets
                                  // that status and no content. It lets a row tell a server error
                                  // apart from a missing file.
                                  if (found->second == "503") {
                                      res.status = 503;
                                      return;
                                  }
                                  res.set_content(found->second, "application/octet-stream");
                              });
        m_server.start();
    }

    // Without a signature no entry is stored, and the request for it gets 404. Publishing again
    // under the same name without one would leave the earlier signature in place, so each case
    // uses its own name. Returns the manifest's address; the signature's address is derived from
    // it by the code under test.
    std::string publish(const std::string& name, std::string manifest, std::optional<std::string> signature)
    {
        m_files[name + "/manifest.json"] = std::move(manifest);
        if (signature)
            m_files[name + "/manifest.json.sig"] = std::move(*signature);
        return m_server.url("/" + name + "/manifest.json");
    }

    test::LoopbackServer m_server;
    // Keyed by "CASE/manifest.json" and "CASE/manifest.json.sig".
    std::map<std::string, std::string> m_files;
};

// Sends each row through the whole fetch. The signature is accepted as plain base64, as base64
// broken into lines and as the raw DER bytes. A 404 for it reads as "no signature", while a 503 is
// reported as the server's error, so an outage is not mistaken for an unsigned list. The row with
// the malformed key has a good list and signature, which leaves the key as the reason for refusal.
// With an empty key neither a missing nor a wrong signature matters.
TEST_F(SignedListTest, FetchAcceptsOnlyAListSignedByTheKey)
{
    const std::string good(signed_manifest);
    // A line break after 64 characters and one at the end. Both must be skipped when the signature
    // is decoded.
    const std::string wrapped = std::string(key_a_signature).insert(64, "\n") + "\n";  // `openssl base64`
    struct Row {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;
        // Empty means a build without a key, where no signature is asked for.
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
            // Checks the decoded list as well, so that acceptance means usable content and not
            // just the absence of an error.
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
    // Calls the check directly with the list's text, so the single request made is the one for the
    // signature. The reply ends in the middle of a header. That must not read as "no signature",
    // which is the answer kept for a 404.
    auto checked = check_manifest_signature(dead.url("/manifest.json"), signed_manifest, key_a_public);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("Couldn't reach the patch server: ")) << checked.error();
}

TEST_F(SignedListTest, TheCheckRefusesBeforeReadingTheState)
{
    test::TempDir launcher;
    // A valid state with nothing applied, so the refusal below can come from nothing but the
    // missing signature, and the same folder then serves the accepted case.
    test::write_file(launcher / "morvane_patch.json", R"({"applied_seq": 0})");
    auto refused = check_updates(publish("unsigned", std::string(signed_manifest), std::nullopt), launcher.path(),
                                 key_a_public);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(corrupt) + "no signature");

    auto status = check_updates(publish("signed", std::string(signed_manifest), std::string(key_a_signature)),
                                launcher.path(), key_a_public);
    ASSERT_TRUE(status) << status.error();
    // Nothing has been applied, so the list's one patch is pending, and its size of 3 is the whole
    // total.
    EXPECT_EQ(status->pending.size(), 1u);
    EXPECT_EQ(status->total_bytes, 3u);
}

// With a key, a digest is demanded of the entries still to be installed and not of the whole list.
// At applied_seq 0, patch 1 is pending without a digest and the check fails. At 1 it is behind the
// player, and a.grf alone remains. Without a key both entries are accepted.
TEST_F(SignedListTest, APendingEntryWithoutADigestIsRefused)
{
    // Published once for all rows, because they differ in the player's state and the key and not
    // in the list. The signature is valid, so it cannot be the cause of the refusal.
    const std::string url = publish("partly", std::string(partly_digested_manifest),
                                    std::string(key_a_partly_digested_signature));
    struct Row {
        const char* name;
        std::uint32_t applied_seq;
        std::string_view key;
        std::string expected_error;         // empty: accepted
        std::vector<std::string> pending;   // when accepted
    } rows[] = {
        {"fresh_player", 0, key_a_public, std::string(corrupt) + "patch 1 (old.grf) has no sha256", {}},
        {"entry_already_applied", 1, key_a_public, "", {"a.grf"}},
        {"no_key_checks_nothing", 0, "", "", {"old.grf", "a.grf"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir launcher;
        // Written to a fresh folder for each row, so one row's state cannot reach the next.
        test::write_file(launcher / "morvane_patch.json", "{\"applied_seq\": " + std::to_string(row.applied_seq) + "}");
        auto status = check_updates(url, launcher.path(), row.key);
        if (!row.expected_error.empty()) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), row.expected_error);
            continue;
        }
        ASSERT_TRUE(status) << status.error();
        std::vector<std::string> names;
        for (const PatchEntry& entry : status->pending)
            names.push_back(entry.name);
        EXPECT_EQ(names, row.pending);
    }
}

// A manifest of `size` bytes that decodes: the signed list padded with spaces.
std::string padded_manifest(std::size_t size)
{
    // Spaces after the closing brace are legal JSON whitespace, so size is the sole difference
    // from the signed list. `size` must not be below the list's own length, or resize would cut it
    // short.
    std::string text(signed_manifest);
    text.resize(size, ' ');
    return text;
}

// Covers the limit from both sides and in both forms of reply. A body of exactly the limit is
// accepted and one byte more is refused. The endless body declares no length, so the limit has to
// be applied to the bytes as they arrive.
TEST_F(SignedListTest, AManifestOver16MiBIsNotRead)
{
    const std::string too_large = std::string(corrupt) + "it is larger than 16 MiB";
    // Atomic because the server's thread adds to it while the test's thread reads it.
    std::atomic<std::uint64_t> sent = 0;
    // A server that never ends its body; it stops by itself after 256 MiB.
    test::LoopbackServer endless;
    endless.server().Get("/manifest.json", [&sent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&sent](std::size_t offset, httplib::DataSink& sink) {
            // One piece of 64 KiB, built once and sent again and again.
            static const std::string piece = padded_manifest(1 << 16);
            // The stop after 4096 pieces keeps the test finite even if the client were to read on
            // without a limit.
            if (offset >= (256u << 20)) {
                sink.done();
                return true;
            }
            // A failed write means the client has closed the connection. Returning false ends the
            // reply, and the piece is not counted.
            if (!sink.write(piece.data(), piece.size()))
                return false;
            sent += piece.size();
            return true;
        });
    });
    endless.start();
    struct Row {
        const char* name;
        std::string url;
        std::string expected_error;  // empty: accepted
    } rows[] = {
        {"exactly_16_mib", publish("at_cap", padded_manifest(max_manifest_bytes), std::nullopt), ""},
        {"one_byte_more", publish("over_cap", padded_manifest(max_manifest_bytes + 1), std::nullopt), too_large},
        {"endless_without_a_length", endless.url("/manifest.json"), too_large},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No key is passed, so the missing signatures do not matter and the size decides alone.
        auto manifest = fetch_manifest(row.url);
        if (row.expected_error.empty()) {
            ASSERT_TRUE(manifest) << manifest.error();
            EXPECT_EQ(manifest->patches.size(), 1u);
        } else {
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error(), row.expected_error);
        }
    }
    // What the socket buffers took before the request ended, not the whole body.
    EXPECT_LT(sent.load(), 64u << 20);
}

// The suffix goes in front of a query or fragment, because appended at the very end it would
// become part of "v=3" or "top" and the server would be asked for the manifest again. An empty
// address gives just the suffix.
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
        // The file the forged list aims at. Its contents show afterwards whether the forgery was
        // installed.
        test::write_file(m_root / "game" / "game.exe", "the real game");
        auto& s = m_server.server();
        s.Get("/p/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            // The increment yields the old value, so the request that finds 0 is the first one of
            // the run.
            bool first = m_manifest_requests++ == 0;
            res.set_content(first ? m_first : m_forged, "application/json");
        });
        s.Get("/p/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
            // An empty string stands for a signature that is not on the server, so it is answered
            // with 404 and not with an empty body.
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
        s.Get("/p/old.grf", [this](const httplib::Request&, httplib::Response& res) {
            // old.grf is the entry without a digest. Counting its requests shows whether it was
            // downloaded at all, even if the file were deleted afterwards.
            ++m_unchecked_requests;
            res.set_content("xyz", "application/octet-stream");
        });
        m_server.start();
    }

    Result<void> run(std::string_view key)
    {
        // Starts the count again so that each run gets `m_first` for its first request, also when
        // a test runs several times.
        m_manifest_requests = 0;
        UpdatePaths paths{m_server.url("/p/manifest.json"), m_root / "game", m_root / "launcher"};
        return apply_updates(paths, {}, key);
    }

    test::TempDir m_root;
    test::LoopbackServer m_server;
    // The counters are atomic because the handlers change them on the server's side while the test
    // reads them.
    std::atomic<int> m_manifest_requests = 0;
    std::atomic<int> m_unchecked_requests = 0;
    // What the first request of a run receives. Tests replace it and the signature before calling
    // run().
    std::string m_first{signed_manifest};
    std::string m_signature{key_a_signature};
    // Has an empty digest, so no integrity check would stop it, and sequence number 1, so it is
    // pending for a player without a state.
    std::string m_forged = R"({"patches":[{"seq":1,"name":"evil.exe","sha256":"","kind":"file","target":"game.exe"}]})";
};

TEST_F(SignedRunTest, InstallsFromTheBytesItChecked)
{
    auto done = run(key_a_public);
    ASSERT_TRUE(done) << done.error();
    // One request for the whole run: the bytes that were checked are the bytes that were
    // installed. A second request would have received the forgery and changed game.exe.
    EXPECT_EQ(m_manifest_requests.load(), 1);
    EXPECT_EQ(test::read_file(m_root / "game" / "a.grf"), "abc");
    EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "the real game");
    EXPECT_EQ(load_applied_seq(m_root / "launcher"), 1u);
}

TEST_F(SignedRunTest, AForgedListChangesNothing)
{
    // The forgery is now served from the first request on, so the signature check itself has to
    // stop it.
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
        // The listing shows that no download or part file was left in the game folder, not just
        // that game.exe kept its contents.
        EXPECT_EQ(game_files, std::vector<std::string>{"game.exe"});
        EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "the real game");
        // No state was written either, so the next row, which shares these folders, starts from
        // the same point.
        EXPECT_TRUE(fs::is_empty(m_root / "launcher"));
    }
    // The same forgery goes through on a build without a key: that is what the key changes.
    ASSERT_TRUE(run(""));
    // The entry's target is game.exe, so the body of evil.exe ends up under that name.
    EXPECT_EQ(test::read_file(m_root / "game" / "game.exe"), "evil");
}

std::vector<std::string> file_names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to make the comparison
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SignedRunTest, ASignedEntryWithoutADigestIsNeverDownloaded)
{
    // List and signature are replaced together, since the signature is valid for this list alone.
    m_first = partly_digested_manifest;
    m_signature = key_a_partly_digested_signature;
    auto refused = run(key_a_public);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(corrupt) + "patch 1 (old.grf) has no sha256");
    // The refusal comes before any download of that entry, not after its body has arrived.
    EXPECT_EQ(m_unchecked_requests.load(), 0);
    EXPECT_EQ(file_names(m_root / "game"), std::vector<std::string>{"game.exe"});
    EXPECT_TRUE(fs::is_empty(m_root / "launcher"));

    // A player past that entry gets the rest.
    test::write_file(m_root / "launcher" / "morvane_patch.json", R"({"applied_seq": 1})");
    auto done = run(key_a_public);
    ASSERT_TRUE(done) << done.error();
    // Still zero after the successful run: an entry at or below the applied sequence number is
    // skipped and not fetched again.
    EXPECT_EQ(m_unchecked_requests.load(), 0);
    EXPECT_EQ(test::read_file(m_root / "game" / "a.grf"), "abc");
    // Moves from 1 to 2, the number of the entry just installed.
    EXPECT_EQ(load_applied_seq(m_root / "launcher"), 2u);
}

TEST_F(SignedRunTest, AManifestOver16MiBChangesNothing)
{
    m_first = padded_manifest(max_manifest_bytes + 1);
    // Run without a key to show that the size limit does not depend on signature checking. The
    // refusal must leave both folders untouched.
    auto refused = run("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(corrupt) + "it is larger than 16 MiB");
    EXPECT_EQ(file_names(m_root / "game"), std::vector<std::string>{"game.exe"});
    EXPECT_TRUE(fs::is_empty(m_root / "launcher"));
}

} // namespace
} // namespace morvane

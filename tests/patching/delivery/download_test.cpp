/*
 * Runs patch downloads against a loopback HTTP server and checks the part file, the progress
 * events and the error line that come back. A fixture serves bodies from a table, whole, chunked
 * or in slow pieces, and records the events a download reports. Its clock stands still unless a
 * test replaces it, so the events caused by filled blocks can be counted apart from those caused
 * by elapsed time. Two parameterized suites cover good and failing downloads. Faults below the
 * HTTP level use raw canned replies and the overload with settings, whose sleep is replaced so
 * that retries do not wait. The body table has to be filled before the download is started.
 */
#include "patching/delivery/download.hpp"

#include "patching/digest.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string upper(std::string text)
{
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// An empty digest means there is nothing to verify, and a size of 0 means the list gave none. The
// sequence number is fixed because these tests compare no result with it.
PatchEntry entry(std::string name, std::string sha256 = "", std::uint64_t size = 0)
{
    PatchEntry e;
    e.seq = 4;
    e.name = std::move(name);
    e.sha256 = std::move(sha256);
    e.size = size;
    return e;
}

// Serves /patches/NAME from a table; "chunked" bodies are sent without a
// declared length.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is searched when a request arrives, so a test may add bodies after the server
        // has started. A name that is not in the table is answered with 404.
        server.server().Get(R"(/patches/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = bodies.find(req.matches[1]);
            if (it == bodies.end()) {
                res.status = 404;
                return;
            }
            // The content providers below run after this handler has returned, so they capture
            // their own copy of the body and not a reference into it.
            std::string body = it->second;
            if (trickle) {
                // Four pieces, the later ones after a pause: a slow link.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [body](std::size_t offset, httplib::DataSink& sink) {
                                                     // Rounded up so that four pieces always cover the
                                                     // body: 64 bytes give (64 + 3) / 4 = 16 per piece,
                                                     // and 10 bytes give 3, 3, 3 and 1.
                                                     std::size_t piece = (body.size() + 3) / 4;
                                                     if (offset > 0)
                                                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                     sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                                     // `offset` is where this piece began, so the sum
                                                     // reaches the body's size on the last piece. Without
                                                     // done() the chunked reply would not be ended.
                                                     if (offset + piece >= body.size())
                                                         sink.done();
                                                     return true;
                                                 });
                return;
            }
            if (!chunked) {
                // set_content declares the length, which the download then uses as the total for
                // its percentages.
                res.set_content(body, "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
        server.start();
    }

    // The clock stands still unless a test moves it: then only blocks report.
    Result<fs::path> download(const PatchEntry& entry, std::size_t block_size = 4)
    {
        // Position 1 of 3 is fixed here and checked again in the events. The small default block
        // lets a body of a few bytes produce several events.
        return download_patch(entry, 1, 3, server.url("/patches"), dir.path(), [this](const PatchProgress& p) {
            events.push_back(p);
        }, block_size, clock);
    }

    // Events in the order they were reported, so a comparison checks order and number as well as
    // values.
    std::vector<double> percents() const
    {
        std::vector<double> out;
        for (const auto& e : events)
            out.push_back(e.file_pct);
        return out;
    }

    test::TempDir dir;
    test::LoopbackServer server;
    std::map<std::string, std::string> bodies;
    bool chunked = false;
    bool trickle = false;
    std::vector<PatchProgress> events;
    std::chrono::steady_clock::time_point now{};
    // Reads `now` through the fixture. A test that replaces it has to do so before calling
    // download(), which passes it on.
    ProgressClock clock = [this] { return now; };
};

struct GoodDownload {
    const char* name;
    std::string body;
    std::string sha256;
    // The size from the patch list. It is the total for the percentages when the reply declares no
    // length.
    std::uint64_t size;
    bool chunked;
    // The exact sequence expected, with the opening 0 that is reported before any block.
    std::vector<double> percents;
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name in place of
// the raw bytes of the struct.
void PrintTo(const GoodDownload& c, std::ostream* os) { *os << c.name; }

class DownloadSucceeds : public DownloadTest, public ::testing::WithParamInterface<GoodDownload> {};

TEST_P(DownloadSucceeds, StreamsTheBodyIntoThePartFileWithOneEventPerBlock)
{
    const GoodDownload& c = GetParam();
    bodies["a.grf"] = c.body;
    chunked = c.chunked;
    // A file left by an earlier failed run is truncated, not appended to.
    write_file(dir / "a.grf.part", std::string(100, 'x'));

    auto part = download(entry("a.grf", c.sha256, c.size));

    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(*part, dir / "a.grf.part");
    EXPECT_EQ(read_file(*part), c.body);
    EXPECT_EQ(percents(), c.percents);
    // The message belongs to the opening event alone; the later ones leave it empty and just move
    // the bar.
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].phase, "download");
        EXPECT_EQ(events[i].name, "a.grf");
        EXPECT_EQ(events[i].index, 1u);
        EXPECT_EQ(events[i].count, 3u);
        EXPECT_EQ(events[i].message, i == 0 ? "Downloading a.grf" : "");
    }
}

// With blocks of 4, ten bytes are reported at 0, 4, 8 and 10, which is 0, 40, 80 and 100 percent.
// With neither a declared length nor a size the total is 1, so 4 and 6 bytes give 400 and 600. A
// size of 10 with 8 bytes sent stops at 80. An empty body fills no block and leaves the opening
// event alone.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadSucceeds, ::testing::Values(
    GoodDownload{"BlocksOfFourThenTheRest", "0123456789", sha256_hex("0123456789"), 0, false, {0, 40, 80, 100}},
    GoodDownload{"UpperCaseDigestMatches", "0123456789", upper(sha256_hex("0123456789")), 0, false,
                 {0, 40, 80, 100}},
    GoodDownload{"EmptyDigestAcceptsAnything", "abcd", "", 0, false, {0, 100}},
    GoodDownload{"EmptyBodyVerifiesAsEmptyInput", "", sha256_hex(""), 77, false, {0}},
    GoodDownload{"NoLengthAndNoSizeCountsAgainstOne", "abcdef", "", 0, true, {0, 400, 600}},
    GoodDownload{"NoLengthFallsBackToSize", "abcdefgh", "", 10, true, {0, 40, 80}},
    GoodDownload{"DeclaredLengthBeatsSize", "abcdefgh", "", 1000, false, {0, 50, 100}}),
    [](const ::testing::TestParamInfo<GoodDownload>& row) { return std::string(row.param.name); });

TEST_F(DownloadTest, NameWithAFolderPartLandsInThatFolder)
{
    // The folder is made first because a download into a missing one fails, as the FolderMissing
    // row further down shows.
    fs::create_directory(dir / "sub");
    bodies["sub/b.txt"] = "hello";
    auto part = download(entry("sub/b.txt", sha256_hex("hello")));
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(*part, dir / "sub" / "b.txt.part");
    EXPECT_EQ(read_file(*part), "hello");
}

TEST_F(DownloadTest, DefaultBlocksAreHalfAMebibyte)
{
    std::string body(download_block_size * 2 + 1, 'z');
    bodies["big.grf"] = body;
    auto part = download(entry("big.grf", sha256_hex(body)), download_block_size);
    ASSERT_TRUE(part) << part.error();
    // The opening event, two full blocks and one for the last single byte.
    EXPECT_EQ(events.size(), 4u);
    // Compared inside EXPECT_TRUE so that a failure does not print a mebibyte of text.
    EXPECT_TRUE(read_file(*part) == body);
}

// A patch smaller than one block, trickling in over about a second, still
// moves the bar: an event follows new bytes once a quarter second has passed.
TEST_F(DownloadTest, ASlowLinkMovesTheBarBetweenBlocks)
{
    std::string body(200 * 1024, 's');
    bodies["slow.grf"] = body;
    trickle = true;
    // Leaves out the block size and the clock, so the defaults apply and real time passes. The
    // size is given because the trickled reply declares no length to compute percentages from.
    auto part = download_patch(entry("slow.grf", sha256_hex(body), body.size()), 1, 3, server.url("/patches"),
                               dir.path(), [this](const PatchProgress& p) { events.push_back(p); });
    ASSERT_TRUE(part) << part.error();
    std::vector<double> seen = percents();
    // The body of 200 KiB never fills a block of 512 KiB. Blocks alone would give just the start
    // and the end, so a third event must come from elapsed time.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double pct) { return pct > 0 && pct < 100; }));
}

// The same with a clock the test moves: every piece that arrives 300 ms after
// the last event is reported at the bytes received so far, and a block's event
// never shows less than an earlier event did.
TEST_F(DownloadTest, TimeEventsCountBytesReceivedAndNeverGoBack)
{
    std::string body(64, 'b');
    bodies["slow.grf"] = body;
    trickle = true;
    // Each reading moves the time on by 300 ms, past the quarter second that must separate time
    // events.
    clock = [this] { return now += std::chrono::milliseconds(300); };
    auto part = download(entry("slow.grf", sha256_hex(body), body.size()), 40);
    ASSERT_TRUE(part) << part.error();
    // Pieces of 16 bytes; the first block of 40 fills during the third piece.
    EXPECT_EQ(percents(), (std::vector<double>{0, 25, 50, 62.5, 75, 100})) << ::testing::PrintToString(percents());
}

TEST_F(DownloadTest, AFastDownloadSendsOneEventPerBlock)
{
    std::string body(10 * 1024, 'f');
    bodies["fast.grf"] = body;
    trickle = true;  // four pieces, but no time passes between them
    auto part = download(entry("fast.grf", sha256_hex(body), body.size()), 1024);
    ASSERT_TRUE(part) << part.error();
    // Ten blocks of 1 KiB and the opening event. The fixture's clock does not move, so the arrival
    // of the pieces adds none.
    EXPECT_EQ(events.size(), 11u);
}

struct BadDownload {
    const char* name;
    std::string patch_name;
    // False leaves the name out of the table, which makes the server answer 404.
    bool served;
    std::string sha256;
    std::string message;
};

void PrintTo(const BadDownload& c, std::ostream* os) { *os << c.name; }

class DownloadFails : public DownloadTest, public ::testing::WithParamInterface<BadDownload> {};

TEST_P(DownloadFails, WithItsLineAndNoPartFileLeft)
{
    const BadDownload& c = GetParam();
    if (c.served)
        bodies[c.patch_name] = "0123456789";
    auto part_path = dir / (c.patch_name + ".part");

    auto part = download(entry(c.patch_name, c.sha256));

    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), c.message);
    EXPECT_FALSE(fs::exists(part_path));
    // The opening event is sent for failing downloads too, so a listener has seen the patch's name
    // before the error arrives.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, "Downloading " + c.patch_name);
}

// In the FolderMissing row the body is served, so the failure comes from creating the part file.
// In the DigestMismatch row the whole body arrives and is then rejected, and the part must be gone
// afterwards.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadFails, ::testing::Values(
    BadDownload{"NotFound", "missing.grf", false, "", "Download failed for missing.grf (404 Not Found)"},
    BadDownload{"FolderMissing", "nowhere/a.grf", true, "", "Can't write to the game folder: " + test::system_text(test::Failure::missing_folder)},
    BadDownload{"DigestMismatch", "a.grf", true, sha256_hex("something else"),
                "a.grf failed its integrity check — download was corrupt, nothing was applied."}),
    [](const ::testing::TestParamInfo<BadDownload>& row) { return std::string(row.param.name); });

TEST(DownloadFailsOnTheWire, TableOfServerFaults)
{
    struct Row {
        const char* name;
        std::optional<std::string> reply;  // absent: nothing listens
        std::string prefix;
        std::optional<std::string> part;   // the part file's contents afterwards; absent: no file
    };
    const Row rows[] = {
        {"NothingListens", std::nullopt, "Download failed for a.grf: ", std::nullopt},
        {"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", "Download failed for a.grf: ", std::nullopt},
        {"StatusWithoutAPhrase", "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n",
         "Download failed for a.grf (599 <unknown status code>)", std::nullopt},
        {"ServerPhraseIsNotUsed", "HTTP/1.1 503 Go Away\r\nContent-Length: 0\r\n\r\n",
         "Download failed for a.grf (503 Service Unavailable)", std::nullopt},
        // What arrived is kept, the last short block included, for the next attempt.
        {"BodyShorterThanDeclared", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         "Connection dropped: ", "0123456789"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Wine's WinHTTP reads a head cut short as a whole one without fields.
        if (std::string_view(row.name) == "HeadCutShort" && test::running_under_wine())
            continue;
        test::TempDir dir;
        // Declared outside the `if` so that the server outlives the download. Without a reply it
        // stays empty and the address keeps the port that refuses connections.
        std::optional<test::RawServer> raw;
        std::string base = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/p";
        if (row.reply) {
            raw.emplace(*row.reply);
            base = raw->url("/p");
        }
        // Transient failures are retried; the waits are not slept here.
        PatchSources sources{{base}, 0};
        DownloadSettings settings;
        // Ten bytes then arrive as blocks of 4, 4 and 2, which leaves a short last block to be
        // kept when the connection drops.
        settings.block_size = 4;
        settings.sleep = [](std::chrono::milliseconds) {};
        auto part = download_patch(entry("a.grf"), 0, 1, sources, dir.path(), {}, settings);
        ASSERT_FALSE(part);
        // Just the start is compared, because the transport rows leave the text after the colon
        // open.
        EXPECT_TRUE(part.error().starts_with(row.prefix)) << part.error();
        EXPECT_EQ(fs::exists(dir / "a.grf.part"), row.part.has_value());
        if (row.part) {
            // The ten digits must be there once: a retry may not append a second copy to what an
            // earlier attempt kept.
            EXPECT_EQ(read_file(dir / "a.grf.part"), *row.part);
        }
    }
}

// The part is never written through a link, so the failing write comes from
// a cap on the file's size: the second block passes it.
TEST_F(DownloadTest, WriteFailureIsADiskWriteFailure)
{
    bodies["a.grf"] = "0123456789";
    // The cap equals the block size of 4, so "0123" fits and the write of the next block fails. It
    // has to be in place before the download starts.
    test::FileSizeLimit limit(4);
    if (!limit.active())
        MORVANE_SKIP_OR_FAIL("this system has no cap on a file's size");
    auto part = download(entry("a.grf"));
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), "Disk write failed: File too large");
}

} // namespace
} // namespace morvane

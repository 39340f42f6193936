#include "patching/update/pipeline.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/delta/piece_list.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/platform/file_io.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::read_file;
using test::write_file;

struct Event {
    std::string phase;
    std::string name;
    std::uint64_t index;
    std::uint64_t count;
    double file_pct;
    std::string message;
    bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os)
{
    *os << "{" << e.phase << ", " << e.name << ", " << e.index << "/" << e.count << ", " << e.file_pct << "%, \""
        << e.message << "\"}";
}

PatchEntry patch(std::uint32_t seq, std::string name, std::string kind = "overlay", std::string target = "")
{
    PatchEntry e;
    e.seq = seq;
    e.name = std::move(name);
    e.kind = std::move(kind);
    e.target = std::move(target);
    return e;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string delta_bytes(const DeltaFields& fields, const std::string& head, const std::string& tail)
{
    return encode_delta_front(fields, std::as_bytes(std::span(head.data(), head.size()))) + tail;
}

// A JSON string literal, control characters escaped as the strict reader expects.
std::string json_quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A game folder and a launcher folder side by side, and a patch server whose
// manifest lists `patches` and serves `files` beside it.
class PipelineTest : public ::testing::Test {
public:
    void SetUp() override
    {
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
        server.server().Get("/patcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::string json = "{\"base_grf\":" + json_quoted(base_grf) + ",\"patches\":[";
            for (std::size_t i = 0; i < patches.size(); ++i)
                json += (i ? "," : "") + patch_entry_json(patches[i]);
            res.set_content(json + "]}", "application/json");
        });
        server.server().Get(R"(/patcher/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server.start();
    }

    // Adds a patch served with its digest filled in.
    void serve(PatchEntry entry, std::string body)
    {
        entry.sha256 = sha256_hex(body);
        entry.size = body.size();
        files[entry.name] = std::move(body);
        patches.push_back(std::move(entry));
    }

    UpdatePaths paths() const
    {
        return {server.url("/patcher/manifest.json"), root / "game", root / "launcher"};
    }

    Result<void> run()
    {
        events.clear();
        return apply_updates(paths(), [this](const PatchProgress& p) {
            events.push_back({p.phase, p.name, p.index, p.count, p.file_pct, p.message});
        });
    }

    // An empty game folder and launcher folder, and nothing served: for a
    // table whose rows each start afresh.
    void start_over()
    {
        fs::remove_all(root / "game");
        fs::remove_all(root / "launcher");
        fs::create_directories(root / "game");
        fs::create_directories(root / "launcher");
        patches.clear();
        files.clear();
    }

    std::uint32_t applied() const { return load_applied_seq(root / "launcher"); }
    fs::path game(const std::string& name) const { return root / "game" / name; }
    std::string data_ini() const { return read_file(game("data.ini")); }

    // Every file below the game folder, with its contents.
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
    test::LoopbackServer server;
    std::string base_grf = "main.grf";
    std::vector<PatchEntry> patches;
    std::map<std::string, std::string> files;
    std::vector<Event> events;
};

TEST_F(PipelineTest, OverlayThenMergeEmitInTheDocumentedOrder)
{
    write_file(game("main.grf"), "0123456789");
    std::string merged = "HEAD" + std::string("3456") + "TAIL";
    PatchEntry merge = patch(2, "main.delta", "merge");
    merge.result_sha256 = sha256_hex(merged);
    serve(patch(1, "new.grf"), "overlay bytes");
    serve(merge, delta_bytes({.target_size = 12, .copy_offset = 3, .copy_len = 4}, "HEAD", "TAIL"));

    ASSERT_TRUE(run());

    std::vector<Event> expected = {
        {"download", "new.grf", 0, 2, 0, "Downloading new.grf"},
        {"download", "new.grf", 0, 2, 100, ""},
        {"applied", "new.grf", 0, 2, 100, "Installed new.grf"},
        {"download", "main.delta", 1, 2, 0, "Downloading main.delta"},
        {"download", "main.delta", 1, 2, 100, ""},
        {"verify", "main.delta", 1, 2, 100, "Merging into main.grf"},
        {"applied", "main.delta", 1, 2, 100, "Installed main.delta"},
        {"done", "", 2, 2, 100, "Up to date"},
    };
    EXPECT_EQ(events, expected);
    std::map<std::string, std::string> expected_files = {
        {"main.grf", merged},
        {"new.grf", "overlay bytes"},
        {"data.ini", "[Data]\r\n1=new.grf\r\n2=main.grf\r\n3=resources2021.grf\r\n4=data.grf\r\n5=rdata.grf\r\n"},
    };
    EXPECT_EQ(game_files(), expected_files);
    EXPECT_EQ(applied(), 2u);
    // Each archive installed or merged is recorded as it was written.
    PatchState state{2, {{"new.grf", 13, sha256_hex("overlay bytes"), 0}, {"main.grf", 12, sha256_hex(merged), 0}}};
    EXPECT_EQ(read_file(root / "launcher" / "morvane_patch.json"), patch_state_text(state));
}

TEST_F(PipelineTest, NothingPendingEmitsDoneAndTouchesNothing)
{
    serve(patch(0, "never.grf"), "x");
    ASSERT_TRUE(run());
    EXPECT_EQ(events, (std::vector<Event>{{"done", "", 0, 0, 100, "Up to date"}}));
    EXPECT_TRUE(game_files().empty());
    EXPECT_FALSE(fs::exists(root / "launcher" / "morvane_patch.json"));
}

// Which install a kind selects, told apart by what it leaves in the game folder.
TEST_F(PipelineTest, KindIsComparedIgnoringAsciiCase)
{
    struct Row {
        std::string kind;
        const char* installs;  // "merge", "file" or "overlay"
    };
    const Row rows[] = {
        {"merge", "merge"}, {"MERGE", "merge"}, {"mErGe", "merge"}, {"file", "file"}, {"FILE", "file"},
        {"File", "file"}, {"overlay", "overlay"}, {"OVERLAY", "overlay"}, {"", "overlay"}, {"full", "overlay"},
        {"merge ", "overlay"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("kind \"" + row.kind + "\"");
        fs::remove_all(root / "game");
        fs::create_directory(root / "game");
        fs::remove(root / "launcher" / "morvane_patch.json");
        patches.clear();
        write_file(game("main.grf"), "abc");
        // The body is a valid delta, so each branch can take it.
        std::string body = delta_bytes({.target_size = 3}, "", "xyz");
        // For a merge the target names the archive, for a file the destination.
        serve(patch(1, "p.bin", row.kind, "main.grf"), body);

        ASSERT_TRUE(run());

        std::string installs = row.installs;
        std::string main_after = installs == "merge" ? "xyz" : installs == "file" ? body : "abc";
        EXPECT_EQ(read_file(game("main.grf")), main_after);
        EXPECT_EQ(fs::exists(game("p.bin")), installs == "overlay");
        EXPECT_EQ(fs::exists(game("data.ini")), installs == "overlay");
        EXPECT_EQ(applied(), 1u);
    }
}

TEST_F(PipelineTest, EmptyTargetsFallBackAndNestedTargetsMakeFolders)
{
    write_file(game("main.grf"), "old");
    write_file(game("data.ini"), "[Data]\r\n1=main.grf\r\n2=gone.grf\r\n3=keep.grf\r\n");
    PatchEntry merge = patch(1, "m.delta", "merge");
    merge.remove = {"GONE.grf", "absent.grf"};
    PatchEntry overlay = patch(3, "o.grf");
    overlay.remove = {"main.grf"};
    serve(merge, delta_bytes({.target_size = 3}, "new", ""));
    serve(patch(2, "readme.txt", "file"), "plain");
    serve(patch(2, "f.txt", "file", "a/b/c.txt"), "nested");
    serve(overlay, "grf");

    ASSERT_TRUE(run());

    std::map<std::string, std::string> expected = {
        {"main.grf", "new"},
        {"readme.txt", "plain"},
        {"a/b/c.txt", "nested"},
        {"o.grf", "grf"},
        {"data.ini", "[Data]\r\n1=o.grf\r\n2=main.grf\r\n3=keep.grf\r\n"},
    };
    EXPECT_EQ(game_files(), expected);
    EXPECT_EQ(applied(), 3u);
}

TEST_F(PipelineTest, EqualSeqsApplyInManifestOrder)
{
    serve(patch(5, "b.grf"), "b");
    serve(patch(5, "a.grf"), "a");
    serve(patch(4, "c.grf"), "c");
    ASSERT_TRUE(run());
    EXPECT_EQ(data_ini(), "[Data]\r\n1=a.grf\r\n2=b.grf\r\n3=c.grf\r\n4=main.grf\r\n5=resources2021.grf\r\n"
                          "6=data.grf\r\n7=rdata.grf\r\n");
    EXPECT_EQ(applied(), 5u);
}

TEST_F(PipelineTest, FailureOfTheSecondOfThreeRecordsTheFirstAndResumesThere)
{
    serve(patch(1, "one.grf"), "1");
    serve(patch(2, "two.grf"), "2");
    serve(patch(3, "three.grf"), "3");
    files.erase("two.grf");

    auto first = run();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Download failed for two.grf (404 Not Found)");
    EXPECT_EQ(applied(), 1u);
    EXPECT_EQ(events.back(), (Event{"download", "two.grf", 1, 3, 0, "Downloading two.grf"}));

    files["two.grf"] = "2";
    ASSERT_TRUE(run());
    EXPECT_EQ(events.front(), (Event{"download", "two.grf", 0, 2, 0, "Downloading two.grf"}));
    EXPECT_EQ(applied(), 3u);
}

TEST_F(PipelineTest, StateThatCannotBeWrittenStillAppliesEverything)
{
    // A launcher "folder" below a plain file cannot hold the state file, even for root.
    write_file(root / "launcher" / "blocker", "");
    UpdatePaths unwritable = paths();
    unwritable.launcher_dir = root / "launcher" / "blocker" / "dir";
    serve(patch(1, "a.grf"), "a");
    serve(patch(2, "b.txt", "file"), "b");

    std::vector<std::string> phases;
    auto done = apply_updates(unwritable, [&](const PatchProgress& p) { phases.push_back(p.phase); });

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "download", "applied", "download", "download", "applied",
                                                "done"}));
    EXPECT_EQ(read_file(game("a.grf")), "a");
    EXPECT_EQ(read_file(game("b.txt")), "b");
    EXPECT_EQ(load_applied_seq(unwritable.launcher_dir), 0u);
}

TEST_F(PipelineTest, ManifestFailureEndsTheRunBeforeAnyEvent)
{
    auto result = apply_updates({server.url("/nothing/manifest.json"), root / "game", root / "launcher"}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Patch server returned 404 Not Found");
}

// A run killed after the merged archive was renamed into place but before the
// patch was recorded leaves this folder: the archive already merged, the state
// one patch behind. The next run downloads the delta again and must not merge
// it a second time.
TEST_F(PipelineTest, MergeAlreadyInstalledByAnInterruptedRunIsRecognised)
{
    std::string merged = "HEAD3456TAIL";
    write_file(game("main.grf"), merged);
    write_file(game("data.ini"), "[Data]\r\n1=main.grf\r\n2=old.grf\r\n");
    PatchEntry merge = patch(1, "main.delta", "merge");
    merge.result_sha256 = upper(sha256_hex(merged));
    merge.remove = {"old.grf"};
    serve(merge, delta_bytes({.target_size = 12, .copy_offset = 3, .copy_len = 4}, "HEAD", "TAIL"));

    ASSERT_TRUE(run());

    EXPECT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].phase, "verify");
    EXPECT_EQ(events[3], (Event{"applied", "main.delta", 0, 1, 100, "Installed main.delta"}));
    std::map<std::string, std::string> expected = {{"main.grf", merged}, {"data.ini", "[Data]\r\n1=main.grf\r\n"}};
    EXPECT_EQ(game_files(), expected);
    EXPECT_EQ(applied(), 1u);
}

TEST_F(PipelineTest, MergeWithoutResultDigestIsInstalledUnchecked)
{
    write_file(game("main.grf"), "0123456789");
    serve(patch(1, "main.delta", "merge"), delta_bytes({.target_size = 5, .copy_offset = 8, .copy_len = 2}, "abc", ""));
    ASSERT_TRUE(run());
    EXPECT_EQ(read_file(game("main.grf")), "abc89");
}

struct Failure {
    const char* name;
    std::function<void(PipelineTest&)> arrange;
    std::string message;
    std::map<std::string, std::string> files_after;  // the whole game folder afterwards
    std::size_t events;                               // how many were emitted before the failure
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

std::string main_delta = delta_bytes({.target_size = 12, .copy_offset = 3, .copy_len = 4}, "HEAD", "TAIL");

class PipelineFails : public PipelineTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(PipelineFails, WithItsLineLeavingTheDocumentedFiles)
{
    const Failure& c = GetParam();
    write_file(game("main.grf"), "0123456789");
    c.arrange(*this);

    auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(game_files(), c.files_after);
    EXPECT_EQ(events.size(), c.events);
    EXPECT_EQ(applied(), 0u);
}

PatchEntry with_result(PatchEntry entry, std::string digest)
{
    entry.result_sha256 = std::move(digest);
    return entry;
}

const std::string main_grf = "0123456789";

// A valid delta that rebuilds main_grf from itself, and broken forms of it.
const std::string main_again = delta_bytes({.target_size = 10, .copy_len = 6}, "", "6789");
const std::string short_sums = delta_bytes({.target_size = 10, .copy_len = 6}, "", "67");

PatchEntry merged_into_main(std::string body_name = "m.delta")
{
    return with_result(patch(1, std::move(body_name), "merge"), sha256_hex(main_grf));
}

INSTANTIATE_TEST_SUITE_P(Cases, PipelineFails, ::testing::Values(
    Failure{"UnsafeNameBeforeAnything", [](PipelineTest& f) { f.serve(patch(1, "../escape.grf"), "x"); },
            "Refusing unsafe patch path: ../escape.grf", {{"main.grf", main_grf}}, 0},
    Failure{"UnsafeFileTargetDeletesTheDownload",
            [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "a/../../x.txt"), "x"); },
            "Refusing unsafe patch path: a/../../x.txt", {{"main.grf", main_grf}}, 2},
    Failure{"FileTargetWithADriveLetter",
            [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "c:x.txt"), "x"); },
            "Refusing unsafe patch path: c:x.txt", {{"main.grf", main_grf}}, 2},
    Failure{"UnsafeMergeTarget",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "\\\\server\\share.grf"), main_delta); },
            "Refusing unsafe patch path: \\\\server\\share.grf", {{"main.grf", main_grf}}, 2},
    // A damaged archive keeps the verified delta for the next run.
    Failure{"MergeIntoAMissingGrf",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "other.grf"), main_delta); },
            "Can't merge: other.grf is damaged (missing from the game folder); the patch list offers no full copy "
            "to repair it.",
            {{"main.grf", main_grf}, {"m.delta.part", main_delta}}, 2},
    Failure{"BadMergeResultKeepsTheVerifiedDelta",
            [](PipelineTest& f) { f.serve(with_result(patch(1, "m.delta", "merge"), sha256_hex("other")), main_delta); },
            "Can't merge: main.grf is damaged (m.delta gave the wrong result); the patch list offers no full copy to "
            "repair it.",
            {{"main.grf", main_grf}, {"m.delta.part", main_delta}}, 3},
    Failure{"MergeItselfFailsKeepsTheDownload",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge"), "not a delta"); },
            "Patch data is not a valid delta (bad magic).",
            {{"main.grf", main_grf}, {"m.delta.part", "not a delta"}}, 3},
    Failure{"MergeIntoAShortArchiveStopsBeforeMerging",
            [](PipelineTest& f) {
                f.serve(patch(1, "m.delta", "merge"),
                        delta_bytes({.target_size = 14, .copy_offset = 8, .copy_len = 10}, "HEAD", ""));
            },
            "Can't merge: main.grf is damaged (shorter than m.delta needs); the patch list offers no full copy to "
            "repair it.",
            {{"main.grf", main_grf},
             {"m.delta.part", delta_bytes({.target_size = 14, .copy_offset = 8, .copy_len = 10}, "HEAD", "")}},
            3},
    Failure{"DownloadDigestMismatch",
            [](PipelineTest& f) {
                f.serve(patch(1, "a.grf"), "real");
                f.files["a.grf"] = "fake";
            },
            "a.grf failed its integrity check — download was corrupt, nothing was applied.",
            {{"main.grf", main_grf}}, 2},
    Failure{"OverlayRenameFailsKeepsTheDownload",
            [](PipelineTest& f) {
                fs::create_directories(f.game("a.grf/inside"));
                f.serve(patch(1, "a.grf"), "grf");
            },
            "Couldn't install a.grf: " + test::system_text(test::Failure::folder_in_the_way), {{"main.grf", main_grf}, {"a.grf.part", "grf"}}, 2},
    // The merged file goes with the failure; the verified delta stays.
    Failure{"MergedRenameFailsKeepsTheDeltaOnly",
            [](PipelineTest& f) {
                fs::create_directories(f.game("dir.grf/inside"));
                f.serve(patch(1, "m.delta", "merge", "dir.grf"), delta_bytes({.target_size = 2}, "", "ok"));
            },
            "Couldn't install the merged GRF: " + test::system_text(test::Failure::folder_in_the_way),
            {{"main.grf", main_grf}, {"m.delta.part", delta_bytes({.target_size = 2}, "", "ok")}},
            3},
    Failure{"DataIniFailureKeepsTheInstalledOverlay",
            [](PipelineTest& f) {
                fs::create_directory(f.game("data.ini.tmp"));
                f.serve(patch(1, "a.grf"), "grf");
            },
            "Couldn't update data.ini: " + test::system_text(test::Failure::folder_in_the_way), {{"main.grf", main_grf}, {"a.grf", "grf"}}, 2},
    // Control characters and white space at the ends of a path: the system
    // would cut the path at a NUL, and data.ini would split or trim the name.
    Failure{"NulInTheNameWithAWrongDigest",
            [](PipelineTest& f) {
                f.serve(patch(1, "main.grf\0"s), "server bytes");
                f.patches.back().sha256 = sha256_hex("something else");
                f.files["main.grf"] = "server bytes";
            },
            "Refusing unsafe patch path: main.grf\\u0000", {{"main.grf", main_grf}}, 0},
    Failure{"NulInTheNameWithoutADigest",
            [](PipelineTest& f) {
                f.serve(patch(1, "main.grf\0"s), "server bytes");
                f.patches.back().sha256.clear();
                f.files["main.grf"] = "server bytes";
            },
            "Refusing unsafe patch path: main.grf\\u0000", {{"main.grf", main_grf}}, 0},
    Failure{"NulInAMergeTarget",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "main.grf\0"s), main_delta); },
            "Refusing unsafe patch path: main.grf\\u0000", {{"main.grf", main_grf}}, 2},
    Failure{"LineFeedInTheName", [](PipelineTest& f) { f.serve(patch(1, "a.grf\n[x]"), "grf"); },
            "Refusing unsafe patch path: a.grf\\u000a[x]", {{"main.grf", main_grf}}, 0},
    Failure{"LeadingSpaceInTheName", [](PipelineTest& f) { f.serve(patch(1, " a.grf"), "grf"); },
            "Refusing unsafe patch path:  a.grf", {{"main.grf", main_grf}}, 0},
    Failure{"TrailingSpaceInTheName", [](PipelineTest& f) { f.serve(patch(1, "a.grf "), "grf"); },
            "Refusing unsafe patch path: a.grf ", {{"main.grf", main_grf}}, 0},
    Failure{"TabAtTheEndOfAFileTarget", [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "x.txt\t"), "x"); },
            "Refusing unsafe patch path: x.txt\\u0009", {{"main.grf", main_grf}}, 2},
    Failure{"NulInTheBaseGrfOfAMerge",
            [](PipelineTest& f) {
                f.base_grf = "main.grf\0"s;
                f.serve(patch(1, "m.delta", "merge"), main_delta);
            },
            "Refusing unsafe patch path: main.grf\\u0000", {{"main.grf", main_grf}}, 2},
    Failure{"LineFeedInTheBaseGrfOfAnOverlay",
            [](PipelineTest& f) {
                f.base_grf = "x.grf\n[y]";
                f.serve(patch(1, "a.grf"), "grf");
            },
            "Refusing unsafe patch path: x.grf\\u000a[y]", {{"main.grf", main_grf}}, 2},
    Failure{"DeleteCharacterInARemoveName",
            [](PipelineTest& f) {
                PatchEntry merge = patch(1, "m.delta", "merge");
                merge.remove = {"ok.grf", "old.grf\x7f"};
                f.serve(merge, main_delta);
            },
            "Refusing unsafe patch path: old.grf\\u007f", {{"main.grf", main_grf}}, 2},
    Failure{"MissingMergeTargetIsNamedAsWritten",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "Sub\\Other.grf"), main_delta); },
            "Can't merge: Sub\\Other.grf is damaged (missing from the game folder); the patch list offers no full "
            "copy to repair it.",
            {{"main.grf", main_grf}, {"m.delta.part", main_delta}}, 2},
    // Windows' own meanings of names, refused on every system: one manifest
    // serves them all. A drive or a stream in any component, a device name,
    // a trailing dot or an 8.3 short name (other spellings of main.grf).
    Failure{"DriveInsideAnOverlayName", [](PipelineTest& f) { f.serve(patch(1, "./C:evil.txt"), "x"); },
            "Refusing unsafe patch path: ./C:evil.txt", {{"main.grf", main_grf}}, 0},
    Failure{"DriveInsideAFileTarget", [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", ".\\Z:x"), "x"); },
            "Refusing unsafe patch path: .\\Z:x", {{"main.grf", main_grf}}, 2},
    Failure{"StreamOfTheMainArchiveAsAMergeTarget",
            [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "main.grf::$DATA"), main_delta); },
            "Refusing unsafe patch path: main.grf::$DATA", {{"main.grf", main_grf}}, 2},
    Failure{"DriveInsideTheBaseGrfOfAMerge",
            [](PipelineTest& f) {
                f.base_grf = "./C:main.grf";
                f.serve(patch(1, "m.delta", "merge"), main_delta);
            },
            "Refusing unsafe patch path: ./C:main.grf", {{"main.grf", main_grf}}, 2},
    Failure{"DeviceNameAsAnOverlay", [](PipelineTest& f) { f.serve(patch(1, "COM1.txt"), "x"); },
            "Refusing unsafe patch path: COM1.txt", {{"main.grf", main_grf}}, 0},
    Failure{"DeviceNameAsAFileTarget", [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "sub/aux.grf"), "x"); },
            "Refusing unsafe patch path: sub/aux.grf", {{"main.grf", main_grf}}, 2},
    Failure{"ConsoleInputAsAName", [](PipelineTest& f) { f.serve(patch(1, "CONIN$", "file"), "x"); },
            "Refusing unsafe patch path: CONIN$", {{"main.grf", main_grf}}, 0},
    Failure{"TrailingDotReachesTheMainArchive", [](PipelineTest& f) { f.serve(patch(1, "main.grf."), "x"); },
            "Refusing unsafe patch path: main.grf.", {{"main.grf", main_grf}}, 0},
    Failure{"TrailingSpaceInAFolderOfAFileTarget",
            [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "sub /x.txt"), "x"); },
            "Refusing unsafe patch path: sub /x.txt", {{"main.grf", main_grf}}, 2},
    Failure{"ShortNameOfTheMainArchive", [](PipelineTest& f) { f.serve(patch(1, "MAIN~1.GRF"), "x"); },
            "Refusing unsafe patch path: MAIN~1.GRF", {{"main.grf", main_grf}}, 0},
    // The launcher's own files and the temporary names of its writes.
    Failure{"LauncherSettingsAsAFileTarget",
            [](PipelineTest& f) { f.serve(patch(1, "x.json", "file", "Launcher.json"), "{\"game_dir\":\"/\"}"); },
            "Refusing unsafe patch path: Launcher.json", {{"main.grf", main_grf}}, 2},
    Failure{"PatchStateAsAName", [](PipelineTest& f) { f.serve(patch(1, "morvane_patch.json", "file"), "{}"); },
            "Refusing unsafe patch path: morvane_patch.json", {{"main.grf", main_grf}}, 0},
    Failure{"FolderInPlaceOfTheListsTemporaryFile",
            [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "data.ini.tmp/x"), "x"); },
            "Refusing unsafe patch path: data.ini.tmp/x", {{"main.grf", main_grf}}, 2},
    Failure{"FolderInPlaceOfTheStatesTemporaryFile",
            [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "MORVANE_PATCH.JSON.TMP/x"), "x"); },
            "Refusing unsafe patch path: MORVANE_PATCH.JSON.TMP/x", {{"main.grf", main_grf}}, 2},
    Failure{"NameOfAMergesOutput", [](PipelineTest& f) { f.serve(patch(1, "main.grf.merged"), "x"); },
            "Refusing unsafe patch path: main.grf.merged", {{"main.grf", main_grf}}, 0},
    Failure{"NameOfADownload", [](PipelineTest& f) { f.serve(patch(1, "ok.txt", "file", "main.grf.part"), "x"); },
            "Refusing unsafe patch path: main.grf.part", {{"main.grf", main_grf}}, 2},
    // Only a file patch may replace data.ini: an archive under that name
    // would lose the player's list.
    Failure{"OverlayNamedDataIni",
            [](PipelineTest& f) {
                write_file(f.game("data.ini"), "[Data]\r\n1=mine.grf\r\n");
                f.serve(patch(1, "DATA.INI"), "[Data]\r\n1=x.grf\r\n");
            },
            "Refusing unsafe patch path: DATA.INI",
            {{"main.grf", main_grf}, {"data.ini", "[Data]\r\n1=mine.grf\r\n"}}, 0},
    Failure{"MergeIntoDataIni",
            [](PipelineTest& f) {
                write_file(f.game("data.ini"), "[Data]\r\n1=mine.grf\r\n");
                f.serve(patch(1, "m.delta", "merge", "./data.ini"), main_delta);
            },
            "Refusing unsafe patch path: ./data.ini",
            {{"main.grf", main_grf}, {"data.ini", "[Data]\r\n1=mine.grf\r\n"}}, 2},
    Failure{"DataIniAsTheBaseGrfOfAnOverlay",
            [](PipelineTest& f) {
                f.base_grf = "data.ini";
                f.serve(patch(1, "a.grf"), "grf");
            },
            "Refusing unsafe patch path: data.ini", {{"main.grf", main_grf}}, 2},
    // "." or nothing as the archive: the merged file would be named after
    // the game folder and written beside it.
    Failure{"DotAsAMergeTarget", [](PipelineTest& f) { f.serve(patch(1, "m.delta", "merge", "."), main_delta); },
            "Refusing unsafe patch path: .", {{"main.grf", main_grf}}, 2},
    Failure{"EmptyBaseGrfOfAMerge",
            [](PipelineTest& f) {
                f.base_grf = "";
                f.serve(patch(1, "m.delta", "merge"), main_delta);
            },
            "Refusing unsafe patch path: ", {{"main.grf", main_grf}}, 2},
    Failure{"LineBreaksBeyondAsciiAreShownEscaped",
            [](PipelineTest& f) { f.serve(patch(1, "a\xC2\x85" "b\xE2\x80\xA8.grf"), "x"); },
            "Refusing unsafe patch path: a\\u0085b\\u2028.grf", {{"main.grf", main_grf}}, 0},
    // The archive already equals result_sha256, but the delta is broken: the
    // shortcut for an interrupted run must not record it.
    Failure{"DeltaCutInsideItsFixedPartIsNotTakenForMerged",
            [](PipelineTest& f) { f.serve(merged_into_main(), main_again.substr(0, 30)); },
            "Patch data truncated: unexpected end of file",
            {{"main.grf", main_grf}, {"m.delta.part", main_again.substr(0, 30)}}, 3},
    Failure{"DeltaCutBeforeItsLastFieldIsNotTakenForMerged",
            [](PipelineTest& f) { f.serve(merged_into_main(), main_again.substr(0, 44)); },
            "Patch data truncated: unexpected end of file",
            {{"main.grf", main_grf}, {"m.delta.part", main_again.substr(0, 44)}}, 3},
    Failure{"DeltaWhosePiecesMissTheTargetSizeIsNotTakenForMerged",
            [](PipelineTest& f) { f.serve(merged_into_main(), short_sums); },
            "Merged GRF size mismatch (got 8, expected 10).",
            {{"main.grf", main_grf}, {"m.delta.part", short_sums}}, 3}),
    [](const ::testing::TestParamInfo<Failure>& row) { return std::string(row.param.name); });

TEST_F(PipelineTest, FolderThatCannotBeCreatedKeepsTheDownload)
{
    write_file(game("blocker"), "");
    serve(patch(1, "x.txt", "file", "blocker/x.txt"), "x");
    auto result = run();
    ASSERT_FALSE(result);
    std::string prefix = "Couldn't create " + game("blocker").string() + ": ";
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_GT(result.error().size(), prefix.size());
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"blocker", ""}, {"x.txt.part", "x"}}));
    EXPECT_EQ(applied(), 0u);
}

TEST_F(PipelineTest, TheWholeValidDeltaIsTakenForMerged)
{
    write_file(game("main.grf"), main_grf);
    serve(merged_into_main(), main_again);
    ASSERT_TRUE(run());
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", main_grf}}));
    EXPECT_EQ(applied(), 1u);
}

// Names written for Windows: "\\" separates, an existing file or folder is found
// whatever its ASCII case (exact spelling first, the spelling on disk kept),
// and names are percent-encoded in the patch's address.
TEST_F(PipelineTest, WindowsShapedNamesMeetTheFilesOnDisk)
{
    const std::string delta = delta_bytes({.target_size = 3}, "new", "");
    const std::string default_tail = "2=main.grf\r\n3=resources2021.grf\r\n4=data.grf\r\n5=rdata.grf\r\n";
    struct Row {
        const char* name;
        std::function<void(PipelineTest&)> arrange;
        std::map<std::string, std::string> files_after;
    };
    const Row rows[] = {
        {"BackslashesSeparateFolders",
         [](PipelineTest& f) { f.serve(patch(1, "x.txt", "file", "sub\\deeper\\x.txt"), "x"); },
         {{"sub/deeper/x.txt", "x"}}},
        {"MergeTargetWithABackslash",
         [&](PipelineTest& f) {
             fs::create_directory(f.game("sub"));
             write_file(f.game("sub/m.grf"), "old");
             f.serve(patch(1, "m.delta", "merge", "sub\\m.grf"), delta);
         },
         {{"sub/m.grf", "new"}}},
        {"OverlayIntoAFolderKeepsItsNameInDataIni",
         [](PipelineTest& f) {
             fs::create_directory(f.game("sub"));
             f.serve(patch(1, "sub\\x.grf"), "grf");
             f.files["sub/x.grf"] = "grf";
         },
         {{"sub/x.grf", "grf"}, {"data.ini", "[Data]\r\n1=sub\\x.grf\r\n" + default_tail}}},
        {"BaseGrfInAnotherCase",
         [&](PipelineTest& f) {
             write_file(f.game("MAIN.GRF"), "old");
             f.serve(patch(1, "m.delta", "merge"), delta);
         },
         {{"MAIN.GRF", "new"}}},
        {"NestedMergeTargetInAnotherCase",
         [&](PipelineTest& f) {
             fs::create_directory(f.game("Data"));
             write_file(f.game("Data/Event.grf"), "old");
             f.serve(patch(1, "m.delta", "merge", "data/EVENT.GRF"), delta);
         },
         {{"Data/Event.grf", "new"}}},
        {"DataIniInCapitals",
         [](PipelineTest& f) {
             write_file(f.game("DATA.INI"), "[Data]\r\n1=x.grf\r\n");
             f.serve(patch(1, "a.grf"), "grf");
         },
         {{"a.grf", "grf"}, {"DATA.INI", "[Data]\r\n1=a.grf\r\n2=x.grf\r\n"}}},
        {"FileTargetInAnotherCaseKeepsTheSpellingOnDisk",
         [](PipelineTest& f) {
             fs::create_directory(f.game("System"));
             write_file(f.game("System/Notice.txt"), "old");
             f.serve(patch(1, "n.txt", "file", "system\\NOTICE.TXT"), "new");
         },
         {{"System/Notice.txt", "new"}}},
        {"ExactSpellingWins",
         [](PipelineTest& f) {
             write_file(f.game("a.txt"), "a");
             write_file(f.game("A.TXT"), "A");
             f.serve(patch(1, "n.txt", "file", "A.TXT"), "new");
         },
         {{"a.txt", "a"}, {"A.TXT", "new"}}},
        {"OverlayReplacesAnArchiveSpelledOtherwise",
         [](PipelineTest& f) {
             write_file(f.game("Event.GRF"), "old");
             f.serve(patch(1, "event.grf"), "new");
         },
         {{"Event.GRF", "new"}, {"data.ini", "[Data]\r\n1=event.grf\r\n" + default_tail}}},
        {"NameWithASpace", [](PipelineTest& f) { f.serve(patch(1, "a b.grf"), "grf"); },
         {{"a b.grf", "grf"}, {"data.ini", "[Data]\r\n1=a b.grf\r\n" + default_tail}}},
        {"FilePatchReplacesTheArchiveListWhole",
         [](PipelineTest& f) {
             write_file(f.game("data.ini"), "[Data]\r\n1=mine.grf\r\n");
             f.serve(patch(1, "list.ini", "file", "DATA.INI"), "[Data]\r\n1=new.grf\r\n");
         },
         {{"data.ini", "[Data]\r\n1=new.grf\r\n"}}},
        // A "%" in a name is a character of the name: the server is asked for
        // exactly that file.
        {"PercentEncodedLookingName", [](PipelineTest& f) { f.serve(patch(1, "50%25.grf"), "grf"); },
         {{"50%25.grf", "grf"}, {"data.ini", "[Data]\r\n1=50%25.grf\r\n" + default_tail}}},
        {"PercentBeforeLetters", [](PipelineTest& f) { f.serve(patch(1, "a%41.txt", "file"), "txt"); },
         {{"a%41.txt", "txt"}}},
        {"EncodedDotsAreNoFolder", [](PipelineTest& f) { f.serve(patch(1, "%2e%2e%2fx.txt", "file"), "txt"); },
         {{"%2e%2e%2fx.txt", "txt"}}},
        {"BracketsCaretAndTilde", [](PipelineTest& f) { f.serve(patch(1, "[1]^~x.txt", "file"), "txt"); },
         {{"[1]^~x.txt", "txt"}}},
        {"NameWithCharactersAnAddressMayNotHoldRaw",
         [](PipelineTest& f) { f.serve(patch(1, "\xC3\xA9 #1{x}.txt", "file"), "txt"); },
         {{"\xC3\xA9 #1{x}.txt", "txt"}}},
    };
    // Where the file system itself ignores case (Windows, Wine) two spellings
    // of one name cannot stand side by side.
    write_file(root / "probe", "");
    const bool names_ignore_case = fs::exists(root / "PROBE");
    fs::remove(root / "probe");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (names_ignore_case && std::string_view(row.name) == "ExactSpellingWins")
            continue;
        fs::remove_all(root / "game");
        fs::create_directory(root / "game");
        fs::remove(root / "launcher" / "morvane_patch.json");
        patches.clear();
        files.clear();
        row.arrange(*this);

        auto result = run();

        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(game_files(), row.files_after);
        EXPECT_EQ(applied(), 1u);
    }
}

} // namespace
} // namespace morvane

namespace morvane {
namespace {

// Three releases of a 20-byte archive, each with the digest of its result:
// the first appends "-a", the second rewrites the first four bytes and cuts
// the end, the third appends "-c". All keep the archive's bytes where they
// were. Applied again to the second's result, the first copies beyond its end.
struct Releases {
    std::string r0 = "0123456789abcdefghij";
    std::string r1 = r0 + "-a";
    std::string r2 = "ZZZZ" + r1.substr(4, 12) + "-b";
    std::string r3 = r2 + "-c";
    std::string d1 = delta_bytes({.target_size = 22, .copy_offset = 0, .copy_len = 20}, "", "-a");
    std::string d2 = delta_bytes({.target_size = 18, .copy_offset = 4, .copy_len = 12}, "ZZZZ", "-b");
    std::string d3 = delta_bytes({.target_size = 20, .copy_offset = 0, .copy_len = 18}, "", "-c");

    void serve(PipelineTest& f, std::vector<std::string> removes = {}) const
    {
        const std::string* deltas[] = {&d1, &d2, &d3};
        const std::string* results[] = {&r1, &r2, &r3};
        for (std::uint32_t i = 0; i < 3; ++i) {
            PatchEntry e = patch(i + 2, "r" + std::to_string(i + 1) + ".delta", "merge");
            e.result_sha256 = sha256_hex(*results[i]);
            if (i < removes.size() && !removes[i].empty())
                e.remove = {removes[i]};
            f.serve(e, *deltas[i]);
        }
    }
};

// The same releases with the second and the third as version 3 deltas; the
// archive's bytes still keep their offsets.
Releases with_version_3(Releases r)
{
    DeltaV3Table second;
    second.add_carried(4);
    second.add_copy(4, 12);
    second.add_carried(2);
    r.d2 = encode_delta_v3_front(18, second) + "ZZZZ-b";
    DeltaV3Table third;
    third.add_copy(0, 18);
    third.add_carried(2);
    r.d3 = encode_delta_v3_front(20, third) + "-c";
    return r;
}

// The phases of a run with the download events of each patch folded into one.
std::vector<std::string> phases(const std::vector<Event>& events)
{
    std::vector<std::string> out;
    for (const Event& e : events) {
        std::string line = e.phase + " " + std::to_string(e.index);
        if (e.phase == "download" && !out.empty() && out.back() == line)
            continue;
        out.push_back(line);
    }
    return out;
}

TEST_F(PipelineTest, ConsecutiveMergesAreAppliedAsOneRun)
{
    const Releases r;
    write_file(game("main.grf"), r.r0);
    write_file(game("old.grf"), "old");
    write_file(game("data.ini"), "[Data]\r\n1=main.grf\r\n2=old.grf\r\n3=older.grf\r\n");
    serve(patch(1, "new.grf"), "overlay");
    r.serve(*this, {"old.grf", "", "older.grf"});
    serve(patch(5, "readme.txt", "file"), "text");

    ASSERT_TRUE(run());

    EXPECT_EQ(phases(events), (std::vector<std::string>{"download 0", "applied 0", "download 1", "download 2",
                                                         "download 3", "verify 3", "applied 1", "applied 2",
                                                         "applied 3", "download 4", "applied 4", "done 5"}));
    EXPECT_EQ(events[std::size_t(std::ranges::find(events, "verify", &Event::phase) - events.begin())].message,
              "Merging 3 patches into main.grf");
    std::map<std::string, std::string> expected = {
        {"main.grf", r.r3}, {"new.grf", "overlay"}, {"readme.txt", "text"}, {"old.grf", "old"},
        {"data.ini", "[Data]\r\n1=new.grf\r\n2=main.grf\r\n"}};
    EXPECT_EQ(game_files(), expected);
    EXPECT_EQ(applied(), 5u);
}

// A run killed after the rename and before the state was saved left the
// archive as the last result; one whose manifest has grown since finds it as
// a result in the middle of the run. Either way the deltas already in it are
// not merged again (which would build garbage and fail the check).
TEST_F(PipelineTest, ArchiveAlreadyHoldingPartOfTheRunIsRecognised)
{
  for (const Releases& r : {Releases{}, with_version_3(Releases{})}) {
    SCOPED_TRACE(r.d3 == Releases{}.d3 ? "version 2" : "versions 2 and 3");
    for (const std::string* installed : {&r.r2, &r.r3, &r.r0}) {
        SCOPED_TRACE(installed->size());
        fs::remove_all(root / "launcher");
        fs::create_directory(root / "launcher");
        write_file(game("main.grf"), *installed);
        patches.clear();
        r.serve(*this);
        auto result = run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", r.r3}}));
        EXPECT_EQ(applied(), 4u);
    }
  }
}

struct RunFailure {
    const char* name;
    std::function<void(PipelineTest&, const Releases&)> arrange;
    std::string message;
    std::map<std::string, std::string> files_after;  // besides main.grf, which keeps r0
};

std::string beyond_r2()
{
    DeltaV3Table table;
    table.add_copy(0, 10);
    table.add_copy(10, 10);
    return encode_delta_v3_front(20, table);
}

// Nothing of a failed run is installed or recorded: the archive keeps its
// bytes, and the downloads stay where the next run can use them.
TEST_F(PipelineTest, FailedRunChangesNothing)
{
    const Releases r;
    const RunFailure cases[] = {
        {"the last result is not the digest",
         [](PipelineTest& f, const Releases& releases) {
             releases.serve(f);
             f.patches.back().result_sha256 = sha256_hex("something else");
         },
         "Can't merge: main.grf is damaged (r3.delta gave the wrong result); the patch list offers no full copy "
         "to repair it.",
         {{"r1.delta.part", r.d1}, {"r2.delta.part", r.d2}, {"r3.delta.part", r.d3}}},
        {"a delta copies beyond the archive before it",
         [](PipelineTest& f, const Releases& releases) {
             releases.serve(f);
             f.files["r2.delta"] = delta_bytes({.target_size = 30, .copy_offset = 0, .copy_len = 23}, "", "1234567");
             f.patches[1].sha256 = sha256_hex(f.files["r2.delta"]);
             f.patches[1].size = f.files["r2.delta"].size();
         },
         "Current GRF too short for this patch: unexpected end of file",
         {{"r1.delta.part", r.d1},
          {"r2.delta.part", delta_bytes({.target_size = 30, .copy_offset = 0, .copy_len = 23}, "", "1234567")},
          {"r3.delta.part", r.d3}}},
        // The run's second delta cuts the archive to 18 bytes; 20 are copied
        // from it, which the archive installed before the run would hold.
        {"a version 3 delta copies beyond the archive the run built before it",
         [](PipelineTest& f, const Releases& releases) {
             releases.serve(f);
             f.files["r3.delta"] = beyond_r2();
             f.patches[2].sha256 = sha256_hex(f.files["r3.delta"]);
         },
         "Current GRF too short for this patch: unexpected end of file",
         {{"r1.delta.part", r.d1}, {"r2.delta.part", r.d2}, {"r3.delta.part", beyond_r2()}}},
        {"a delta that is no delta",
         [](PipelineTest& f, const Releases& releases) {
             releases.serve(f);
             f.files["r2.delta"] = "not a delta";
             f.patches[1].sha256 = sha256_hex("not a delta");
         },
         "Patch data is not a valid delta (bad magic).",
         {{"r1.delta.part", r.d1}, {"r2.delta.part", "not a delta"}, {"r3.delta.part", r.d3}}},
        {"the last download fails",
         [](PipelineTest& f, const Releases& releases) {
             releases.serve(f);
             f.files.erase("r3.delta");
         },
         "Download failed for r3.delta (404 Not Found)", {{"r1.delta.part", r.d1}, {"r2.delta.part", r.d2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "game");
        fs::create_directory(root / "game");
        write_file(game("main.grf"), r.r0);
        patches.clear();
        files.clear();
        c.arrange(*this, r);
        auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        auto expected = c.files_after;
        expected["main.grf"] = r.r0;
        EXPECT_EQ(game_files(), expected);
        EXPECT_EQ(applied(), 0u);
    }
}

// Every release keeps the archive's bytes where they were: the run is written
// over the archive itself, the same file before and after, and its journal is
// gone once the state records the run.
TEST_F(PipelineTest, AppendReleasesAreWrittenInPlace)
{
    const Releases r;
    write_file(game("main.grf"), r.r0);
    // A second name for the same file sees a write in place, not a rename.
    fs::create_hard_link(game("main.grf"), root / "same_file.grf");
    r.serve(*this);
    ASSERT_TRUE(run());
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", r.r3}}));
    EXPECT_EQ(read_file(root / "same_file.grf"), r.r3);
    EXPECT_EQ(applied(), 4u);
}

// A run is written in place only while its result is at least half and at
// most twice the archive's length, which is what the recovery at start holds
// a journal's old length to; past that it is written beside the archive and
// renamed (a second name of the old file then keeps the old bytes).
TEST_F(PipelineTest, OnlyLengthsAJournalCanBoundAreWrittenInPlace)
{
    const std::string r0 = "0123456789";
    struct Row {
        const char* name;
        std::uint64_t keep;  // the archive's first bytes kept
        std::string tail;
        bool in_place;
    } rows[] = {
        {"twice the length", 10, "abcdefghij", true},
        {"one byte more than twice", 10, "abcdefghijk", false},
        {"half the length", 5, "", true},
        {"one byte less than half", 4, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start_over();
        fs::remove(root / "same_file.grf");
        write_file(game("main.grf"), r0);
        fs::create_hard_link(game("main.grf"), root / "same_file.grf");
        const std::string result = r0.substr(0, row.keep) + row.tail;
        PatchEntry e = patch(2, "r1.delta", "merge");
        e.result_sha256 = sha256_hex(result);
        serve(e, delta_bytes({.target_size = result.size(), .copy_offset = 0, .copy_len = row.keep}, "", row.tail));
        auto ran = run();
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(read_file(game("main.grf")), result);
        EXPECT_EQ(read_file(root / "same_file.grf"), row.in_place ? result : r0);
        EXPECT_FALSE(fs::exists(game("morvane_merge.journal")));
    }
}

// A game that has the archive open must not see it change under it: where a
// rename leaves its open copy alone, the run is written beside the archive
// and renamed over it; elsewhere the run stops and nothing changes.
TEST_F(PipelineTest, ArchiveOpenElsewhereIsNeverWrittenInPlace)
{
    const Releases r;
    write_file(game("main.grf"), r.r0);
    fs::create_hard_link(game("main.grf"), root / "same_file.grf");
    r.serve(*this);
    std::ifstream game_reading(game("main.grf"), std::ios::binary);
    ASSERT_TRUE(game_reading);
    auto result = run();
    if (fileio::rename_spares_open_copies()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", r.r3}}));
        EXPECT_EQ(applied(), 4u);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Close the game before updating.");
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{
                                    {"main.grf", r.r0}, {"r1.delta.part", r.d1}, {"r2.delta.part", r.d2},
                                    {"r3.delta.part", r.d3}}));
        EXPECT_EQ(applied(), 0u);
    }
    EXPECT_EQ(read_file(root / "same_file.grf"), r.r0);
    std::string seen((std::istreambuf_iterator<char>(game_reading)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, r.r0);
}

// A byte of the archive damaged in the middle, in a range the releases keep:
// only the check after the write can find it, and the archive goes back to
// exactly what it was, damage included; the verified deltas stay.
TEST_F(PipelineTest, DamagedArchiveFailsTheCheckAndIsRolledBack)
{
    const Releases r;
    std::string damaged = r.r0;
    damaged[10] ^= 0x20;
    write_file(game("main.grf"), damaged);
    r.serve(*this);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Can't merge: main.grf is damaged (r3.delta gave the wrong result); the patch list "
                              "offers no full copy to repair it.");
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{
                                {"main.grf", damaged}, {"r1.delta.part", r.d1}, {"r2.delta.part", r.d2},
                                {"r3.delta.part", r.d3}}));
    EXPECT_EQ(applied(), 0u);
}

// A run with a version 3 delta, or a lone one, is written beside the archive
// and renamed over it, even where its bytes keep their offsets: a second name
// for the old file keeps the old bytes.
TEST_F(PipelineTest, VersionThreeResultsAreNeverWrittenInPlace)
{
    const Releases r = with_version_3(Releases{});
    DeltaV3Table lone;
    lone.add_copy(0, 20);
    lone.add_carried(2);
    struct Case {
        const char* name;
        std::vector<std::string> deltas;
        std::string result;
        std::vector<std::string> phases;
    } cases[] = {
        {"version 2, then two of version 3", {r.d1, r.d2, r.d3}, r.r3,
         {"download 0", "download 1", "download 2", "verify 2", "applied 0", "applied 1", "applied 2", "done 3"}},
        {"a lone version 3 delta", {encode_delta_v3_front(22, lone) + "-a"}, r.r1,
         {"download 0", "verify 0", "applied 0", "done 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        fs::remove(root / "same_file.grf");
        write_file(game("main.grf"), r.r0);
        fs::create_hard_link(game("main.grf"), root / "same_file.grf");
        for (std::size_t i = 0; i < c.deltas.size(); ++i) {
            PatchEntry e = patch(static_cast<std::uint32_t>(i + 1), "r" + std::to_string(i + 1) + ".delta", "merge");
            e.result_sha256 = sha256_hex(i + 1 == c.deltas.size() ? c.result : i == 0 ? r.r1 : r.r2);
            serve(e, c.deltas[i]);
        }
        auto result = run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(phases(events), c.phases);
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", c.result}}));
        EXPECT_EQ(read_file(root / "same_file.grf"), r.r0);
        EXPECT_EQ(applied(), c.deltas.size());
    }
}

// A version 3 delta may copy more bytes than the archive holds, by copying
// ranges again: that is no sign of an archive cut short.
TEST_F(PipelineTest, VersionThreeCopyingMoreThanTheArchiveHoldsIsNoDamage)
{
    const std::string r0 = "0123456789abcdefghij";
    DeltaV3Table twice;
    twice.add_copy(0, 20);
    twice.add_copy(0, 20);
    write_file(game("main.grf"), r0);
    PatchEntry e = patch(1, "r1.delta", "merge");
    e.result_sha256 = sha256_hex(r0 + r0);
    serve(e, encode_delta_v3_front(40, twice));

    auto result = run();

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", r0 + r0}}));
    EXPECT_EQ(applied(), 1u);
}

// A run whose archive bytes move (a head inserted, a prefix cut) cannot be
// written over the archive: it is written beside it and renamed, so a second
// name for the old file keeps the old bytes, and the result is exact.
TEST_F(PipelineTest, RunsThatMoveTheArchivesBytesAreWrittenBeside)
{
    const std::string r0 = "0123456789abcdefghij";
    struct Case {
        const char* name;
        std::string d1, r1, d2, r2;
    } cases[] = {
        {"a head inserted, then a tail",
         delta_bytes({.target_size = 24, .copy_offset = 0, .copy_len = 20}, "HEAD", ""), "HEAD" + r0,
         delta_bytes({.target_size = 26, .copy_offset = 0, .copy_len = 24}, "", "-b"), "HEAD" + r0 + "-b"},
        {"a tail, then a prefix cut",
         delta_bytes({.target_size = 22, .copy_offset = 0, .copy_len = 20}, "", "-a"), r0 + "-a",
         delta_bytes({.target_size = 18, .copy_offset = 4, .copy_len = 18}, "", ""), r0.substr(4) + "-a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        fs::remove(root / "same_file.grf");
        write_file(game("main.grf"), r0);
        fs::create_hard_link(game("main.grf"), root / "same_file.grf");
        PatchEntry first = patch(1, "r1.delta", "merge");
        first.result_sha256 = sha256_hex(c.r1);
        serve(first, c.d1);
        PatchEntry second = patch(2, "r2.delta", "merge");
        second.result_sha256 = sha256_hex(c.r2);
        serve(second, c.d2);

        auto result = run();

        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", c.r2}}));
        EXPECT_EQ(read_file(root / "same_file.grf"), r0);
        EXPECT_EQ(applied(), 2u);
    }
}

std::string random_archive(std::size_t size, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// A version 3 table that copies every byte of an archive of `size` bytes on
// its own, backwards: no two pieces join.
DeltaV3Table reversed(std::uint64_t size)
{
    DeltaV3Table table;
    for (std::uint64_t i = size; i-- > 0;)
        table.add_copy(i, 1);
    return table;
}

// A run past the cap on a composed list falls back to merging its deltas one
// at a time, each streamed, each recorded as it is installed, and ends with
// the same archive: a delta with more pieces than the cap, or two deltas each
// under it whose composition is over it.
TEST_F(PipelineTest, RunsPastThePieceCapAreMergedOneDeltaAtATime)
{
    struct Case {
        const char* name;
        std::string r0, d1, r1, d2, r2;
    };
    std::vector<Case> cases;
    {
        const std::string r0 = random_archive(max_run_pieces, 7);
        const std::string r1 = r0 + "-a";
        cases.push_back({"a delta with more pieces than the cap", r0,
                         delta_bytes({.target_size = r1.size(), .copy_offset = 0, .copy_len = r0.size()}, "", "-a"),
                         r1, encode_delta_v3_front(r1.size(), reversed(r1.size())), {r1.rbegin(), r1.rend()}});
    }
    {
        // Reversed byte by byte, then copied twice: 2 * (max_run_pieces / 2 + 10) pieces.
        const std::string r0 = random_archive(max_run_pieces / 2 + 10, 11);
        const std::string r1(r0.rbegin(), r0.rend());
        DeltaV3Table twice;
        twice.add_copy(0, r1.size());
        twice.add_copy(0, r1.size());
        cases.push_back({"two deltas under the cap composing over it", r0,
                         encode_delta_v3_front(r1.size(), reversed(r0.size())), r1,
                         encode_delta_v3_front(2 * r1.size(), twice), r1 + r1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        write_file(game("main.grf"), c.r0);
        PatchEntry first = patch(1, "r1.delta", "merge");
        first.result_sha256 = sha256_hex(c.r1);
        serve(first, c.d1);
        PatchEntry second = patch(2, "r2.delta", "merge");
        second.result_sha256 = sha256_hex(c.r2);
        serve(second, c.d2);

        auto result = run();

        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(phases(events), (std::vector<std::string>{"download 0", "download 1", "verify 1", "verify 0",
                                                             "applied 0", "verify 1", "applied 1", "done 2"}));
        EXPECT_TRUE(game_files() == (std::map<std::string, std::string>{{"main.grf", c.r2}}));
        EXPECT_EQ(applied(), 2u);
    }
}

// A run that goes one delta at a time still holds every delta's copies
// against the archive the delta before it builds, before anything is
// written: a later delta copying past that archive (though within the one
// installed) fails the run with nothing merged or recorded.
TEST_F(PipelineTest, OneDeltaAtATimeRefusesABadLaterDeltaBeforeMergingAny)
{
    const std::string r0 = random_archive(max_run_pieces + 100, 13);
    const std::string r1 = r0.substr(0, r0.size() - 10);
    // Too many pieces to compose: every byte of r1 backwards, then 5 bytes
    // past r1's end that only r0 holds.
    DeltaV3Table reverse = reversed(r1.size());
    reverse.add_copy(r1.size(), 5);
    const std::string d2 = encode_delta_v3_front(r1.size() + 5, reverse);
    write_file(game("main.grf"), r0);
    PatchEntry first = patch(1, "r1.delta", "merge");
    first.result_sha256 = sha256_hex(r1);
    const std::string d1 = delta_bytes({.target_size = r1.size(), .copy_offset = 0, .copy_len = r1.size()}, "", "");
    serve(first, d1);
    PatchEntry second = patch(2, "r2.delta", "merge");
    second.result_sha256 = sha256_hex("whatever it would build");
    serve(second, d2);

    auto result = run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Current GRF too short for this patch: unexpected end of file");
    EXPECT_EQ(applied(), 0u);
    EXPECT_TRUE(game_files() == (std::map<std::string, std::string>{
                                    {"main.grf", r0}, {"r1.delta.part", d1}, {"r2.delta.part", d2}}));
}

// A lone version 3 delta needs the archive to hold its furthest copied byte:
// one byte short is damage, found before anything is written.
TEST_F(PipelineTest, AnArchiveOneByteShortOfTheFurthestCopyIsDamaged)
{
    const std::string r0 = "0123456789abcdefghij";
    DeltaV3Table table;
    table.add_copy(10, 10);  // the furthest copy ends at byte 20
    table.add_copy(0, 5);
    const std::string result_bytes = r0.substr(10) + r0.substr(0, 5);
    const std::string d = encode_delta_v3_front(15, table);
    for (const std::string& archive : {r0.substr(0, 19), r0}) {
        SCOPED_TRACE(archive.size());
        start_over();
        write_file(game("main.grf"), archive);
        PatchEntry e = patch(1, "r1.delta", "merge");
        e.result_sha256 = sha256_hex(result_bytes);
        serve(e, d);

        auto result = run();

        if (archive.size() == r0.size()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", result_bytes}}));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Can't merge: main.grf is damaged (shorter than r1.delta needs); the patch list "
                                  "offers no full copy to repair it.");
        EXPECT_EQ(game_files(), (std::map<std::string, std::string>{{"main.grf", archive}, {"r1.delta.part", d}}));
        EXPECT_EQ(applied(), 0u);
    }
}

TEST_F(PipelineTest, RunIntoAMissingArchiveKeepsItsDownloads)
{
    const Releases r;
    r.serve(*this);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Can't merge: main.grf is damaged (missing from the game folder); the patch list "
                              "offers no full copy to repair it.");
    EXPECT_EQ(game_files(), (std::map<std::string, std::string>{
                                {"r1.delta.part", r.d1}, {"r2.delta.part", r.d2}, {"r3.delta.part", r.d3}}));
}

} // namespace
} // namespace morvane

// A damaged archive heals itself: a merge that meets an archive that is
// missing, cut short or changed downloads the full copy the patch list
// names, and without one the run stops with a line that names the archive
// and keeps the verified delta, so the next run downloads nothing again.

#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_repair.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::PatchServer;
using test::read_file;
using test::write_file;
using Kind = PatchServer::Fault::Kind;

constexpr std::size_t MiB = 1024 * 1024;

std::string random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// A delta that puts `head` before bytes [offset, offset + length) of the
// archive and `tail` after them.
std::string delta(const std::string& head, std::uint64_t offset, std::uint64_t length, const std::string& tail)
{
    DeltaFields fields{.target_size = head.size() + length + tail.size(), .copy_offset = offset, .copy_len = length};
    return encode_delta_front(fields, std::as_bytes(std::span(head.data(), head.size()))) + tail;
}

// A game folder with main.grf at seq 1 (3 MiB), and a server with the merge
// that makes seq 2 of it, and the full copy of seq 2 when a test names it.
class ArchiveRepairRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
        write_file(game("main.grf"), v1);
        save_applied_seq(root / "launcher", 1);
    }

    PatchEntry merge(std::uint32_t seq, const std::string& name, const std::string& bytes, const std::string& result)
    {
        server.put("/patcher/" + name, {bytes, "\"" + name + "\"", ""});
        PatchEntry e;
        e.seq = seq;
        e.name = name;
        e.kind = "merge";
        e.sha256 = sha256_hex(bytes);
        e.size = bytes.size();
        e.result_sha256 = sha256_hex(result);
        return e;
    }

    FullCopy full(std::uint32_t seq, const std::string& name, const std::string& bytes)
    {
        server.put("/patcher/" + name, {bytes, "\"" + name + "\"", ""});
        return {"main.grf", seq, name, bytes.size(), sha256_hex(bytes)};
    }

    void publish(const std::vector<PatchEntry>& entries, const std::vector<FullCopy>& copies = {})
    {
        std::string json = "{\"base_grf\":\"main.grf\",\"patches\":[";
        for (std::size_t i = 0; i < entries.size(); ++i)
            json += (i ? "," : "") + patch_entry_json(entries[i]);
        json += "],\"full\":" + full_copies_json(copies) + "}";
        server.put("/patcher/manifest.json", {json, "", ""});
    }

    Result<void> run()
    {
        events.clear();
        first_request = server.records().size();
        DownloadSettings settings;
        settings.sleep = [](std::chrono::milliseconds) {};
        return apply_updates({server.url("/patcher/manifest.json"), root / "game", root / "launcher"},
                             [this](const PatchProgress& p) { events.push_back(p); }, {}, settings);
    }

    // The files requested by the last run, the manifest first.
    std::vector<std::string> requested() const
    {
        std::vector<std::string> out;
        auto records = server.records();
        for (std::size_t i = first_request; i < records.size(); ++i)
            out.push_back(records[i].path.substr(std::string("/patcher/").size()) + (records[i].range.empty() ? "" : " " + records[i].range));
        return out;
    }

    // Every file below the game folder, with its size.
    std::map<std::string, std::uint64_t> game_files() const
    {
        std::map<std::string, std::uint64_t> out;
        for (const auto& entry : fs::recursive_directory_iterator(root / "game")) {
            if (entry.is_regular_file())
                out[fs::relative(entry.path(), root / "game").generic_string()] = entry.file_size();
        }
        return out;
    }

    std::vector<PatchProgress> phase(const std::string& name) const
    {
        std::vector<PatchProgress> out;
        for (const auto& e : events) {
            if (e.phase == name)
                out.push_back(e);
        }
        return out;
    }

    fs::path game(const std::string& name) const { return root / "game" / name; }

    test::TempDir root;
    PatchServer server;
    std::vector<PatchProgress> events;
    std::size_t first_request = 0;
    const std::string v1 = random_bytes(3 * MiB, 1);
    const std::string v2 = "HEAD" + v1 + "TAIL";
    const std::string delta2 = delta("HEAD", 0, v1.size(), "TAIL");
};

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    // What the line says of the archive when there is no full copy.
    std::string why;
    // The requests of a run with a full copy, after the manifest: a missing
    // archive takes the copy before any delta.
    std::vector<std::string> requests_with_copy;
};

const std::vector<Damage>& damages()
{
    static const std::vector<Damage> rows = {
        {"OneByteFlippedInTheMiddle",
         [](const fs::path& grf) {
             std::string bytes = read_file(grf);
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(grf, bytes);
         },
         "main.delta gave the wrong result", {"main.delta", "full/main_r2.grf"}},
        {"CutShortBy1MiB", [](const fs::path& grf) { fs::resize_file(grf, fs::file_size(grf) - MiB); },
         "shorter than main.delta needs", {"main.delta", "full/main_r2.grf"}},
        {"Deleted", [](const fs::path& grf) { fs::remove(grf); }, "missing from the game folder",
         {"full/main_r2.grf"}},
    };
    return rows;
}

TEST_F(ArchiveRepairRun, WithAFullCopyTheRunRepairsTheArchiveAndGoesOn)
{
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        write_file(game("main.grf"), v1);
        write_file(root / "launcher" / "morvane_patch.json", patch_state_text(1));
        damage.apply(game("main.grf"));
        publish({merge(2, "main.delta", delta2, v2)}, {full(2, "full/main_r2.grf", v2)});

        auto done = run();

        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(game("main.grf")), v2);
        // No delta, no merged file, no part and no folder of the copy's left.
        EXPECT_EQ(game_files(), (std::map<std::string, std::uint64_t>{{"main.grf", v2.size()}}));
        EXPECT_FALSE(fs::exists(game("full")));
        EXPECT_EQ(load_applied_seq(root / "launcher"), 2u);
        std::vector<std::string> expected = {"manifest.json"};
        expected.insert(expected.end(), damage.requests_with_copy.begin(), damage.requests_with_copy.end());
        EXPECT_EQ(requested(), expected);
        auto repair = phase("repair");
        ASSERT_FALSE(repair.empty());
        EXPECT_EQ(repair.front().name, "main.grf");
        EXPECT_EQ(repair.front().message, "Repairing main.grf");
        EXPECT_EQ(repair.back().file_pct, 100);
        ASSERT_EQ(phase("applied").size(), 1u);
        EXPECT_EQ(events.back().phase, "done");
        // The archive is recorded as the copy, which holds every merge up to 2.
        auto state = load_patch_state(root / "launcher");
        const ArchiveRecord* record = find_archive_record(state.archives, "main.grf");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->sha256, sha256_hex(v2));
        EXPECT_EQ(record->size, v2.size());
        EXPECT_EQ(record->seq, 2u);

        ASSERT_TRUE(run());
        EXPECT_EQ(requested(), std::vector<std::string>{"manifest.json"});
    }
}

// A merge is counted as done without its delta only when the archive came
// from a full copy holding it: recorded, of the recorded size, and named by
// the list as it stands (its seq and digest).
TEST_F(ArchiveRepairRun, AMergeIsCoveredOnlyByARecordedCopyTheListStillNames)
{
    struct Row {
        const char* name;
        std::string archive;        // the game folder's main.grf before the run
        ArchiveRecord record;       // what the state says of it
        std::vector<std::string> requests;
    };
    const Row rows[] = {
        {"RecordedCopyTheListNames", v2, {"main.grf", v2.size(), sha256_hex(v2), 2}, {"manifest.json"}},
        {"ArchiveChangedSinceTheCopy", v1, {"main.grf", v2.size(), sha256_hex(v2), 2},
         {"manifest.json", "main.delta"}},
        // A copy once published as seq 2 that held seq 1 only; the list now
        // names the real seq 2 copy.
        {"CopyTheListNoLongerNames", v1, {"main.grf", v1.size(), sha256_hex(v1), 2}, {"manifest.json", "main.delta"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(game("main.grf"), row.archive);
        ASSERT_TRUE(save_patch_state(root / "launcher", PatchState{1, {row.record}}));
        publish({merge(2, "main.delta", delta2, v2)}, {full(2, "full/main_r2.grf", v2)});

        auto done = run();

        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(requested(), row.requests);
        EXPECT_EQ(read_file(game("main.grf")), v2);
        EXPECT_EQ(load_applied_seq(root / "launcher"), 2u);
        EXPECT_EQ(phase("applied").size(), 1u);
    }
}

// A copy published with a wrong seq would count every later merge into its
// archive as done: the list is refused and nothing changes.
TEST_F(ArchiveRepairRun, ACopyAboveTheLastMergeIntoItsArchiveIsRefused)
{
    publish({merge(2, "main.delta", delta2, v2)}, {full(2000, "full/main_r2.grf", v2)});

    auto done = run();

    ASSERT_FALSE(done);
    EXPECT_EQ(requested(), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(read_file(game("main.grf")), v1);
    EXPECT_EQ(load_applied_seq(root / "launcher"), 1u);
}

TEST_F(ArchiveRepairRun, WithoutAFullCopyTheLineNamesTheArchiveAndTheNextRunDownloadsNothing)
{
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        write_file(game("main.grf"), v1);
        damage.apply(game("main.grf"));
        auto damaged = game_files();
        publish({merge(2, "main.delta", delta2, v2)});
        const std::string line =
            "Can't merge: main.grf is damaged (" + damage.why + "); the patch list offers no full copy to repair it.";

        auto first = run();

        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), line);
        EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "main.delta"}));
        // The archive as it was, and the verified delta beside it: no .merged,
        // no .meta.
        auto expected = damaged;
        expected["main.delta.part"] = delta2.size();
        EXPECT_EQ(game_files(), expected);
        EXPECT_EQ(load_applied_seq(root / "launcher"), 1u);

        auto second = run();

        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), line);
        EXPECT_EQ(requested(), std::vector<std::string>{"manifest.json"});
        EXPECT_EQ(game_files(), expected);
        fs::remove(game("main.delta.part"));
    }
}

// The archive still matches what the launcher recorded: the delta does not
// fit it, and the line says so rather than blaming the archive.
TEST_F(ArchiveRepairRun, AWrongResultFromAnArchiveThatMatchesItsRecordBlamesTheDelta)
{
    ASSERT_TRUE(record_archive(root / "launcher", {"main.grf", v1.size(), sha256_hex(v1), 0}));
    publish({merge(2, "main.delta", delta2, "not what it builds")});

    auto done = run();

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "main.delta produced a bad merge (integrity check failed) — nothing was changed.");
    EXPECT_EQ(read_file(game("main.grf")), v1);
    EXPECT_FALSE(fs::exists(game("main.grf.merged")));
}

// The copy's download breaks after 1 MiB and the source gives up: the run
// fails, keeping both the verified delta and the copy's part. The next run
// asks only for the rest of the copy.
// `repair` asks the sources a run asks: the patch list's folder, then at
// most sixteen mirrors, each once, in the list's order. A list of 200 mirrors
// that all lack the copy costs 17 requests, not 201.
TEST_F(ArchiveRepairRun, RepairAsksAtMostSixteenMirrorsInTheRunsOrder)
{
    PatchServer mirror;  // has nothing: every request is a 404
    const FullCopy copy{"main.grf", 2, "full/main_r2.grf", v2.size(), sha256_hex(v2)};  // published nowhere
    std::string json = "{\"base_grf\":\"main.grf\",\"patches\":[" + patch_entry_json(merge(2, "main.delta", delta2, v2))
                       + "],\"full\":" + full_copies_json(std::span(&copy, 1))
                       + ",\"mirrors\":[";
    for (int i = 0; i < 200; ++i)
        json += (i ? ",\"" : "\"") + mirror.url("/m" + std::to_string(i)) + "\"";
    server.put("/patcher/manifest.json", {json + "]}", "", ""});
    ASSERT_TRUE(record_archive(root / "launcher", {"main.grf", v1.size(), sha256_hex(v2), 1}));
    DownloadSettings settings;
    settings.sleep = [](std::chrono::milliseconds) {};

    auto repaired = repair_damaged_archives(server.url("/patcher/manifest.json"), root / "game", root / "launcher", {},
                                            {}, settings);

    ASSERT_TRUE(repaired) << repaired.error();
    ASSERT_EQ(repaired->size(), 1u);
    EXPECT_FALSE((*repaired)[0].repaired);
    EXPECT_EQ((*repaired)[0].line, "Couldn't repair main.grf: Download failed for full/main_r2.grf (404 Not Found)");
    std::vector<std::string> asked;
    for (const auto& r : mirror.records())
        asked.push_back(r.path);
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i)
        expected.push_back("/m" + std::to_string(i) + "/full/main_r2.grf");
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "full/main_r2.grf"}));
    EXPECT_EQ(read_file(game("main.grf")), v1);
}

TEST_F(ArchiveRepairRun, ARepairCutMidDownloadResumesOnTheNextRun)
{
    damages()[0].apply(game("main.grf"));
    publish({merge(2, "main.delta", delta2, v2)}, {full(2, "full/main_r2.grf", v2)});
    server.queue("/patcher/full/main_r2.grf", {Kind::cut, MiB, 0, ""});
    for (int i = 0; i < 3; ++i)
        server.queue("/patcher/full/main_r2.grf", {Kind::status, 0, 503, ""});

    auto first = run();

    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Couldn't repair main.grf: Download failed for full/main_r2.grf (503 Service Unavailable)");
    auto kept = fs::file_size(game("full/main_r2.grf.part"));
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(fs::exists(game("full/main_r2.grf.part.meta")));
    EXPECT_TRUE(fs::exists(game("main.delta.part")));
    EXPECT_NE(read_file(game("main.grf")), v2);

    auto second = run();

    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(game("main.grf")), v2);
    EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "full/main_r2.grf bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(game_files(), (std::map<std::string, std::uint64_t>{{"main.grf", v2.size()}}));
}

// Two append releases (seq 2 and 3) are one composed run, written over the
// archive in place; a byte flipped in the middle is found only by the read
// back after the write. The journal puts the damaged archive back first, then
// the copy repairs it and the releases above the copy are merged into it.
TEST_F(ArchiveRepairRun, AComposedRunFailingItsCheckInPlaceIsRolledBackThenRepaired)
{
    const std::string a2 = v1 + "TAIL2";
    const std::string a3 = a2 + "TAIL3";
    struct Row {
        const char* name;
        std::vector<std::uint32_t> copies;  // seqs of the copies published
        std::string line;                   // empty: the run succeeds
        std::vector<std::string> requests;  // after the manifest
    };
    const Row rows[] = {
        {"CopyAtTheFirstSeqThenTheSecondMerged", {2}, "", {"a.delta", "b.delta", "full/main_r2.grf"}},
        {"CopyAtTheLastSeqHoldsBoth", {2, 3}, "", {"a.delta", "b.delta", "full/main_r3.grf"}},
        {"NoCopy", {},
         "Can't merge: main.grf is damaged (b.delta gave the wrong result); the patch list offers no full copy to "
         "repair it.",
         {"a.delta", "b.delta"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "game");
        fs::create_directory(root / "game");
        fs::remove_all(root / "launcher");
        fs::create_directory(root / "launcher");
        save_applied_seq(root / "launcher", 1);
        std::string damaged = v1;
        damaged[v1.size() / 2] ^= 0x01;
        write_file(game("main.grf"), damaged);
        std::vector<FullCopy> copies;
        for (std::uint32_t seq : row.copies)
            copies.push_back(full(seq, "full/main_r" + std::to_string(seq) + ".grf", seq == 2 ? a2 : a3));
        publish({merge(2, "a.delta", delta("", 0, v1.size(), "TAIL2"), a2),
                 merge(3, "b.delta", delta("", 0, a2.size(), "TAIL3"), a3)},
                copies);

        auto done = run();

        std::vector<std::string> expected_requests = {"manifest.json"};
        expected_requests.insert(expected_requests.end(), row.requests.begin(), row.requests.end());
        EXPECT_EQ(requested(), expected_requests);
        if (!row.line.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), row.line);
            // Byte for byte the damaged archive, no journal, the deltas kept.
            EXPECT_EQ(read_file(game("main.grf")), damaged);
            EXPECT_EQ(game_files(), (std::map<std::string, std::uint64_t>{
                                        {"a.delta.part", fs::file_size(game("a.delta.part"))},
                                        {"b.delta.part", fs::file_size(game("b.delta.part"))},
                                        {"main.grf", damaged.size()}}));
            EXPECT_EQ(load_applied_seq(root / "launcher"), 1u);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(game("main.grf")), a3);
        EXPECT_EQ(game_files(), (std::map<std::string, std::uint64_t>{{"main.grf", a3.size()}}));
        EXPECT_EQ(load_applied_seq(root / "launcher"), 3u);
        EXPECT_EQ(phase("applied").size(), 2u);
        EXPECT_FALSE(phase("repair").empty());
        auto state = load_patch_state(root / "launcher");
        const ArchiveRecord* record = find_archive_record(state.archives, "main.grf");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->sha256, sha256_hex(a3));
        EXPECT_EQ(record->size, a3.size());
    }
}

// Two merges into main.grf (seq 2, then 3) against its full copy at seq 3.
class CheaperThanTheDeltas : public ArchiveRepairRun {
protected:
    // Each delta carries `head` bytes of its own, so its size is chosen.
    PatchEntry merge2(std::size_t head)
    {
        std::string h = random_bytes(head, 7);
        std::string made = h + v1;
        v2_made = made;
        return merge(2, "a.delta", delta(h, 0, v1.size(), ""), made);
    }
    PatchEntry merge3(std::size_t head)
    {
        std::string h = random_bytes(head, 9);
        return merge(3, "b.delta", delta(h, 0, 10, ""), h + v2_made.substr(0, 10));
    }
    std::string v2_made;
};

TEST_F(CheaperThanTheDeltas, TheRunTakesTheCopyWhenTheDeltasWeighMoreOrTheArchiveIsMissing)
{
    struct Row {
        const char* name;
        std::size_t head;      // bytes of each delta's head
        bool archive_missing;
        std::vector<std::string> requests;
        const char* copy_phase;  // the phase the copy's events come in, or none
    };
    // The copy below is 1,004 bytes.
    const Row rows[] = {
        {"DeltasHeavierThanTheCopy", 600, false, {"manifest.json", "full/main_r3.grf"}, "download"},
        {"DeltasLighterThanTheCopy", 100, false, {"manifest.json", "a.delta", "b.delta"}, nullptr},
        {"MissingArchiveTakesTheCopyWhateverItWeighs", 100, true, {"manifest.json", "full/main_r3.grf"}, "repair"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(game("main.grf"), v1);
        write_file(root / "launcher" / "morvane_patch.json", patch_state_text(1));
        if (row.archive_missing)
            fs::remove(game("main.grf"));
        PatchEntry a = merge2(row.head);
        PatchEntry b = merge3(row.head);
        std::string final_bytes = random_bytes(row.head, 9) + v2_made.substr(0, 10);
        const std::string copy_bytes(1004, 'c');
        publish({a, b}, {full(3, "full/main_r3.grf", copy_bytes)});

        auto done = run();

        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(requested(), row.requests);
        EXPECT_EQ(read_file(game("main.grf")), row.copy_phase ? copy_bytes : final_bytes);
        EXPECT_EQ(load_applied_seq(root / "launcher"), 3u);
        EXPECT_EQ(phase("applied").size(), 2u);
        if (row.copy_phase) {
            auto copy_events = phase(row.copy_phase);
            ASSERT_FALSE(copy_events.empty());
            EXPECT_EQ(copy_events.front().name, std::string(row.copy_phase) == "repair" ? "main.grf" : "full/main_r3.grf");
        }
        EXPECT_EQ(game_files(), (std::map<std::string, std::uint64_t>{{"main.grf", fs::file_size(game("main.grf"))}}));
    }
}

// A state file that cannot be written (a folder in its way) costs the run
// nothing it installed: the merges the copy holds are still counted as done,
// from the record the run itself kept.
TEST_F(CheaperThanTheDeltas, AStateThatCannotBeWrittenStillCountsTheCopysMerges)
{
    fs::remove(root / "launcher" / "morvane_patch.json");
    fs::create_directory(root / "launcher" / "morvane_patch.json");
    const std::string copy_bytes(1004, 'c');
    publish({merge2(600), merge3(600)}, {full(3, "full/main_r3.grf", copy_bytes)});

    auto done = run();

    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(requested(), (std::vector<std::string>{"manifest.json", "full/main_r3.grf"}));
    EXPECT_EQ(read_file(game("main.grf")), copy_bytes);
    EXPECT_EQ(phase("applied").size(), 2u);
}

} // namespace
} // namespace morvane

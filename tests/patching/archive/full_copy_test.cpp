// The manifest's `full` member, the archive records in the state file, and
// the choice of a full copy: for a repair, and in place of deltas that weigh
// more.

#include "patching/archive/archive_check.hpp"
#include "patching/archive/full_copy.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

// 64 hex digits, the length of a SHA-256 digest in text form.
const std::string digest(64, 'a');

// A list whose last merge into morvanero.grf (the base archive) is seq 20,
// with a later patch of another kind at seq 25.
std::string with_full(const std::string& full)
{
    // `full` is pasted in as raw JSON, so a row can pass null, an object or a malformed copy.
    // Having the last merge at 20 and the last patch at 25 shows which of the two bounds a copy's
    // seq.
    return R"({"base_grf":"morvanero.grf","patches":[{"seq":20,"name":"m20","sha256":"","kind":"merge"},)"
           R"({"seq":25,"name":"o25","sha256":""}],"full":)" + full + "}";
}

// `seq` and `size` are strings that go into the JSON unquoted, so rows can write numbers such as
// -1, 1.5 or 4294967296 that the real fields cannot hold.
std::string copy(const std::string& archive = "morvanero.grf", const std::string& seq = "20",
                 const std::string& name = "full/morvanero_r20.grf", const std::string& size = "10",
                 const std::string& sha256 = digest)
{
    return R"({"archive":")" + archive + R"(","seq":)" + seq + R"(,"name":")" + name + R"(","size":)" + size
           + R"(,"sha256":")" + sha256 + R"("})";
}

// One bad copy rejects the whole manifest, even when the copies before it are good, as the row
// bad_second_copy shows.
TEST(FullMember, DecodesStrictly)
{
    struct Row {
        const char* name;
        std::string body;
        bool ok;
    };
    // `copy().substr(1)` cuts the opening brace so that a row can put another member in front: an
    // unknown one is skipped, a second "archive" is refused. In
    // targeted_merge_counts_for_its_archive the copy of b.grf claims seq 8, which is below the
    // last patch (9) but above the last merge into b.grf (7), so it is refused. An archive without
    // merges is bound by the last patch instead: 25 passes and 26 fails.
    const Row rows[] = {
        {"absent", R"({"patches":[]})", true},
        {"empty", with_full("[]"), true},
        {"one", with_full("[" + copy() + "]"), true},
        {"two_archives", with_full("[" + copy() + "," + copy("other.grf", "3", "o.grf") + "]"), true},
        {"array_form_of_a_copy", with_full(R"([["morvanero.grf",20,"f.grf",10,")" + digest + R"("]])"), true},
        {"upper_case_digest", with_full("[" + copy("a.grf", "1", "a", "1", std::string(64, 'F')) + "]"), true},
        {"unknown_member_skipped", with_full(R"([{"note":1,)" + copy().substr(1) + "]"), true},
        {"object_not_array", with_full(copy()), false},
        {"null", with_full("null"), false},
        {"copy_null", with_full("[null]"), false},
        {"archive_missing", with_full(R"([{"seq":1,"name":"f","size":1,"sha256":")" + digest + R"("}])"), false},
        {"seq_missing", with_full(R"([{"archive":"a.grf","name":"f","size":1,"sha256":")" + digest + R"("}])"), false},
        {"size_missing", with_full(R"([{"archive":"a.grf","seq":1,"name":"f","sha256":")" + digest + R"("}])"), false},
        {"sha256_missing", with_full(R"([{"archive":"a.grf","seq":1,"name":"f","size":1}])"), false},
        {"seq_negative", with_full("[" + copy("a.grf", "-1") + "]"), false},
        {"seq_too_large", with_full("[" + copy("a.grf", "4294967296") + "]"), false},
        {"size_fraction", with_full("[" + copy("a.grf", "1", "f", "1.5") + "]"), false},
        {"archive_twice_in_one_copy", with_full(R"([{"archive":"a.grf",)" + copy().substr(1) + "]"), false},
        {"archive_climbs_out", with_full("[" + copy("../a.grf") + "]"), false},
        {"archive_is_data_ini", with_full("[" + copy("DATA.INI") + "]"), false},
        {"archive_absolute", with_full("[" + copy("C:/a.grf") + "]"), false},
        {"name_climbs_out", with_full("[" + copy("a.grf", "1", "../x.grf") + "]"), false},
        {"name_a_part_file", with_full("[" + copy("a.grf", "1", "x.grf.part") + "]"), false},
        {"name_state_file", with_full("[" + copy("a.grf", "1", "morvane_patch.json") + "]"), false},
        {"sha256_empty", with_full("[" + copy("a.grf", "1", "f", "1", "") + "]"), false},
        {"sha256_short", with_full("[" + copy("a.grf", "1", "f", "1", std::string(63, 'a')) + "]"), false},
        {"sha256_not_hex", with_full("[" + copy("a.grf", "1", "f", "1", std::string(64, 'g')) + "]"), false},
        {"bad_second_copy", with_full("[" + copy() + "," + copy("a.grf", "1", "..\\x") + "]"), false},
        // A copy counts every merge into its archive up to its seq as done:
        // above the list's last merge into it, it would count later ones.
        {"seq_at_the_last_merge_into_it_any_case", with_full("[" + copy("MORVANERO.GRF", "20") + "]"), true},
        {"seq_one_above_the_last_merge_into_it", with_full("[" + copy("morvanero.grf", "21") + "]"), false},
        {"seq_a_typo", with_full("[" + copy("morvanero.grf", "2000") + "]"), false},
        {"seq_largest", with_full("[" + copy("morvanero.grf", "4294967295") + "]"), false},
        {"no_merge_into_it_bound_is_the_last_patch", with_full("[" + copy("other.grf", "25") + "]"), true},
        {"no_merge_into_it_above_the_last_patch", with_full("[" + copy("other.grf", "26") + "]"), false},
        {"targeted_merge_counts_for_its_archive",
         R"({"patches":[{"seq":7,"name":"m","sha256":"","kind":"MERGE","target":"b.grf"},)"
         R"({"seq":9,"name":"n","sha256":""}],"full":[)" + copy("b.grf", "8") + "]}",
         false},
        {"no_patches_at_all", R"({"patches":[],"full":[)" + copy("a.grf", "1") + "]}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manifest = decode_manifest(row.body);
        // On a mismatch this prints the decoder's error, or "decoded" when a row that should fail
        // went through.
        EXPECT_EQ(manifest.has_value(), row.ok) << (manifest ? std::string("decoded") : manifest.error());
    }
    // The message must give both numbers and name the bound that applied, which is the merge at 20
    // and not the later patch at 25.
    auto typo = decode_manifest(with_full("[" + copy("morvanero.grf", "2000") + "]"));
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error(), "full copy full/morvanero_r20.grf of morvanero.grf claims seq 2000, above the list's "
                            "last patch into it (20)");
}

TEST(FullMember, WritesWhatItReads)
{
    // The first copy sits exactly on its bound of 20. The second has seq 0 and size 0, the
    // smallest values, which must survive the round trip as well.
    std::vector<FullCopy> copies = {{"morvanero.grf", 20, "full/m.grf", 123, digest}, {"b.grf", 0, "b", 0, digest}};
    auto manifest = decode_manifest(with_full(full_copies_json(copies)));
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_EQ(manifest->full.size(), 2u);
    EXPECT_EQ(manifest->full[0].archive, "morvanero.grf");
    EXPECT_EQ(manifest->full[0].seq, 20u);
    EXPECT_EQ(manifest->full[0].name, "full/m.grf");
    EXPECT_EQ(manifest->full[0].size, 123u);
    // No copies still gives an array, because the decoder accepts [] but refuses null.
    EXPECT_EQ(full_copies_json({}), "[]");
}

// The records live beside applied_seq in the state file. A file written by
// the new code keeps the number where every reader finds it, and a broken
// records member never costs the number.
TEST(PatchStateArchives, LoadKeepAndNeverCostTheNumber)
{
    struct Row {
        const char* name;
        std::string text;
        std::uint32_t applied_seq;
        std::size_t records;
    };
    const std::string record = R"({"name":"a.grf","size":3,"sha256":")" + digest + R"("})";
    // Damage to the records costs only the records: an object in place of the array, or a record
    // without a size, still leaves applied_seq at 4. The reverse does not hold, since a number of
    // -1 gives 0 and drops the valid record too. The order of the members does not matter, a
    // record's seq is optional, and its digest may be empty, unlike that of a full copy.
    const Row rows[] = {
        {"old_file", R"({"applied_seq": 4})", 4, 0},
        {"one_record", R"({"applied_seq": 4, "archives": [)" + record + "]}", 4, 1},
        {"record_with_seq", R"({"applied_seq": 4, "archives": [{"name":"a","size":1,"sha256":"","seq":9}]})", 4, 1},
        {"records_not_an_array", R"({"applied_seq": 4, "archives": {}})", 4, 0},
        {"record_without_size", R"({"applied_seq": 4, "archives": [{"name":"a","sha256":""}]})", 4, 0},
        {"records_before_the_number", R"({"archives": [)" + record + R"(], "applied_seq": 5})", 5, 1},
        {"array_form", "[6]", 6, 0},
        {"broken_number_costs_all", R"({"applied_seq": -1, "archives": [)" + record + "]}", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        test::write_file(dir / "morvane_patch.json", row.text);
        PatchState state = load_patch_state(dir.path());
        EXPECT_EQ(state.applied_seq, row.applied_seq);
        EXPECT_EQ(state.archives.size(), row.records);
        // The loader for the number alone must agree with the full loader on each of these texts,
        // the broken ones included.
        EXPECT_EQ(load_applied_seq(dir.path()), row.applied_seq);
    }
}

TEST(PatchStateArchives, SavingTheNumberKeepsTheRecords)
{
    test::TempDir dir;
    // The state file starts with a number and no records, so the first `record_archive` has to add
    // the member to an existing file.
    save_applied_seq(dir.path(), 3);
    ASSERT_TRUE(record_archive(dir.path(), {"main.grf", 10, digest, 0}));
    ASSERT_TRUE(record_archive(dir.path(), {"other.grf", 5, digest, 7}));
    // The same archive in another letter case replaces its record.
    ASSERT_TRUE(record_archive(dir.path(), {"MAIN.grf", 11, digest, 0}));
    // Saving the number rewrites a file that now holds records, and it must carry them over.
    save_applied_seq(dir.path(), 4);

    PatchState state = load_patch_state(dir.path());
    EXPECT_EQ(state.applied_seq, 4u);
    // Three calls leave two records: MAIN.grf replaced main.grf and kept its place at index 0, so
    // other.grf stays at index 1.
    ASSERT_EQ(state.archives.size(), 2u);
    EXPECT_EQ(state.archives[0].name, "MAIN.grf");
    EXPECT_EQ(state.archives[0].size, 11u);
    EXPECT_EQ(state.archives[1].seq, 7u);
    // A number and records only: what an older launcher reads is the number.
    EXPECT_EQ(test::read_file(dir / "morvane_patch.json").rfind("{\n  \"applied_seq\": 4,\n  \"archives\": [", 0), 0u);
}

// An empty `target` means the merge goes into the base archive, which is main.grf in the tests
// below.
PatchEntry merge(std::uint32_t seq, std::uint64_t size, std::string target = "")
{
    PatchEntry e;
    e.seq = seq;
    e.name = "d" + std::to_string(seq);
    e.kind = "merge";
    e.size = size;
    e.target = std::move(target);
    return e;
}

// `kind` keeps its default, which does not count as a merge, so the size of this entry must stay
// out of the sums.
PatchEntry overlay(std::uint32_t seq, std::uint64_t size)
{
    PatchEntry e;
    e.seq = seq;
    e.name = "o" + std::to_string(seq);
    e.size = size;
    return e;
}

// The name comes from the seq alone, so two copies of the same seq share a name unless the test
// changes it.
FullCopy full(std::uint32_t seq, std::uint64_t size, std::string archive = "main.grf")
{
    return {std::move(archive), seq, "f" + std::to_string(seq), size, digest};
}

// A copy costs its own size plus the merges above its seq that would still have to follow it. An
// existing archive takes the copy only if that is strictly less than the cost of all its pending
// merges.
TEST(FullCopyChoice, CheaperThanTheDeltasOrTheArchiveIsMissing)
{
    struct Row {
        const char* name;
        std::vector<PatchEntry> pending;
        std::vector<FullCopy> copies;
        bool exists;
        std::vector<std::uint32_t> chosen;  // the seqs of the copies taken
    };
    // In deltas_heavier the merges weigh 120 against a copy of 100, so the copy is taken; at 100
    // against 100 the deltas stay. In the_newer_wins_a_tie, copy 2 costs 20 + 10 and copy 3 costs
    // 30, so the newer one is chosen. In sizes_that_overflow_saturate, a wrapped sum would be
    // UINT64_MAX - 1, equal to the copy, and the copy would be lost; the saturated sum is one
    // higher, so it wins.
    const Row rows[] = {
        {"no_copies", {merge(2, 100)}, {}, true, {}},
        {"deltas_heavier", {merge(2, 60), merge(3, 60)}, {full(3, 100)}, true, {3}},
        {"deltas_equal_keep_the_deltas", {merge(2, 50), merge(3, 50)}, {full(3, 100)}, true, {}},
        {"deltas_lighter", {merge(2, 40), merge(3, 40)}, {full(3, 100)}, true, {}},
        {"missing_takes_a_copy_whatever_it_weighs", {merge(2, 1)}, {full(2, 1000)}, false, {2}},
        {"copy_below_the_first_merge_is_no_use", {merge(5, 900)}, {full(4, 10)}, true, {}},
        {"missing_and_only_an_old_copy", {merge(5, 900)}, {full(4, 10)}, false, {}},
        // Copy 3 costs 100 + the merge above it (60); copy 4 costs 150.
        {"copy_plus_the_merges_above_it", {merge(2, 60), merge(3, 60), merge(4, 60)}, {full(3, 100), full(4, 150)},
         true, {4}},
        {"the_newer_wins_a_tie", {merge(2, 100), merge(3, 10)}, {full(2, 20), full(3, 30)}, true, {3}},
        {"overlays_do_not_count", {merge(2, 60), overlay(3, 10000), merge(4, 60)}, {full(4, 100)}, true, {4}},
        {"another_archives_copy_does_not_count", {merge(2, 600)}, {full(2, 10, "other.grf")}, true, {}},
        {"target_names_the_archive_in_any_case", {merge(2, 600, "MAIN.GRF")}, {full(2, 10)}, true, {2}},
        {"sizes_that_overflow_saturate", {merge(2, UINT64_MAX), merge(3, UINT64_MAX)}, {full(3, UINT64_MAX - 1)}, true,
         {3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The callback gives the same answer for whichever archive is asked about, which is enough
        // because each row expects copies of main.grf only.
        auto chosen = cheaper_full_copies(row.pending, row.copies, "main.grf",
                                          [&](const std::string&) { return row.exists; });
        std::vector<std::uint32_t> seqs;
        for (const FullCopy& c : chosen)
            seqs.push_back(c.seq);
        EXPECT_EQ(seqs, row.chosen);
    }
}

// The choice as it was first written, quadratic in the number of archives:
// kept here as the model the grouped, linear choice must agree with.
std::vector<FullCopy> reference_cheaper_full_copies(const std::vector<PatchEntry>& pending,
                                                    const std::vector<FullCopy>& copies, const std::string& base_grf,
                                                    const std::function<bool(const std::string&)>& exists)
{
    // Tests for overflow before adding, because unsigned addition wraps and a huge total would
    // then look cheap.
    auto add = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
    // A vector keeps the archives in the order of their first merge, and the chosen copies come
    // out in that order. A sorted map would lose it.
    std::vector<std::pair<std::string, std::vector<const PatchEntry*>>> groups;
    for (const PatchEntry& entry : pending) {
        if (install_kind(entry.kind) != InstallKind::merge)
            continue;
        const std::string& archive = merge_archive(entry, base_grf);
        // Names are matched without regard to letter case. The spelling met first becomes the
        // group's name and is the one later passed to `exists`.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return ascii_iequals(g.first, archive); });
        if (it == groups.end())
            it = groups.insert(groups.end(), {archive, {}});
        it->second.push_back(&entry);
    }
    // Without `above` this is the weight of all merges in the group; with it, only of those
    // strictly later than that seq, since a copy already contains the merge at its own seq.
    auto bytes = [&](const std::vector<const PatchEntry*>& entries, std::optional<std::uint32_t> above) {
        std::uint64_t total = 0;
        for (const PatchEntry* e : entries) {
            if (!above || e->seq > *above)
                total = add(total, e->size);
        }
        return total;
    };
    std::vector<FullCopy> chosen;
    for (const auto& [archive, entries] : groups) {
        const FullCopy* best = nullptr;
        std::uint64_t best_cost = 0;
        for (const FullCopy& copy : copies) {
            // The pending list ascends by seq, so the front entry is the earliest merge. A copy
            // below it contains none of the pending merges and is passed over, even when the
            // archive is missing.
            if (!ascii_iequals(copy.archive, archive) || copy.seq < entries.front()->seq)
                continue;
            std::uint64_t cost = add(copy.size, bytes(entries, copy.seq));
            // Lowest cost wins, then the higher seq. If both are equal the earlier copy in the
            // list stays, because neither comparison holds.
            if (!best || cost < best_cost || (cost == best_cost && copy.seq > best->seq)) {
                best = &copy;
                best_cost = cost;
            }
        }
        // A missing archive has nothing to apply deltas to, so the best copy is taken whatever it
        // costs. An equal cost keeps the deltas.
        if (best && (!exists(archive) || best_cost < bytes(entries, std::nullopt)))
            chosen.push_back(*best);
    }
    return chosen;
}

// Random lists (ascending seqs with repeats, a few archives named in mixed
// case, overlays among the merges, copies of the same seq and cost, sizes
// that saturate) choose the same copies, in the same order, as the model.
TEST(FullCopyChoice, TheGroupedChoiceAgreesWithTheModelOnRandomLists)
{
    // The fixed seed makes a failing round repeatable. `pick` uses a plain remainder, because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 gen(33);
    // The empty name comes last so that merges, drawing from all seven, can fall back to the base
    // archive, while copies draw from the first six and always name one.
    const std::vector<std::string> names = {"main.grf", "MAIN.GRF", "a.grf", "A.grf", "b.grf", "c.grf", ""};
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(gen() % n); };
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        std::vector<PatchEntry> pending;
        std::uint32_t seq = pick(3);
        for (std::uint32_t i = 0, n = pick(12); i < n; ++i) {
            // A step of 0 repeats the previous seq, and the list never descends, which the model's
            // use of the front entry relies on.
            seq += pick(3);
            // About one size in twenty lies within 4 of the maximum, so adding nearly any other
            // size to it saturates.
            std::uint64_t size = pick(20) == 0 ? UINT64_MAX - pick(5) : pick(100);
            pending.push_back(pick(6) == 0 ? overlay(seq, size) : merge(seq, size, names[pick(7)]));
        }
        std::vector<FullCopy> copies;
        for (std::uint32_t i = 0, n = pick(8); i < n; ++i) {
            std::string archive = names[pick(6)];
            // Seqs run from 0 to two above the last pending one, so copies fall below, among and
            // above the merges.
            copies.push_back(full(pick(seq + 3), pick(20) == 0 ? UINT64_MAX : pick(300), archive));
            // The index makes each name unique. Without it, two copies of the same seq and cost
            // could be swapped and the comparison by name would not notice.
            copies.back().name += "_" + std::to_string(i);
        }
        const std::uint32_t present = pick(16);  // which archives exist, by the bits of their first letter
        // Upper and lower case of a letter share their low two bits, so both spellings of an
        // archive give the same answer. The letters m and a both select bit 1, b selects bit 2 and
        // c selects bit 3.
        auto exists = [&](const std::string& archive) { return ((present >> (archive[0] & 3)) & 1) != 0; };

        auto chosen = cheaper_full_copies(pending, copies, "main.grf", exists);
        auto expected = reference_cheaper_full_copies(pending, copies, "main.grf", exists);

        // This has to stop the test on a mismatch, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(chosen.size(), expected.size());
        for (std::size_t i = 0; i < chosen.size(); ++i)
            EXPECT_EQ(chosen[i].name, expected[i].name);
    }
}

TEST(FullCopyChoice, ARepairTakesTheNewestCopyAtOrAboveTheFailedSeq)
{
    // The order is deliberately not sorted: 9 stands before 7, so taking the first or the last
    // match would fail. The copy at 12 belongs to another archive and must not serve failed seq
    // 10.
    const std::vector<FullCopy> copies = {full(4, 1), full(9, 1), full(7, 1), full(12, 1, "other.grf")};
    struct Row {
        std::uint32_t failed;
        std::uint32_t expected;  // 0: none
    } rows[] = {{1, 9}, {4, 9}, {9, 9}, {10, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failed);
        const FullCopy* c = full_copy_at_or_above(copies, "Main.grf", row.failed);
        // No copy here has seq 0, so 0 can stand for "none" without confusion.
        EXPECT_EQ(c ? c->seq : 0u, row.expected);
    }
}

TEST(FullCopyChoice, OnDemandACopyWithTheRecordedDigestComesFirst)
{
    const std::string other(64, 'b');
    std::vector<FullCopy> copies = {full(4, 1), full(9, 1)};
    // Only copy 4 carries this digest; copy 9 keeps the common one. The digest of 'c' in the rows
    // below matches neither.
    copies[0].sha256 = other;
    struct Row {
        const char* name;
        ArchiveRecord record;
        std::uint32_t applied_seq;
        // The first row takes copy 4 although 20 is already applied, because its digest equals the
        // recorded one. With no match, the copy must reach both the applied seq and the record's
        // own: at 5 copy 9 serves, at 10 nothing does. In the last row only 2 is applied, but the
        // record's seq of 10 rules out copy 9.
        std::uint32_t expected;
    } rows[] = {
        {"recorded_digest_even_if_old", {"main.grf", 1, other, 0}, 20, 4},
        {"newest_at_or_above_applied", {"main.grf", 1, std::string(64, 'c'), 0}, 5, 9},
        {"nothing_new_enough", {"main.grf", 1, std::string(64, 'c'), 0}, 10, 0},
        {"the_records_own_seq_counts", {"main.grf", 1, std::string(64, 'c'), 10}, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FullCopy* c = full_copy_for_record(copies, row.record, row.applied_seq);
        EXPECT_EQ(c ? c->seq : 0u, row.expected);
    }
}

} // namespace
} // namespace morvane

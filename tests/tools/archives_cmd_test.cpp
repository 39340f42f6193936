// verify and repair: the recorded archives checked without the network and
// repaired from the full copies of the patch list; and a run against a
// signed list, whose signature covers the full copies.

#include "tools/morvane_patch/commands.hpp"
#include "tools/morvane_patch/progress_view.hpp"

#include "patching/archive/archive_check.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::PatchServer;
using test::read_file;
using test::write_file;

// A launcher folder whose launcher.json points at a loopback patch server,
// the game in a folder of its own, and two archives recorded as installed.
class ArchivesCommand : public ::testing::Test {
public:
    void SetUp() override
    {
        make_launcher_folder(root.path(), server.url("/p/manifest.json"));
        write_file(game("a.grf"), a);
        write_file(game("b.grf"), b);
    }

    void record_both()
    {
        save_applied_seq(root / "launcher", 5);
        ASSERT_TRUE(record_archive(root / "launcher", {"a.grf", a.size(), sha256_hex(a), 0}));
        ASSERT_TRUE(record_archive(root / "launcher", {"b.grf", b.size(), sha256_hex(b), 0}));
    }

    void publish(const std::vector<FullCopy>& copies)
    {
        // A list whose last patch is seq 7 and merges into neither archive:
        // copies up to seq 7 are valid.
        server.put("/p/manifest.json",
                   {R"({"patches":[{"seq":7,"name":"p7","sha256":""}],"full":)" + full_copies_json(copies) + "}", "",
                    ""});
    }

    CommandRun run(std::string_view command, std::vector<std::string> args = {})
    {
        args.push_back("--dir=" + (root / "launcher").string());
        return run_command(in_lines(command == "verify" ? run_verify : run_repair), std::move(args));
    }

    fs::path game(const std::string& name) const { return root / "game" / name; }

    test::TempDir root;
    PatchServer server;
    const std::string a = std::string(3000, 'a') + "end of a";
    const std::string b = "the archive b";
};

void flip(const fs::path& path)
{
    std::string bytes = read_file(path);
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(path, bytes);
}

TEST_F(ArchivesCommand, VerifyReportsEachArchiveThatDoesNotMatch)
{
    struct Row {
        const char* name;
        std::function<void(ArchivesCommand&)> damage;
        int status;
        std::string out;
        std::string err;
    };
    const std::string bad = "morvane-patch verify: 1 of 2 archives do not match; morvane-patch repair fetches full copies\n";
    const Row rows[] = {
        {"all_intact", [](ArchivesCommand&) {}, 0, "All 2 archives match\n", ""},
        // The record's name finds the file whatever its ASCII case on the disk.
        {"other_letter_case_on_disk", [](ArchivesCommand& t) { fs::rename(t.game("a.grf"), t.game("A.GRF")); }, 0,
         "All 2 archives match\n", ""},
        {"one_byte_flipped", [](ArchivesCommand& t) { flip(t.game("a.grf")); }, 1,
         "a.grf: damaged (its contents changed)\n", bad},
        {"cut_short", [](ArchivesCommand& t) { fs::resize_file(t.game("a.grf"), 1000); }, 1,
         "a.grf: damaged (1000 bytes, expected 3008)\n", bad},
        {"grown", [](ArchivesCommand& t) { write_file(t.game("b.grf"), t.b + "x"); }, 1,
         "b.grf: damaged (14 bytes, expected 13)\n", bad},
        {"deleted", [](ArchivesCommand& t) { fs::remove(t.game("b.grf")); }, 1, "b.grf: missing from the game folder\n",
         bad},
        // Intact bytes, but its record holds patches the state never counted.
        {"record_ahead_of_the_state",
         [](ArchivesCommand& t) {
             ASSERT_TRUE(record_archive(t.root / "launcher", {"a.grf", t.a.size(), sha256_hex(t.a), 6}));
         },
         1, "a.grf: its record holds patches up to 6, past the last one applied (5)\n", bad},
        {"both", [](ArchivesCommand& t) { fs::remove(t.game("b.grf")); flip(t.game("a.grf")); }, 1,
         "a.grf: damaged (its contents changed)\nb.grf: missing from the game folder\n",
         "morvane-patch verify: 2 of 2 archives do not match; morvane-patch repair fetches full copies\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& entry : fs::directory_iterator(root / "game"))
            fs::remove(entry.path());
        write_file(game("a.grf"), a);
        write_file(game("b.grf"), b);
        record_both();
        row.damage(*this);
        CommandRun verify = run("verify");
        EXPECT_EQ(verify.status, row.status);
        EXPECT_EQ(verify.out, row.out);
        EXPECT_EQ(verify.err, row.err);
    }
    EXPECT_TRUE(server.records().empty()) << "verify never asks the server";
}

TEST_F(ArchivesCommand, VerifyWithNothingRecordedSaysSo)
{
    save_applied_seq(root / "launcher", 5);
    CommandRun verify = run("verify");
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "No archives recorded yet\n");
}

TEST_F(ArchivesCommand, RepairFetchesAFullCopyForEachArchiveThatFails)
{
    struct Row {
        const char* name;
        std::vector<FullCopy> copies;
        std::string served;  // what the server holds as full/a.grf
        int status;
        std::string out;
        std::string a_after;  // a.grf afterwards
        std::size_t requests;
        // verify's status afterwards: a copy newer than the state holds
        // patches the state counts only at the next update.
        int verify_after;
    };
    const FullCopy exact{"a.grf", 1, "full/a.grf", a.size(), sha256_hex(a)};
    const FullCopy newer{"a.grf", 7, "full/a.grf", 5, sha256_hex("newer")};
    const FullCopy older{"a.grf", 4, "full/a.grf", 5, sha256_hex("older")};
    const Row rows[] = {
        {"the_copy_of_the_recorded_digest", {exact}, a, 0, "repaired a.grf from full/a.grf\n", a, 2, 0},
        {"a_copy_newer_than_the_state", {newer}, "newer", 0, "repaired a.grf from full/a.grf\n", "newer", 2, 1},
        {"only_a_copy_older_than_the_state", {older}, "older", 1,
         "a.grf: damaged (its contents changed); the patch list offers no full copy to repair it\n", "", 1, 1},
        {"no_copy", {}, "", 1,
         "a.grf: damaged (its contents changed); the patch list offers no full copy to repair it\n", "", 1, 1},
        {"a_copy_changed_on_the_server", {exact}, "not a", 1,
         "Couldn't repair a.grf: full/a.grf failed its integrity check — download was corrupt, nothing was applied.\n",
         "", 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(game("a.grf"), a);
        write_file(root / "launcher" / "morvane_patch.json", patch_state_text(5));
        record_both();
        flip(game("a.grf"));
        const std::string damaged = read_file(game("a.grf"));
        publish(row.copies);
        server.put("/p/full/a.grf", {row.served, "\"x\"", ""});
        const std::size_t before = server.records().size();

        CommandRun repair = run("repair");

        EXPECT_EQ(repair.status, row.status) << repair.err;
        // A repair's progress lines come first; the report is the last line.
        std::string report = repair.out.substr(repair.out.rfind('\n', repair.out.size() - 2) + 1);
        EXPECT_EQ(report, row.out) << repair.out;
        EXPECT_EQ(read_file(game("a.grf")), row.a_after.empty() ? damaged : row.a_after);
        EXPECT_EQ(server.records().size() - before, row.requests);
        EXPECT_FALSE(fs::exists(game("full"))) << "nothing of the copy is left beside the archive";
        // A repaired archive matches its new record.
        EXPECT_EQ(run("verify").status, row.verify_after);
    }
}

// An archive whose record holds patches past the state: left to the next
// update while the list names the copy it came from, else replaced by a copy
// at or above the state's last patch, which holds every merge counted.
TEST_F(ArchivesCommand, RepairOfAnArchiveAheadOfTheState)
{
    struct Row {
        const char* name;
        std::vector<FullCopy> copies;
        int status;
        std::string out;
        std::string a_after;
        std::size_t requests;
    };
    const FullCopy recorded{"a.grf", 6, "full/a.grf", a.size(), sha256_hex(a)};
    const FullCopy newer{"a.grf", 7, "full/a.grf", 5, sha256_hex("newer")};
    const FullCopy older{"a.grf", 4, "full/a.grf", 5, sha256_hex("newer")};
    const Row rows[] = {
        {"the_list_names_its_copy", {recorded}, 0,
         "a.grf holds its full copy of seq 6; the next update counts the patches up to it\n", a, 1},
        {"the_list_no_longer_names_it", {newer}, 0, "repaired a.grf from full/a.grf\n", "newer", 2},
        {"only_a_copy_below_the_state", {older}, 1,
         "a.grf: its record holds patches up to 6, past the last one applied (5); the patch list offers no full copy "
         "to repair it\n",
         a, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(game("a.grf"), a);
        record_both();
        ASSERT_TRUE(record_archive(root / "launcher", {"a.grf", a.size(), sha256_hex(a), 6}));
        publish(row.copies);
        server.put("/p/full/a.grf", {"newer", "\"x\"", ""});
        const std::size_t before = server.records().size();

        CommandRun repair = run("repair");

        EXPECT_EQ(repair.status, row.status) << repair.err;
        std::string report = repair.out.substr(repair.out.rfind('\n', repair.out.size() - 2) + 1);
        EXPECT_EQ(report, row.out) << repair.out;
        EXPECT_EQ(read_file(game("a.grf")), row.a_after);
        EXPECT_EQ(server.records().size() - before, row.requests);
    }
}

TEST_F(ArchivesCommand, RepairWithNothingDamagedDoesNotAskTheServer)
{
    record_both();
    CommandRun repair = run("repair");
    EXPECT_EQ(repair.status, 0);
    EXPECT_EQ(repair.out, "Every recorded archive matches; nothing to repair\n");
    EXPECT_TRUE(server.records().empty());
}

std::string delta_file(const std::string& head, std::uint64_t length)
{
    DeltaFields fields{.target_size = head.size() + length, .copy_offset = 0, .copy_len = length};
    return encode_delta_front(fields, std::as_bytes(std::span(head.data(), head.size())));
}

// A signed list: the merge into main.grf and its full copy published with the
// operator's commands and the key, the game's main.grf damaged.
class SignedRepair : public ::testing::Test {
public:
    void SetUp() override
    {
        fs::create_directories(root / "server" / "full");
        fs::create_directories(root / "game");
        fs::create_directories(root / "launcher");
        auto made = keygen(key);
        ASSERT_EQ(made.status, 0) << made.err;
        public_key = last_line(made.out);

        write_file(root / "server" / "main.delta", delta_file("NEW", v1.size()));
        write_file(root / "server" / "v2.grf", v2);
        write_file(root / "server" / "full" / "main_r2.grf", v2);
        const std::string manifest = (root / "server" / "manifest.json").string();
        ASSERT_EQ(run_command(run_manifest, {"add", manifest, (root / "server" / "main.delta").string(), "--seq",
                                             "2", "--kind", "merge", "--base-grf", "main.grf", "--result",
                                             (root / "server" / "v2.grf").string(), "--key", key.string()})
                      .status,
                  0);
        CommandRun full = run_command(run_manifest, {"full", manifest,
                                                     (root / "server" / "full" / "main_r2.grf").string(), "--archive",
                                                     "main.grf", "--seq", "2", "--name", "full/main_r2.grf", "--key",
                                                     key.string()});
        ASSERT_EQ(full.status, 0) << full.err;
        for (const char* name : {"manifest.json", "manifest.json.sig", "main.delta", "full/main_r2.grf"})
            server.put(std::string("/p/") + name, {read_file(root / "server" / name), "\"1\"", ""});

        write_file(root / "game" / "main.grf", v1);
        flip(root / "game" / "main.grf");
        save_applied_seq(root / "launcher", 1);
    }

    Result<void> apply()
    {
        DownloadSettings settings;
        settings.sleep = [](std::chrono::milliseconds) {};
        return apply_updates({server.url("/p/manifest.json"), root / "game", root / "launcher"}, {}, public_key,
                             settings);
    }

    test::TempDir root;
    fs::path key = root / "signing.pem";
    std::string public_key;
    PatchServer server;
    const std::string v1 = std::string(4096, 'o') + "old";
    const std::string v2 = "NEW" + v1;
};

TEST_F(SignedRepair, TheSignedCopyRepairsTheArchive)
{
    auto done = apply();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(root / "game" / "main.grf"), v2);
    EXPECT_EQ(load_applied_seq(root / "launcher"), 2u);
}

TEST_F(SignedRepair, ACopyChangedOnTheServerIsRefused)
{
    const std::string damaged = read_file(root / "game" / "main.grf");
    struct Row {
        const char* name;
        std::function<void(SignedRepair&)> change;
        std::string line;
    };
    const Row rows[] = {
        {"the_file_alone",
         [](SignedRepair& t) { t.server.put("/p/full/main_r2.grf", {"NEW" + std::string(4099, 'x'), "\"2\"", ""}); },
         "Couldn't repair main.grf: full/main_r2.grf failed its integrity check — download was corrupt, nothing was "
         "applied."},
        // The file and its digest in the list, the signature left as it was.
        {"the_file_and_the_list",
         [](SignedRepair& t) {
             const std::string other = "NEW" + std::string(4099, 'x');
             std::string list = read_file(t.root / "server" / "manifest.json");
             const std::string digest = sha256_hex(t.v2);
             list.replace(list.find(digest, list.find("\"full\"")), digest.size(), sha256_hex(other));
             t.server.put("/p/manifest.json", {list, "\"2\"", ""});
             t.server.put("/p/full/main_r2.grf", {other, "\"2\"", ""});
         },
         "The patch list looks corrupt: the signature does not match"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.change(*this);
        auto done = apply();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.line);
        EXPECT_EQ(read_file(root / "game" / "main.grf"), damaged);
        EXPECT_EQ(load_applied_seq(root / "launcher"), 1u);
        EXPECT_FALSE(fs::exists(root / "game" / "full" / "main_r2.grf.part"));
    }
}

} // namespace
} // namespace morvane::tools

// A folder in the game folder that is a link (on Windows a junction too)
// leading elsewhere: nothing a patch, a download or a repair writes goes
// through it. The write is refused with one line naming the link, before any
// folder is made, and what lies outside stays as it was. Links that stay
// inside, a game folder that is itself a link and an archive that is a link
// to another drive go on working.

#include "patching/archive/archive_check.hpp"
#include "patching/archive/archive_repair.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/delivery/download.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const std::string leads_out = " is a link that leads outside the game folder.";

// A game folder, a launcher folder and a folder outside both, with a patch
// server whose list a row fills.
struct Folders {
    Folders()
    {
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
        fs::create_directory(root / "outside");
        write_file(root / "outside" / "precious.txt", "the player's own file");
    }

    fs::path game(const std::string& name) const { return root / "game" / name; }
    fs::path outside(const std::string& name) const { return root / "outside" / name; }

    // `name` in the game folder made a link to `target`.
    void link(const std::string& name, const fs::path& target) const
    {
        ASSERT_TRUE(test::make_folder_link(game(name), target)) << "cannot make a folder link on this system";
    }

    PatchEntry serve(std::uint32_t seq, const std::string& name, const std::string& kind, const std::string& body,
                     const std::string& target = "", const std::string& etag = "\"v1\"")
    {
        server.put("/patcher/" + name, {body, etag, ""});
        PatchEntry e;
        e.seq = seq;
        e.name = name;
        e.kind = kind;
        e.target = target;
        e.sha256 = sha256_hex(body);
        e.size = body.size();
        entries.push_back(e);
        return e;
    }

    FullCopy copy(const std::string& archive, const std::string& name, const std::string& body)
    {
        server.put("/patcher/" + name, {body, "\"v1\"", ""});
        // Seq 0: the list has no merge a copy could hold.
        copies.push_back({archive, 0, name, body.size(), sha256_hex(body)});
        return copies.back();
    }

    void publish()
    {
        std::string json = "{\"base_grf\":\"main.grf\",\"patches\":[";
        for (std::size_t i = 0; i < entries.size(); ++i)
            json += (i ? "," : "") + patch_entry_json(entries[i]);
        json += "],\"full\":" + full_copies_json(copies) + "}";
        server.put("/patcher/manifest.json", {json, "", ""});
    }

    DownloadSettings settings() const
    {
        DownloadSettings s;
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }

    Result<void> apply()
    {
        publish();
        return apply_updates({server.url("/patcher/manifest.json"), game_dir, root / "launcher"}, on_event, {},
                             settings());
    }

    // download_patch called on its own, as the repair and the launcher's
    // own update call it.
    Result<void> download(const PatchEntry& entry)
    {
        PatchSources sources{{server.url("/patcher")}, 0};
        auto part = download_patch(entry, 0, 1, sources, game_dir, {}, settings());
        if (!part)
            return std::unexpected(std::move(part).error());
        return {};
    }

    // The repair command's one line about the damaged archive.
    Result<void> repair()
    {
        publish();
        auto repairs = repair_damaged_archives(server.url("/patcher/manifest.json"), game_dir, root / "launcher", {},
                                               {}, settings());
        if (!repairs)
            return std::unexpected(std::move(repairs).error());
        if (repairs->size() != 1)
            return fail(std::to_string(repairs->size()) + " archives to repair");
        if (!repairs->front().repaired)
            return fail(repairs->front().line);
        return {};
    }

    // Every file and folder below `folder`, links not followed, with the
    // files' contents.
    static std::map<std::string, std::string> tree(const fs::path& folder)
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            std::string name = fs::relative(entry.path(), folder).generic_string();
            if (entry.is_symlink())
                out[name] = "(link)";
            else if (entry.is_directory())
                out[name + "/"] = "";
            else
                out[name] = read_file(entry.path());
        }
        return out;
    }

    test::TempDir root;
    test::PatchServer server;
    fs::path game_dir = root / "game";
    std::vector<PatchEntry> entries;
    std::vector<FullCopy> copies;
    ProgressSink on_event;
    bool made = true;  // false when a row's link cannot be made here
};

// A delta of version 2 that rebuilds `target` from the archive's bytes
// [offset, offset + length) between `head` and `tail`.
std::string delta(const std::string& head, std::uint64_t offset, std::uint64_t length, const std::string& tail)
{
    DeltaFields fields{.target_size = head.size() + length + tail.size(), .copy_offset = offset, .copy_len = length};
    return encode_delta_front(fields, std::as_bytes(std::span(head.data(), head.size()))) + tail;
}

TEST(FolderLinks, NothingIsWrittenThroughALinkLeadingOutside)
{
    struct Row {
        const char* name;
        std::function<void(Folders&)> arrange;
        std::function<Result<void>(Folders&)> act;
        std::string line;
        std::vector<std::string> requested;  // besides the list
    };
    auto apply = [](Folders& f) { return f.apply(); };
    auto repair = [](Folders& f) { return f.repair(); };
    const Row rows[] = {
        {"AFilePatch",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             f.serve(1, "x.lua", "file", "lua", "System/x.lua");
         },
         apply, "Couldn't install System/x.lua: the folder System" + leads_out, {"x.lua"}},
        // The missing folder would be made outside: it is not made at all.
        {"AFilePatchIntoANewFolder",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             f.serve(1, "x.lua", "file", "lua", "System/new/deeper/x.lua");
         },
         apply, "Couldn't install System/new/deeper/x.lua: the folder System" + leads_out, {"x.lua"}},
        {"AFilePatchBelowALinkInARealFolder",
         [](Folders& f) {
             fs::create_directory(f.game("data"));
             f.link("data/System", f.root / "outside");
             f.serve(1, "x.lua", "file", "lua", "data/System/x.lua");
         },
         apply, "Couldn't install data/System/x.lua: the folder data/System" + leads_out, {"x.lua"}},
        {"AnOverlayPatch",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             f.serve(1, "System/x.grf", "overlay", "grf");
         },
         apply, "Can't write to the game folder: the folder System" + leads_out, {}},
        // A part and its note kept outside are neither continued, nor
        // removed, nor started over: no request goes out for the patch.
        {"APartAndItsNote",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             auto e = f.serve(1, "System/x.lua", "file", "lua bytes");
             write_file(f.outside("x.lua.part"), "lua");
             write_file(f.outside("x.lua.part.meta"),
                        "{\"url\":\"" + f.server.url("/patcher/System/x.lua") + "\",\"validator\":\"\\\"v1\\\"\","
                            + "\"sha256\":\"" + e.sha256 + "\",\"size\":9}\n");
         },
         apply, "Can't write to the game folder: the folder System" + leads_out, {}},
        // A whole part kept outside is not taken as downloaded either.
        {"AWholePartKeptOutside",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             f.serve(1, "System/x.lua", "file", "lua bytes", "x.lua");
             write_file(f.outside("x.lua.part"), "lua bytes");
         },
         apply, "Can't write to the game folder: the folder System" + leads_out, {}},
        {"ADownloadOnItsOwn",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             write_file(f.outside("x.lua.part"), "lua");
         },
         [](Folders& f) {
             PatchEntry e;
             e.name = "System/x.lua";
             return f.download(e);
         },
         "Can't write to the game folder: the folder System" + leads_out, {}},
        {"ARepairOfAnArchiveBehindTheLink",
         [](Folders& f) {
             f.link("System", f.root / "outside");
             write_file(f.outside("x.grf"), "damaged");
             ASSERT_TRUE(record_archive(f.root / "launcher", {"System/x.grf", 6, sha256_hex("grf v1"), 0}));
             f.copy("System/x.grf", "x_full.grf", "grf v1");
         },
         repair, "Couldn't repair System/x.grf: the folder System" + leads_out, {}},
        // The copy's own folders, which the repair makes when they are
        // missing (and removes the last of again).
        {"ARepairWhoseCopyFolderIsALink",
         [](Folders& f) {
             f.link("copies", f.root / "outside");
             write_file(f.game("main.grf"), "damaged");
             ASSERT_TRUE(record_archive(f.root / "launcher", {"main.grf", 6, sha256_hex("grf v1"), 0}));
             f.copy("main.grf", "copies/sub/deeper/main.grf", "grf v1");
         },
         repair, "Couldn't repair main.grf: Can't write to the game folder: the folder copies" + leads_out, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folders f;
        row.arrange(f);
        if (::testing::Test::HasFatalFailure())
            return;
        auto outside_before = Folders::tree(f.root / "outside");

        auto done = row.act(f);

        EXPECT_EQ(done ? "(done)" : done.error(), row.line);
        EXPECT_EQ(Folders::tree(f.root / "outside"), outside_before);
        EXPECT_EQ(load_applied_seq(f.root / "launcher"), 0u);
        std::vector<std::string> requested;
        for (const auto& record : f.server.records()) {
            if (record.path != "/patcher/manifest.json")
                requested.push_back(record.path.substr(std::string("/patcher/").size()));
        }
        EXPECT_EQ(requested, row.requested);
    }
}

// A folder that turns into a link leading outside while its patch downloads
// (the part inside it moved out with it): the install is refused all the
// same, and the part is not moved into place through the link.
TEST(FolderLinks, AFolderThatBecomesALinkMidRunIsNotWrittenThrough)
{
    struct Row {
        const char* name;
        std::string kind;
        std::string patch;
        std::string target;
        std::string line;
    };
    const Row rows[] = {
        {"AnOverlay", "overlay", "System/x.grf", "", "Couldn't install System/x.grf: the folder System" + leads_out},
        {"AFile", "file", "System/x.lua", "System/y.lua", "Couldn't install System/y.lua: the folder System" + leads_out},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folders f;
        fs::create_directory(f.game("System"));
        // No validator, so no note to remove afterwards.
        f.serve(1, row.patch, row.kind, "patch bytes", row.target, "");
        std::map<std::string, std::string> outside_then;
        bool moved = false;
        f.on_event = [&](const PatchProgress& p) {
            if (moved || p.phase != "download" || p.file_pct < 100)
                return;
            moved = true;
            std::error_code ec;
            fs::rename(f.game("System"), f.outside("moved"), ec);
            ASSERT_FALSE(ec) << ec.message();
            f.link("System", f.outside("moved"));
            outside_then = Folders::tree(f.root / "outside");
        };

        auto done = f.apply();

        EXPECT_TRUE(moved);
        EXPECT_EQ(done ? "(done)" : done.error(), row.line);
        EXPECT_EQ(Folders::tree(f.root / "outside"), outside_then);
        EXPECT_EQ(load_applied_seq(f.root / "launcher"), 0u);
    }
}

TEST(FolderLinks, LinksThatStayInsideAndLinkedArchivesStillWork)
{
    // Under Wine a run through a link made on the Unix side, or the removal
    // of the folders after it, does not end; Windows itself is not known to.
    if (test::running_under_wine())
        GTEST_SKIP() << "Wine does not finish a run through these links";
    struct Row {
        const char* name;
        std::function<void(Folders&)> arrange;
        std::function<void(const Folders&)> check;
    };
    const std::string v1 = "0123456789";
    const std::string v2 = "HEAD3456TAIL";
    const Row rows[] = {
        {"ALinkToAFolderInside",
         [](Folders& f) {
             fs::create_directory(f.game("real"));
             f.link("System", f.game("real"));
             f.serve(1, "System/x.lua", "file", "lua");
             f.serve(2, "System/y.grf", "overlay", "grf");
         },
         [](const Folders& f) {
             EXPECT_EQ(read_file(f.game("real/x.lua")), "lua");
             EXPECT_EQ(read_file(f.game("real/y.grf")), "grf");
         }},
        {"ALinkToTheGameFolderItself",
         [](Folders& f) {
             // Wine follows such a loop while the folder is removed, for ever.
             if (test::running_under_wine()) {
                 f.made = false;
                 return;
             }
             f.link("Self", f.root / "game");
             f.serve(1, "x.lua", "file", "lua", "Self/Self/sub/x.lua");
         },
         [](const Folders& f) { EXPECT_EQ(read_file(f.game("sub/x.lua")), "lua"); }},
        {"AGameFolderThatIsALink",
         [](Folders& f) {
             ASSERT_TRUE(test::make_folder_link(f.root / "game_link", f.root / "game"));
             f.game_dir = f.root / "game_link";
             f.serve(1, "x.lua", "file", "lua", "System/x.lua");
         },
         [](const Folders& f) { EXPECT_EQ(read_file(f.game("System/x.lua")), "lua"); }},
        // Archives moved to another drive, each left as a link in the game
        // folder: a merge into one goes on.
        {"AnArchiveThatIsALink",
         [&](Folders& f) {
             write_file(f.outside("main.grf"), v1);
             f.made = test::make_file_link(f.game("main.grf"), f.outside("main.grf"));
             f.serve(1, "main.delta", "merge", delta("HEAD", 3, 4, "TAIL"));
             f.entries.back().result_sha256 = sha256_hex(v2);
         },
         [&](const Folders& f) { EXPECT_EQ(read_file(f.game("main.grf")), v2); }},
    };
    std::string not_made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folders f;
        row.arrange(f);
        if (::testing::Test::HasFatalFailure())
            return;
        if (!f.made) {
            not_made += std::string(" ") + row.name;
            continue;
        }

        auto done = f.apply();

        ASSERT_TRUE(done) << done.error();
        row.check(f);
        EXPECT_EQ(load_applied_seq(f.root / "launcher"), f.entries.back().seq);
    }
    // Wine makes no link to a file.
    if (!not_made.empty())
        MORVANE_SKIP_OR_FAIL("this system cannot make the link of" << not_made);
}

} // namespace
} // namespace morvane

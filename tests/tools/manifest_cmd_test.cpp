/*
 * Runs `manifest add` on small files in a temporary folder and checks what it writes, prints and
 * refuses. A test passes the command line to manifest(), looks at the exit status and the two
 * output streams, then reads the manifest back with decoded(). Where the order or absence of a
 * member matters, the raw text is searched instead, because a decoded manifest no longer shows it.
 * Several tests add to the same manifest more than once, so their later checks depend on the
 * earlier runs and their order.
 */
#include "tools/morvane_patch/commands.hpp"

#include "patching/delta/delta_build.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Where each key first appears in the text, in the order given; -1 when absent.
std::vector<long> positions(const std::string& text, std::initializer_list<const char*> keys)
{
    // Signed, so that -1 can stand for an absent key. It sorts before every real position, so a
    // check of order alone does not prove that the first key is there.
    std::vector<long> at;
    for (const char* key : keys) {
        // The quotes make the search match a whole key: "size" is not found inside "result_size",
        // nor "sha256" inside "result_sha256". A string value equal to a key would match as well,
        // so the texts searched must not hold one ahead of the key.
        auto found = text.find("\"" + std::string(key) + "\"");
        at.push_back(found == std::string::npos ? -1 : static_cast<long>(found));
    }
    return at;
}

// Gives each test a folder of its own with two patch files but no manifest: the first add creates
// it, unless the test writes one itself. The members are built in the order they are declared, so
// `dir` must stay ahead of `path`, which is made from it.
class ManifestAdd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plain text is enough for an overlay, as the add is expected to accept it. Its 21 bytes
        // are counted in the first test, so a change of the text must change the size there too.
        write_file(dir / "overlay.grf", "overlay archive bytes");
        write_file(dir / "readme.txt", "hello");
    }
    TempDir dir;
    fs::path path = dir / "manifest.json";
};

TEST_F(ManifestAdd, CreatesTheManifestWithMembersInTheirOrder)
{
    // No --name and no --kind: the entry is expected to take the patch's file name and the kind
    // "overlay".
    CommandRun run = manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "1", "--base-grf",
                        "base.grf", "--date", "2024-05-01", "--notes", "Summer event"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty());

    Manifest m = decoded(path);
    EXPECT_EQ(m.base_grf, "base.grf");
    ASSERT_EQ(m.patches.size(), 1u);
    const PatchEntry& e = m.patches[0];
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.name, "overlay.grf");
    EXPECT_EQ(e.sha256, sha256_hex("overlay archive bytes"));
    EXPECT_EQ(e.size, 21u);
    EXPECT_EQ(e.kind, "overlay");
    EXPECT_EQ(e.date, "2024-05-01");
    EXPECT_EQ(e.notes, "Summer event");

    // The order can only be seen in the text. With a single entry, the first place where a
    // member's key appears is that entry's own.
    std::string text = read_file(path);
    auto top = positions(text, {"base_grf", "patches"});
    EXPECT_TRUE(top[0] >= 0 && top[0] < top[1]);
    // All ten members are expected although this overlay has no target, result or files to remove:
    // those are written empty rather than left out.
    auto members = positions(text, {"seq", "name", "sha256", "size", "date", "notes", "kind", "target",
                                    "result_sha256", "remove"});
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_GE(members[i], 0) << "member " << i << " is missing";
        if (i > 0) {
            EXPECT_LT(members[i - 1], members[i]) << "member " << i << " is out of order";
        }
    }
    // A finished add may leave no temporary file under this name beside the manifest.
    EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
}

// A version 3 delta merges only in launchers from 1.1.0 on: adding one to a list
// that sends players an older launcher warns, and a list that names no
// launcher reminds the operator.
TEST_F(ManifestAdd, WarnsWhenTheListsLauncherCannotMergeAVersionThreeDelta)
{
    // The smallest deltas of both versions: each builds a 3-byte archive from the bytes "new" that
    // it carries itself, and the version 3 table copies nothing from an old archive. The sizes
    // given to the encoders must match the three bytes appended.
    DeltaV3Table table;
    table.add_carried(3);
    write_file(dir / "v3.mvnx", encode_delta_v3_front(3, table) + "new");
    write_file(dir / "v2.mvnx", encode_delta_front({.target_size = 3}, {}) + "new");
    // Builds one system's member without a comma, so that a row can join two of them. The digest
    // is 64 characters long, the length of a SHA-256 in hex.
    auto release = [](const char* system, const char* version) {
        return std::string("\"") + system + R"(": {"version": ")" + version +
               R"(", "name": "l", "size": 1, "sha256": ")" + std::string(64, 'a') + "\"}";
    };
    // Each text in `present` must appear in the output and none in `absent` may. The rows also fix
    // how versions compare: "1.1" counts as 1.1.0, though as text it would sort before it, so that
    // row may warn about the linux launcher alone.
    struct Row {
        const char* name;
        const char* delta;
        std::string launcher;  // the member's inner text; empty: no member
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } rows[] = {
        {"no launcher member", "v3.mvnx", "",
         {"note: v3.mvnx is a version 3 delta: only launchers 1.1.0 or later merge it"}, {"warning"}},
        {"windows too old", "v3.mvnx", release("windows", "1.0.0"),
         {"warning: v3.mvnx is a version 3 delta, which launchers before 1.1.0 cannot merge, but the list's "
          "windows launcher is 1.0.0"},
         {"linux launcher", "note: v3"}},
        {"only linux too old", "v3.mvnx", release("windows", "1.1") + ", " + release("linux", "1.0.9"),
         {"the list's linux launcher is 1.0.9"}, {"windows launcher", "note: v3"}},
        {"both new enough", "v3.mvnx", release("windows", "1.1.0") + ", " + release("linux", "1.10"), {},
         {"warning", "note: v3"}},
        {"version 2 delta", "v2.mvnx", release("windows", "1.0.0"), {}, {"warning", "version 3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty row leaves the member out altogether, which is the case that brings the
        // reminder; an empty launcher object would be another case.
        std::string launcher = row.launcher.empty() ? "" : R"(, "launcher": {)" + row.launcher + "}";
        // Written anew for each row, so every add meets an empty patch list and no entry of the
        // row before.
        write_file(path, R"({"base_grf": "a.grf", "patches": [])" + launcher + "}");
        CommandRun run = manifest({"add", path.string(), (dir / row.delta).string(), "--seq", "1", "--kind", "merge"});
        // The warning does not stop the add: the status stays 0, and the text goes to standard
        // output while the error stream stays empty.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        for (const auto& text : row.present)
            EXPECT_NE(run.out.find(text), std::string::npos) << "missing: " << text << "\nin: " << run.out;
        for (const auto& text : row.absent)
            EXPECT_EQ(run.out.find(text), std::string::npos) << "unexpected: " << text << "\nin: " << run.out;
    }
}

TEST_F(ManifestAdd, AppendsNewEntriesAndReplacesTheSameSeqAndName)
{
    // Without --base-grf the new manifest gets the default name, which is checked below after all
    // four adds.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "1"}).status, 0);
    // Published under another name than where it lies: the operator is told
    // where the server must have it.
    CommandRun file = manifest({"add", path.string(), (dir / "readme.txt").string(), "--seq", "2", "--kind", "FILE",
                                "--target", "docs/readme.txt", "--name", "files/readme.txt"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.out.find("note: the launcher downloads it from the manifest's folder as files/readme.txt"),
              std::string::npos)
        << file.out;
    // The same name under another seq is another patch.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "3"}).status, 0);

    // Only seq 1 is added again after this change. The entry with seq 3 was made from the same
    // file but must keep the digest of the old bytes, because an add reads only the patch it is
    // given.
    write_file(dir / "overlay.grf", "a rebuilt overlay");
    // An entry is known by its seq and name together. This pair is already in the list, so the add
    // replaces that entry, and three adds plus this one leave three patches.
    CommandRun run = manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "1", "--notes", "rebuilt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("replaced"), std::string::npos) << run.out;

    Manifest m = decoded(path);
    EXPECT_EQ(m.base_grf, "morvanero.grf");
    ASSERT_EQ(m.patches.size(), 3u);
    EXPECT_EQ(m.patches[0].seq, 1u);
    EXPECT_EQ(m.patches[0].sha256, sha256_hex("a rebuilt overlay"));
    // The length of "a rebuilt overlay"; the old bytes were 21, so the size was taken afresh
    // together with the digest.
    EXPECT_EQ(m.patches[0].size, 17u);
    EXPECT_EQ(m.patches[0].notes, "rebuilt");
    EXPECT_EQ(m.patches[1].name, "files/readme.txt");
    // Given as FILE on the command line: the kind is read without regard to case and stored in
    // lower case.
    EXPECT_EQ(m.patches[1].kind, "file");
    EXPECT_EQ(m.patches[1].target, "docs/readme.txt");
    EXPECT_EQ(m.patches[2].seq, 3u);
    EXPECT_EQ(m.patches[2].sha256, sha256_hex("overlay archive bytes"));
}

// data.ini is no archive, but a file patch may replace the list whole.
TEST_F(ManifestAdd, AFilePatchMayReplaceDataIni)
{
    // The same name in other cases is refused further down as an overlay, a merge target and a
    // base_grf; only a file patch may have it. The target keeps the capitals it was given.
    CommandRun run = manifest({"add", path.string(), (dir / "readme.txt").string(), "--seq", "1", "--kind", "file",
                               "--target", "DATA.INI"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(decoded(path).patches.at(0).target, "DATA.INI");
}

TEST_F(ManifestAdd, MergeEntryCarriesTheResultDigestAndRemoveList)
{
    // Both archives start with the same 5000 bytes and differ in their tails, so the delta has
    // something to copy. The results are 5008 and 5016 bytes long, which keeps the sizes of old
    // and new apart.
    write_file(dir / "old.grf", std::string(5000, 'a') + "old tail");
    write_file(dir / "new.grf", std::string(5000, 'a') + "new tail, longer");
    ASSERT_TRUE(write_delta(dir / "old.grf", dir / "new.grf", dir / "update.mvnx"));

    // --target is a name stored for the launcher, while --result is a local file that is read for
    // its digest and size and whose path is not expected in the entry. Each --remove adds one
    // name, and their order is kept.
    CommandRun run = manifest({"add", path.string(), (dir / "update.mvnx").string(), "--seq", "4", "--kind", "merge",
                        "--target", "old.grf", "--result", (dir / "new.grf").string(), "--remove", "a.grf",
                        "--remove", "b.grf"});
    ASSERT_EQ(run.status, 0) << run.err;
    Manifest m = decoded(path);
    ASSERT_EQ(m.patches.size(), 1u);
    const PatchEntry& e = m.patches[0];
    EXPECT_EQ(e.kind, "merge");
    EXPECT_EQ(e.target, "old.grf");
    EXPECT_EQ(e.sha256, sha256_hex(read_file(dir / "update.mvnx")));
    EXPECT_EQ(e.size, fs::file_size(dir / "update.mvnx"));
    EXPECT_EQ(e.result_sha256, sha256_hex(read_file(dir / "new.grf")));
    // Compared as an optional, so that a missing size fails the check instead of being read.
    EXPECT_EQ(e.result_size, std::optional<std::uint64_t>(fs::file_size(dir / "new.grf")));
    EXPECT_EQ(e.remove, (std::vector<std::string>{"a.grf", "b.grf"}));

    // Other kinds have no result to size.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "readme.txt").string(), "--seq", "5", "--kind", "file"}).status, 0);
    EXPECT_FALSE(decoded(path).patches.at(1).result_size);
    // The merge entry does hold a result_size, so the search starts at the file patch's name. That
    // entry is the last one, and nothing of the first follows it.
    EXPECT_EQ(read_file(path).find("result_size", read_file(path).find("readme.txt")), std::string::npos);
}

// --mirror sets the mirrors; a later add without it keeps them, and a manifest
// that never had any is written without the member.
TEST_F(ManifestAdd, MirrorsAreSetByOptionAndKeptOtherwise)
{
    ASSERT_EQ(manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "1"}).status, 0);
    EXPECT_EQ(read_file(path).find("mirrors"), std::string::npos);

    // One mirror ends in a slash and the other does not; both are expected back exactly as given
    // and in this order.
    CommandRun set = manifest({"add", path.string(), (dir / "readme.txt").string(), "--seq", "2", "--mirror",
                               "https://m1.example/patcher/", "--mirror", "http://m2.example/p"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(decoded(path).mirrors,
              (std::vector<std::string>{"https://m1.example/patcher/", "http://m2.example/p"}));

    // This add rewrites the whole manifest without naming a mirror, so the two can only come from
    // the file it read.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "3"}).status, 0);
    Manifest kept = decoded(path);
    EXPECT_EQ(kept.mirrors, (std::vector<std::string>{"https://m1.example/patcher/", "http://m2.example/p"}));
    EXPECT_EQ(kept.patches.size(), 3u);
    auto order = positions(read_file(path), {"base_grf", "patches", "mirrors"});
    EXPECT_TRUE(order[0] < order[1] && order[1] < order[2]);
}

// Rows that must fail: exit status 1, one line on the error stream, and the
// manifest exactly as it was.
TEST_F(ManifestAdd, BadInputFailsWithOneLineAndLeavesTheManifestAlone)
{
    // The refusals need a valid manifest with content to lose; its bytes are kept in `original`
    // once this add has succeeded.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "overlay.grf").string(), "--seq", "1"}).status, 0);
    write_file(dir / "broken.json", "{\"patches\": [{\"seq\": 1, \"name\": \"a\", \"sha256\": \"\", \"target\": null}]}");
    // The delta builds 400 bytes. The row that offers the 21-byte overlay as its result must
    // therefore be refused by size.
    write_file(dir / "old.grf", std::string(300, 'x'));
    write_file(dir / "new.grf", std::string(400, 'x'));
    ASSERT_TRUE(write_delta(dir / "old.grf", dir / "new.grf", dir / "update.mvnx"));
    const std::string original = read_file(path);
    const std::string m = path.string();
    // Also serves as a folder in one row: nothing can be created below a plain file, so writing
    // the manifest there has to fail.
    const std::string overlay = (dir / "overlay.grf").string();
    const std::string delta = (dir / "update.mvnx").string();

    // Most rows change one thing in an add that would otherwise pass. 4294967296 is one more than
    // the largest unsigned 32-bit number, so it is the first seq refused for its size. Where an
    // option is repeated, a good value comes before the bad one, which shows that the later values
    // are checked too.
    struct Row {
        const char* name;
        // The line separator U+2028 is the bytes E2 80 A8. Its literal is split before "b.grf"
        // because a hex escape takes every hex digit that follows, and b is one.
        std::vector<std::string> args;
        std::string error_contains;
    } rows[] = {
        {"not add", {"remove", m, overlay, "--seq", "2"}, "expected \"manifest add\""},
        {"one path", {"add", m, "--seq", "2"}, "expected MANIFEST and PATCH"},
        {"no seq", {"add", m, overlay}, "--seq is required"},
        {"negative seq", {"add", m, overlay, "--seq", "-1"}, "--seq must be a whole number"},
        {"seq too large", {"add", m, overlay, "--seq", "4294967296"}, "--seq must be a whole number"},
        {"seq not a number", {"add", m, overlay, "--seq", "3a"}, "--seq must be a whole number"},
        {"unknown option", {"add", m, overlay, "--seq", "2", "--colour", "red"}, "Unknown option: --colour"},
        {"option without value", {"add", m, overlay, "--seq"}, "Option --seq needs a value"},
        {"unknown kind", {"add", m, overlay, "--seq", "2", "--kind", "full"}, "Unknown kind: full"},
        {"result on overlay", {"add", m, overlay, "--seq", "2", "--result", overlay}, "--result applies only"},
        {"remove on file", {"add", m, overlay, "--seq", "2", "--kind", "file", "--remove", "a.grf"},
         "--remove applies only"},
        {"missing patch", {"add", m, (dir / "absent.grf").string(), "--seq", "2"}, "Can't read patch "},
        {"merge of a whole archive", {"add", m, overlay, "--seq", "2", "--kind", "merge"}, "is not a delta"},
        {"missing result", {"add", m, delta, "--seq", "2", "--kind", "merge", "--result", (dir / "absent").string()},
         "Can't read merge result "},
        {"result of another size", {"add", m, delta, "--seq", "2", "--kind", "merge", "--result", overlay},
         "The delta builds 400 bytes but "},
        {"invalid UTF-8", {"add", m, overlay, "--seq", "2", "--notes", "bad \xff byte"}, "not valid UTF-8"},
        {"manifest folder is a file", {"add", (dir / "overlay.grf" / "m.json").string(), overlay, "--seq", "2"},
         "Can't write manifest "},
        {"malformed manifest", {"add", (dir / "broken.json").string(), overlay, "--seq", "2"}, "is not valid: "},
        {"name leaves the folder", {"add", m, overlay, "--seq", "2", "--name", "../x.grf"}, "Refusing unsafe patch path: ../x.grf"},
        {"absolute target", {"add", m, overlay, "--seq", "2", "--kind", "file", "--target", "/etc/x"},
         "Refusing unsafe patch path: /etc/x"},
        {"drive letter target", {"add", m, delta, "--seq", "2", "--kind", "merge", "--target", "C:x.grf"},
         "Refusing unsafe patch path: C:x.grf"},
        {"empty base_grf", {"add", m, overlay, "--seq", "2", "--base-grf", ""}, "Refusing a base_grf"},
        {"line feed in the name", {"add", m, overlay, "--seq", "2", "--name", "a.grf\n[x]"},
         "Refusing unsafe patch path: a.grf\\u000a[x]"},
        {"space after the target", {"add", m, overlay, "--seq", "2", "--kind", "file", "--target", "x.txt "},
         "Refusing unsafe patch path: x.txt \n"},
        {"control character in a remove name",
         {"add", m, delta, "--seq", "2", "--kind", "merge", "--remove", "ok.grf", "--remove", "old.grf\x01"},
         "Refusing unsafe patch path: old.grf\\u0001"},
        {"tab before base_grf", {"add", m, overlay, "--seq", "2", "--base-grf", "\tm.grf"},
         "Refusing a base_grf that is not a file in the game folder: \\u0009m.grf"},
        // What Windows reads otherwise, and the launcher's own files.
        {"drive inside the name", {"add", m, overlay, "--seq", "2", "--name", "./C:evil.grf"},
         "Refusing unsafe patch path: ./C:evil.grf"},
        {"stream as a merge target", {"add", m, delta, "--seq", "2", "--kind", "merge", "--target", "a.grf::$DATA"},
         "Refusing unsafe patch path: a.grf::$DATA"},
        {"device name", {"add", m, overlay, "--seq", "2", "--name", "COM1.grf"}, "Refusing unsafe patch path: COM1.grf"},
        {"device name as a folder", {"add", m, overlay, "--seq", "2", "--kind", "file", "--target", "nul/x.txt"},
         "Refusing unsafe patch path: nul/x.txt"},
        {"trailing dot", {"add", m, overlay, "--seq", "2", "--name", "main.grf."}, "Refusing unsafe patch path: main.grf."},
        {"short name", {"add", m, overlay, "--seq", "2", "--name", "MORVAN~1.GRF"},
         "Refusing unsafe patch path: MORVAN~1.GRF"},
        {"launcher settings", {"add", m, overlay, "--seq", "2", "--kind", "file", "--target", "LAUNCHER.JSON"},
         "Refusing unsafe patch path: LAUNCHER.JSON"},
        {"folder named like a temporary file",
         {"add", m, overlay, "--seq", "2", "--kind", "file", "--target", "data.ini.tmp/x"},
         "Refusing unsafe patch path: data.ini.tmp/x"},
        {"overlay named data.ini", {"add", m, overlay, "--seq", "2", "--name", "Data.ini"},
         "Refusing unsafe patch path: Data.ini"},
        {"merge into data.ini", {"add", m, delta, "--seq", "2", "--kind", "merge", "--target", "data.ini"},
         "Refusing unsafe patch path: data.ini"},
        {"merge into the game folder", {"add", m, delta, "--seq", "2", "--kind", "merge", "--target", "."},
         "Refusing unsafe patch path: ."},
        {"base_grf data.ini", {"add", m, overlay, "--seq", "2", "--base-grf", "DATA.INI"},
         "Refusing a base_grf that is not a file in the game folder: DATA.INI"},
        {"line separator in the name", {"add", m, overlay, "--seq", "2", "--name", "a\xE2\x80\xA8" "b.grf"},
         "Refusing unsafe patch path: a\\u2028b.grf"},
        {"mirror of another scheme", {"add", m, overlay, "--seq", "2", "--mirror", "ftp://m/"},
         "Refusing a mirror that is not an http or https folder address: ftp://m/"},
        {"mirror with a query", {"add", m, overlay, "--seq", "2", "--mirror", "https://m/ok", "--mirror", "https://m/?a"},
         "Refusing a mirror that is not an http or https folder address: https://m/?a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_refused(manifest(row.args), row.error_contains);
        // Checked after every row, so the row that changed the manifest is the one named, and each
        // row starts from the same file.
        EXPECT_EQ(read_file(path), original);
    }
    // The malformed manifest is another file than `path`, so the loop does not cover it. Its null
    // would be gone had the add written the list out again.
    EXPECT_NE(read_file(dir / "broken.json").find("null"), std::string::npos);
}

} // namespace
} // namespace morvane::tools

// manifest full: names a full copy of an archive from the file itself, keeps
// everything else of the manifest (and manifest add keeps it), signs, and
// refuses what the launcher would refuse before anything is written.

#include "tools/morvane_patch/commands.hpp"

#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// GoogleTest builds a new fixture object for each test, so no test sees another's files. A test
// starts with two archive copies and one patch but no manifest; its first manifest add creates
// that.
class ManifestFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The subdirectory has to exist before the seq 20 copy is written into it. That copy is
        // later recorded under a name with a folder in it, while the seq 30 copy lies at the top
        // and takes the default name.
        fs::create_directory(dir / "full");
        write_file(dir / "full" / "main_r20.grf", copy20);
        write_file(dir / "main_r30.grf", copy30);
        write_file(dir / "extra.grf", "patch bytes");
    }
    TempDir dir;
    // Members are initialised in the order they are declared, so dir must stay above path, which
    // is built from it.
    fs::path path = dir / "manifest.json";
    const std::string copy20 = "the whole archive as of seq 20";
    const std::string copy30 = "the whole archive as of seq 30, longer";
};

// Three runs of full for two different seqs must leave two entries. An entry is matched by archive
// and seq together, ignoring the archive's letter case, so the third run finds the first run's
// entry although the spelling differs.
TEST_F(ManifestFull, RecordsTheFileKeepsTheRestAndReplacesTheSameArchiveAndSeq)
{
    // No merge goes into morvanero.grf here: its copies may go up to the
    // list's last patch.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "30"}).status, 0);
    auto first = manifest({"full", path.string(), (dir / "full" / "main_r20.grf").string(), "--archive",
                           "morvanero.grf", "--seq", "20", "--name", "full/main_r20.grf"});
    ASSERT_EQ(first.status, 0) << first.err;
    // A search by rfind from position 0 can match only at the very start, so a result of 0 means
    // the output begins with this text.
    EXPECT_EQ(first.out.rfind("added the full copy of morvanero.grf as of seq 20: full/main_r20.grf", 0), 0u)
        << first.out;
    // The default name is the file's; the archive in another case is the same archive.
    auto second = manifest({"full", path.string(), (dir / "main_r30.grf").string(), "--archive", "MORVANERO.GRF",
                            "--seq", "30"});
    ASSERT_EQ(second.status, 0) << second.err;
    // The bytes change before the third run, so the hash and size read back later show whether the
    // entry was taken from the file again or merely left as it was.
    write_file(dir / "full" / "main_r20.grf", copy20 + " rebuilt");
    auto replaced = manifest({"full", path.string(), (dir / "full" / "main_r20.grf").string(), "--archive",
                              "Morvanero.grf", "--seq", "20", "--name", "full/main_r20.grf"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.out.rfind("replaced", 0), 0u) << replaced.out;
    // manifest add rewrites the list and keeps the copies.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "31", "--name", "x.grf"}).status, 0);

    Manifest m = decoded(path);
    // The patches are the ones added at seq 30 and 31; the full copies do not count among them.
    EXPECT_EQ(m.patches.size(), 2u);
    ASSERT_EQ(m.full.size(), 2u);
    // Replacing also takes over the spelling of the latest run: the first one wrote morvanero.grf.
    EXPECT_EQ(m.full[0].archive, "Morvanero.grf");
    EXPECT_EQ(m.full[0].seq, 20u);
    EXPECT_EQ(m.full[0].name, "full/main_r20.grf");
    EXPECT_EQ(m.full[0].sha256, sha256_hex(copy20 + " rebuilt"));
    // The suffix is 8 bytes long, so 30 becomes 38. The seq 30 copy is 38 bytes too, which means
    // size alone could not tell the entries apart.
    EXPECT_EQ(m.full[0].size, copy20.size() + 8);
    EXPECT_EQ(m.full[1].name, "main_r30.grf");
    EXPECT_EQ(m.full[1].seq, 30u);
    EXPECT_EQ(m.full[1].size, copy30.size());
}

TEST_F(ManifestFull, WithAKeyTheSignatureCoversTheCopy)
{
    auto key = dir / "signing.pem";
    auto made = keygen(key);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string public_key = last_line(made.out);
    // The list needs a patch at seq 30 before a copy may claim seq 30. This step has no key, so
    // the signature checked below comes from the full run.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "30"}).status, 0);

    auto signed_run = manifest({"full", path.string(), (dir / "main_r30.grf").string(), "--archive", "morvanero.grf",
                                "--seq", "30", "--key", key.string()});
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    // The digest is that of the copy, not of the patch, so the check is about the entry this run
    // added.
    expect_signature_covers(path, public_key, sha256_hex(copy30));
}

TEST_F(ManifestFull, BadInputFailsWithOneLineAndLeavesTheManifestAlone)
{
    // This patch sets the list's last seq to 1, the bound the last row runs into with seq 3.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "1"}).status, 0);
    const std::string before = read_file(path);
    const std::string file = (dir / "main_r30.grf").string();
    // The error is a part of the expected message, not always all of it: "--seq must be" leaves
    // the ending open.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // The rows that pass a seq number all use 3, which is above the list, yet the earlier ones
    // expect their own error. They therefore also fix that arguments, names and the file are
    // judged before the seq is compared with the list.
    const Row rows[] = {
        {"no_archive", {"full", path.string(), file, "--seq", "3"}, "--archive is required"},
        {"no_seq", {"full", path.string(), file, "--archive", "a.grf"}, "--seq is required"},
        {"seq_not_a_number", {"full", path.string(), file, "--archive", "a.grf", "--seq", "x"}, "--seq must be"},
        {"archive_data_ini", {"full", path.string(), file, "--archive", "data.ini", "--seq", "3"},
         "Refusing an archive that is not a file in the game folder: data.ini"},
        {"archive_climbs_out", {"full", path.string(), file, "--archive", "../a.grf", "--seq", "3"},
         "Refusing an archive that is not a file in the game folder: ../a.grf"},
        {"unsafe_name", {"full", path.string(), file, "--archive", "a.grf", "--seq", "3", "--name", "C:x"},
         "Refusing unsafe patch path: C:x"},
        {"missing_file", {"full", path.string(), (dir / "nothing").string(), "--archive", "a.grf", "--seq", "3"},
         "Can't read full copy"},
        {"one_file_only", {"full", path.string(), "--archive", "a.grf", "--seq", "3"}, "expected MANIFEST and FILE"},
        {"unknown_option", {"full", path.string(), file, "--archive", "a.grf", "--seq", "3", "--kind", "merge"},
         "Unknown option: --kind"},
        // A copy above the list would count merges published later as done.
        {"seq_above_the_list", {"full", path.string(), file, "--archive", "a.grf", "--seq", "3"},
         "Refusing to write manifest " + path.string()
             + ": full copy main_r30.grf of a.grf claims seq 3, above the list's last patch into it (1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_refused(manifest(row.args), row.error);
        // The comparison is byte for byte with the one snapshot, so even a rewrite with the same
        // meaning would fail here.
        EXPECT_EQ(read_file(path), before);
    }
}

} // namespace
} // namespace morvane::tools

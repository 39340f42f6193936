// manifest launcher: sets one system's launcher release from the file itself,
// keeps everything else of the manifest, signs like manifest add, and refuses
// what the launcher would refuse before anything is written.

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

// Every test gets its own instance and so its own directory, holding two launcher files and a
// patch. There is no manifest until a command writes one.
class ManifestLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(dir / "morvane-launcher", launcher_v2);
        write_file(dir / "MorvaneRO-launcher.exe", launcher_exe);
        write_file(dir / "extra.grf", "patch bytes");
    }
    TempDir dir;
    // It is built from dir during construction, so it has to be declared after it.
    fs::path path = dir / "manifest.json";
    // The version in this text is only content. The release's version comes from --version, and
    // the tests compare the file's size and hash.
    const std::string launcher_v2 = "linux launcher, version 1.2.0";
    const std::string launcher_exe = "MZ windows launcher";
};

// The manifest is first given a patch and a mirror, then a release per system. Decoding it shows
// that each launcher run kept what the earlier commands wrote. The second half repeats this the
// other way round, with an add after the releases and then a new release for one system only.
TEST_F(ManifestLauncher, SetsEachSystemsReleaseAndKeepsTheRestOfTheManifest)
{
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "3", "--mirror",
                        "https://mirror.example/p/"})
                  .status,
              0);
    // Without --name the release is recorded under the file's own name, morvane-launcher.
    auto linux_run = manifest({"launcher", path.string(), (dir / "morvane-launcher").string(), "--platform", "linux",
                               "--version", "1.2.0"});
    ASSERT_EQ(linux_run.status, 0) << linux_run.err;
    EXPECT_NE(linux_run.out.find("set the linux launcher 1.2.0"), std::string::npos) << linux_run.out;
    // Here the recorded name differs from that of the file on disk, which leads to the note
    // checked below. The version has two parts where the linux one has three; both are accepted.
    auto windows_run = manifest({"launcher", path.string(), (dir / "MorvaneRO-launcher.exe").string(), "--platform",
                                 "windows", "--version", "1.2", "--name", "bin/launcher.exe"});
    ASSERT_EQ(windows_run.status, 0) << windows_run.err;
    // The server must hold the file under the name given: the tool says so.
    EXPECT_NE(windows_run.out.find("note: the launcher downloads it"), std::string::npos) << windows_run.out;

    auto decoded = decode_manifest(read_file(path));
    ASSERT_TRUE(decoded) << decoded.error();
    // Both releases are optional, so they must be known to be present before they are
    // dereferenced. ASSERT leaves the test at this point, where EXPECT would go on.
    ASSERT_TRUE(decoded->launcher.linux_release && decoded->launcher.windows);
    // The reference points into decoded and is valid only as long as that object lives.
    const LauncherRelease& linux_release = *decoded->launcher.linux_release;
    EXPECT_EQ(linux_release.version, "1.2.0");
    EXPECT_EQ(linux_release.name, "morvane-launcher");
    EXPECT_EQ(linux_release.size, launcher_v2.size());
    EXPECT_EQ(linux_release.sha256, sha256_hex(launcher_v2));
    EXPECT_EQ(decoded->launcher.windows->name, "bin/launcher.exe");
    EXPECT_EQ(decoded->launcher.windows->sha256, sha256_hex(launcher_exe));
    // The patch and the mirror were written by the add at the top; neither launcher run mentioned
    // them.
    ASSERT_EQ(decoded->patches.size(), 1u);
    EXPECT_EQ(decoded->mirrors, std::vector<std::string>{"https://mirror.example/p/"});

    // A later manifest add keeps the releases; a new release replaces the old.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "4"}).status, 0);
    // New content under the same file name: the hash must change although the recorded name does
    // not.
    write_file(dir / "morvane-launcher", "version 1.3");
    auto again = manifest({"launcher", path.string(), (dir / "morvane-launcher").string(), "--platform", "linux",
                           "--version", "1.3"});
    ASSERT_EQ(again.status, 0) << again.err;
    // The output names the version being replaced, 1.2.0 from the first linux run, even though an
    // add has rewritten the manifest in between.
    EXPECT_NE(again.out.find("(was 1.2.0)"), std::string::npos) << again.out;
    // The manifest is decoded again because the earlier result is a snapshot from before the last
    // two commands.
    auto later = decode_manifest(read_file(path));
    ASSERT_TRUE(later) << later.error();
    // The same file added at seq 3 and at seq 4 counts as two patches.
    EXPECT_EQ(later->patches.size(), 2u);
    ASSERT_TRUE(later->launcher.linux_release && later->launcher.windows);
    EXPECT_EQ(later->launcher.linux_release->sha256, sha256_hex("version 1.3"));
    // Replacing the linux release leaves the windows one at 1.2.
    EXPECT_EQ(later->launcher.windows->version, "1.2");
}

// No add comes first, so this also shows that manifest launcher can start a manifest that does not
// exist yet. A full copy differs here: it needs a patch in the list that reaches its seq.
TEST_F(ManifestLauncher, WithAKeyTheSignatureCoversTheRelease)
{
    auto key = dir / "signing.pem";
    auto made = keygen(key);
    ASSERT_EQ(made.status, 0) << made.err;
    // keygen prints the public key last.
    const std::string public_key = last_line(made.out);

    auto signed_run = manifest({"launcher", path.string(), (dir / "morvane-launcher").string(), "--platform", "linux",
                                "--version", "1.2.0", "--key", key.string()});
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    // A release changed behind the signature's back no longer verifies.
    expect_signature_covers(path, public_key, sha256_hex(launcher_v2));
}

TEST_F(ManifestLauncher, BadInputFailsWithOneLineAndLeavesTheManifestAlone)
{
    // A manifest must exist beforehand, or there would be no bytes to compare after a refusal.
    ASSERT_EQ(manifest({"add", path.string(), (dir / "extra.grf").string(), "--seq", "1"}).status, 0);
    const std::string before = read_file(path);
    const std::string file = (dir / "morvane-launcher").string();
    // The name labels a failing row in the trace, and the error is the text its message has to
    // contain.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // Each row starts from a valid call and breaks one thing. In 1.2-rc1 the second part is not a
    // number, so the version is refused. The last row passes --seq, which manifest add and
    // manifest full take but this command does not: options belong to the subcommand.
    const Row rows[] = {
        {"no_platform", {"launcher", path.string(), file, "--version", "1"}, "--platform is required"},
        {"unknown_platform", {"launcher", path.string(), file, "--platform", "macos", "--version", "1"},
         "Unknown platform: macos"},
        {"no_version", {"launcher", path.string(), file, "--platform", "linux"}, "--version is required"},
        {"version_not_numbers", {"launcher", path.string(), file, "--platform", "linux", "--version", "1.2-rc1"},
         "not dotted numbers"},
        {"unsafe_name", {"launcher", path.string(), file, "--platform", "linux", "--version", "1", "--name", "../x"},
         "Refusing unsafe patch path: ../x"},
        {"missing_file", {"launcher", path.string(), (dir / "nothing").string(), "--platform", "linux", "--version", "1"},
         "Can't read launcher"},
        {"one_file_only", {"launcher", path.string(), "--platform", "linux", "--version", "1"},
         "expected MANIFEST and FILE"},
        {"unknown_option", {"launcher", path.string(), file, "--platform", "linux", "--version", "1", "--seq", "2"},
         "Unknown option: --seq"},
    };
    // The rows share one manifest and one snapshot. That works because a refused run writes
    // nothing, so no row changes what the next one starts from.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_refused(manifest(row.args), row.error);
        EXPECT_EQ(read_file(path), before);
    }
}

} // namespace
} // namespace morvane::tools

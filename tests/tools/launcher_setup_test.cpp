// The options of check, apply, verify and repair, read in one place: the
// launcher folder and its launcher.json, the key, and what is refused.

#include "tools/morvane_patch/launcher_setup.hpp"

#include "patching/manifest/built_in_key.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::tools {
namespace {

// The options a command takes, handed to read_launcher_setup as its second argument. An option
// absent from the list is refused as unknown: `--public-key KEY` passes with this list and fails
// with dir_only.
constexpr auto with_key = std::to_array<std::string_view>({"--dir", "--public-key"});
constexpr auto dir_only = std::to_array<std::string_view>({"--dir"});

TEST(LauncherSetup, ReadsTheFolderItsConfigurationAndTheKeyOrRefuses)
{
    test::TempDir launcher;
    const std::string url = "http://127.0.0.1:1/p/manifest.json";
    test::write_file(launcher / "launcher.json", R"({"manifest_url":")" + url + R"("})");
    const std::string dir = launcher.path().string();
    const std::string built_in(built_in_manifest_key());
    // Taken from the type itself, so the rows that expect the default address follow it when it
    // changes.
    const std::string default_url = LauncherConfig{}.manifest_url;
    // Nothing creates this folder. Its row shows that a folder without launcher.json is accepted,
    // with the configuration left at its defaults.
    const std::string missing = (launcher / "missing").string();

    struct Accepted {
        const char* name;
        std::vector<std::string> args;
        // Only a view: the two arrays above last as long as the program, so the span stays valid
        // in each row.
        std::span<const std::string_view> known;
        // In the help row this is ".", not the folder given before -h: once help is met, the setup
        // holds the default folder although --dir came first.
        std::string launcher_dir;
        std::string public_key;
        std::string manifest_url;  // from launcher.json in launcher_dir
        bool help;
    } accepted[] = {
        {"dir and key", {"--dir", dir, "--public-key", "KEY"}, with_key, dir, "KEY", url, false},
        {"dir written with =", {"--dir=" + dir}, dir_only, dir, built_in, url, false},
        {"the last dir", {"--dir", "elsewhere", "--dir", dir}, dir_only, dir, built_in, url, false},
        {"folder without launcher.json", {"--dir", missing}, dir_only, missing, built_in, default_url, false},
        // Help stops the reading: nothing after it is refused, launcher.json not read.
        {"help", {"--dir", dir, "-h", "stray"}, with_key, ".", built_in, default_url, true},
    };
    for (const Accepted& row : accepted) {
        SCOPED_TRACE(row.name);
        auto setup = read_launcher_setup(row.args, row.known);
        // A failed row ends the whole test here, since the checks below read a setup that would
        // not exist.
        ASSERT_TRUE(setup) << setup.error();
        EXPECT_EQ(setup->help, row.help);
        EXPECT_EQ(setup->launcher_dir.string(), row.launcher_dir);
        EXPECT_EQ(setup->public_key, row.public_key);
        EXPECT_EQ(setup->config.manifest_url, row.manifest_url);
    }

    struct Refused {
        const char* name;
        std::vector<std::string> args;
        std::span<const std::string_view> known;
        // The whole message, compared for equality, so a change of wording in read_launcher_setup
        // shows up here.
        std::string error;
    } refused[] = {
        {"an argument", {"--dir", dir, "stray"}, with_key, "Unexpected argument: stray"},
        {"an empty key", {"--public-key="}, with_key, "--public-key needs a key"},
        {"a key where none is taken", {"--public-key", "KEY"}, dir_only, "Unknown option: --public-key"},
        {"a dir without a value", {"--dir"}, dir_only, "Option --dir needs a value"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.name);
        auto setup = read_launcher_setup(row.args, row.known);
        ASSERT_FALSE(setup);
        EXPECT_EQ(setup.error(), row.error);
    }
}

} // namespace
} // namespace morvane::tools

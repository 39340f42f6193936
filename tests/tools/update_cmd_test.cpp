#include "tools/morvane_patch/commands.hpp"
#include "tools/morvane_patch/progress_view.hpp"

#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A launcher folder whose launcher.json points at a loopback patch server and
// keeps the game in a folder of its own.
class UpdateCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.server().Get("/p/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        server.server().Get("/p/a.grf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("archive", "application/octet-stream");
        });
        server.start();
        make_launcher_folder(root.path(), server.url("/p/manifest.json"));
        PatchEntry entry;
        entry.seq = 3;
        entry.name = "a.grf";
        entry.sha256 = sha256_hex("archive");
        entry.size = 7;
        manifest = R"({"patches":[)" + patch_entry_json(entry) + "]}";
    }

    CommandRun run(std::string_view command, std::vector<std::string> args)
    {
        if (command == "check")
            return run_command(run_check, std::move(args));
        return run_command(in_lines(run_apply), std::move(args));
    }

    std::string dir_option() const { return "--dir=" + (root / "launcher").string(); }

    test::TempDir root;
    test::LoopbackServer server;
    std::string manifest;
};

TEST_F(UpdateCommandTest, CheckApplyCheck)
{
    CommandRun before = run("check", {dir_option()});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, "1 patch pending, 7 bytes (applied_seq 0):\n  seq 3  a.grf  overlay  7 bytes\n");

    CommandRun apply = run("apply", {"--dir", (root / "launcher").string()});
    EXPECT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(apply.out, "[1/1] Downloading a.grf\n[1/1] Installed a.grf\nUp to date\n");
    EXPECT_EQ(read_file(root / "game" / "a.grf"), "archive");
    EXPECT_TRUE(fs::exists(root / "game" / "data.ini"));
    EXPECT_EQ(load_applied_seq(root / "launcher"), 3u);
    EXPECT_FALSE(fs::exists(root / "game" / "morvane_patch.json"));

    CommandRun after = run("check", {dir_option(), "--json"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "{\"applied_seq\":3,\"pending\":[],\"total_bytes\":0,\"up_to_date\":true}\n");
}

TEST_F(UpdateCommandTest, FailuresPrintTheErrorLineAndExitOne)
{
    manifest = "<html>";
    CommandRun check = run("check", {dir_option()});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.err.starts_with("The patch list looks corrupt: ")) << check.err;
    EXPECT_EQ(check.out, "");

    manifest = R"({"patches":[{"seq":1,"name":"missing.grf","sha256":""}]})";
    CommandRun apply = run("apply", {dir_option()});
    EXPECT_EQ(apply.status, 1);
    EXPECT_EQ(apply.err, "Download failed for missing.grf (404 Not Found)\n");

    CommandRun bad = run("apply", {dir_option(), "--json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "morvane-patch apply: Unknown option: --json\n");
}

TEST(ProgressViewOnATerminal, RedrawsOneBarAndEndsItBeforeTheNextLine)
{
    std::ostringstream out;
    ProgressView view(out, ProgressStyle::bar);
    view.show({"download", "a.grf", 0, 2, 0, "Downloading a.grf"});
    view.show({"download", "a.grf", 0, 2, 50, ""});
    view.show({"download", "a.grf", 0, 2, 50.01, ""});  // same figure shown: not redrawn
    view.show({"download", "a.grf", 0, 2, 250, ""});     // no declared length: bar clamped, figure not
    view.show({"applied", "a.grf", 0, 2, 100, "Installed a.grf"});
    std::string bar_half = "\r[1/2] [###############...............]  50.0 %  a.grf\x1b[K";
    std::string bar_full = "\r[1/2] [##############################] 250.0 %  a.grf\x1b[K";
    EXPECT_EQ(out.str(), "[1/2] Downloading a.grf\n" + bar_half + bar_full + "\n[1/2] Installed a.grf\n");
}

// With the bytes of the transfer the bar shows done of total, the speed
// measured from where this patch started (kept bytes are not speed) and the
// time left; a retry is a line of its own.
TEST(ProgressViewOnATerminal, ShowsTheTransferAndRetriesOnTheirOwnLine)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    std::ostringstream out;
    std::chrono::steady_clock::time_point now{};
    ProgressView view(out, ProgressStyle::bar, [&] { return now; });
    view.show({"download", "a.grf", 0, 1, 0, "Downloading a.grf", 0, 0});
    view.show({"download", "a.grf", 0, 1, 25, "", 6 * mib, 24 * mib});
    now += std::chrono::seconds(3);
    view.show({"download", "a.grf", 0, 1, 50, "", 12 * mib, 24 * mib});
    view.show({"download", "a.grf", 0, 1, 50, "Retrying a.grf in 1 s (Connection dropped: x)", 12 * mib, 24 * mib});
    std::string first = "\r[1/1] [#######.......................]  25.0 %  a.grf  6.0 MiB of 24.0 MiB\x1b[K";
    std::string second =
        "\r[1/1] [###############...............]  50.0 %  a.grf  12.0 MiB of 24.0 MiB, 2.0 MiB/s, 0:06 left\x1b[K";
    EXPECT_EQ(out.str(), "[1/1] Downloading a.grf\n" + first + second
                             + "\n[1/1] Retrying a.grf in 1 s (Connection dropped: x)\n");

    // Piped, the same events are one plain line each that has a message.
    std::ostringstream piped;
    ProgressView lines(piped, ProgressStyle::lines);
    lines.show({"download", "a.grf", 0, 1, 50, "", 12 * mib, 24 * mib});
    lines.show({"download", "a.grf", 0, 1, 50, "Retrying a.grf in 1 s (Connection dropped: x)", 12 * mib, 24 * mib});
    EXPECT_EQ(piped.str(), "[1/1] Retrying a.grf in 1 s (Connection dropped: x)\n");
}

} // namespace
} // namespace morvane::tools

#pragma once
// What the tests of morvane-patch's subcommands set up and check alike: a
// command run in-process with its own output streams, its refusal, a signing
// key made with keygen, the manifest a command wrote and its signature, and a
// launcher folder that points at a test's patch server.

#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/morvane_patch/commands.hpp"
#include "tools/morvane_patch/progress_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace morvane::tools {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

// `command` is a subcommand's entry, or in_lines of one.
template <class Command>
CommandRun run_command(Command command, std::vector<std::string> args)
{
    std::ostringstream out;
    std::ostringstream err;
    CommandRun run;
    run.status = command(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// A command that also takes a progress style, showing its progress in plain
// lines as it does when its output is piped.
template <class Command>
auto in_lines(Command command)
{
    return [command](std::span<const std::string> args, std::ostream& out, std::ostream& err) {
        return command(args, out, err, ProgressStyle::lines);
    };
}

// A refusal as every command makes one: status 1, and on err one line that
// contains `part`.
inline void expect_refused(const CommandRun& run, const std::string& part)
{
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
}

// morvane-patch manifest ARGS.
inline CommandRun manifest(std::vector<std::string> args)
{
    return run_command(run_manifest, std::move(args));
}

// morvane-patch keygen KEY_FILE; the public key is its output's last_line.
inline CommandRun keygen(const std::filesystem::path& key_file)
{
    return run_command(run_keygen, {key_file.string()});
}

// The last line of `text` without its line end.
inline std::string last_line(std::string text)
{
    text.erase(text.find_last_not_of("\r\n") + 1);
    return text.substr(text.find_last_of('\n') + 1);
}

// The manifest at `path` as the launcher decodes it; a manifest it refuses
// fails the test and gives an empty one.
inline Manifest decoded(const std::filesystem::path& path)
{
    auto manifest = decode_manifest(test::read_file(path));
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest ? *manifest : Manifest{};
}

// The signature written beside the manifest at `path` verifies with
// `public_key`, and no longer does once `digest`, the sha256 of a member, is
// changed in the manifest's text behind the signature's back.
inline void expect_signature_covers(const std::filesystem::path& path, const std::string& public_key,
                                    const std::string& digest)
{
    auto verified = run_command(run_manifest_verify, {path.string(), "--public-key", public_key});
    EXPECT_EQ(verified.status, 0) << verified.err;
    std::string text = test::read_file(path);
    text.replace(text.find(digest), digest.size(), sha256_hex("another file"));
    test::write_file(path, text);
    auto tampered = run_command(run_manifest_verify, {path.string(), "--public-key", public_key});
    EXPECT_NE(tampered.status, 0);
}

// ROOT/launcher, whose launcher.json names the patch list at `manifest_url`
// and the game folder ROOT/game, which is made too.
inline void make_launcher_folder(const std::filesystem::path& root, const std::string& manifest_url)
{
    std::filesystem::create_directories(root / "launcher");
    std::filesystem::create_directories(root / "game");
    // Forward slashes: the path goes into JSON as it is, and Windows takes them too.
    test::write_file(root / "launcher" / "launcher.json", R"({"manifest_url":")" + manifest_url
                                                              + R"(","game_dir":")" + (root / "game").generic_string()
                                                              + R"("})");
}

} // namespace morvane::tools

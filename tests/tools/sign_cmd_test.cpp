// keygen, manifest sign and manifest verify, their agreement with the openssl
// command line, and a hacked patch server end to end: a forged patch and a
// forged manifest never reach the game folder of a launcher that has the key.

#include "tools/morvane_patch/commands.hpp"

#include "patching/manifest/manifest.hpp"
#include "patching/manifest/signature.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs a shell command line; true when it exits with status 0.
bool shell(const std::string& command)
{
    int raw = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

class SignCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        CommandRun made = keygen(key);
        ASSERT_EQ(made.status, 0) << made.err;
        public_key = last_line(made.out);
        CommandRun other = keygen(dir / "other.pem");
        ASSERT_EQ(other.status, 0) << other.err;
        other_public_key = last_line(other.out);
        write_file(dir / "event.grf", "event archive");
    }

    CommandRun verify(const std::string& key_text)
    {
        return manifest({"verify", manifest_path.string(), "--public-key", key_text});
    }

    TempDir dir;
    fs::path key = dir / "signing.pem";
    fs::path manifest_path = dir / "manifest.json";
    fs::path signature_path = dir / "manifest.json.sig";
    std::string public_key;
    std::string other_public_key;
};

TEST_F(SignCommands, KeygenWritesAnOwnerOnlyKeyAndPrintsThePublicKeyLast)
{
    EXPECT_TRUE(parse_public_key(public_key)) << public_key;
    EXPECT_NE(public_key, other_public_key);
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));
    // The openssl command line reads it and derives the same public key.
    ASSERT_TRUE(shell("openssl pkey -in " + quoted(key) + " -pubout -outform DER -out " + quoted(dir / "pub.der")));
    EXPECT_EQ(encode_base64(read_file(dir / "pub.der")), public_key);
}

TEST_F(SignCommands, KeygenNeverReplacesAFile)
{
    std::string before = read_file(key);
    fs::create_symlink(dir / "nowhere.pem", dir / "link.pem");
    for (const fs::path& taken : {key, dir / "link.pem"}) {
        SCOPED_TRACE(taken.string());
        CommandRun again = keygen(taken);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "morvane-patch keygen: Refusing to overwrite " + taken.string() + "\n");
        EXPECT_EQ(again.out, "");
    }
    EXPECT_EQ(read_file(key), before);
    EXPECT_FALSE(fs::exists(dir / "nowhere.pem"));

    CommandRun no_folder = keygen(dir / "missing" / "k.pem");
    EXPECT_EQ(no_folder.status, 1);
    EXPECT_TRUE(no_folder.err.starts_with("morvane-patch keygen: Can't write the private key ")) << no_folder.err;
}

TEST_F(SignCommands, VerifySaysWhatTheLauncherWouldSay)
{
    CommandRun added = manifest({"add", manifest_path.string(), (dir / "event.grf").string(), "--seq", "1", "--key",
                                 key.string()});
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_TRUE(fs::exists(signature_path));
    std::string signature = read_file(signature_path);
    EXPECT_EQ(signature.find('\n'), signature.size() - 1) << "one line of text";

    CommandRun good = verify(public_key);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");

    const std::string corrupt = "The patch list looks corrupt: ";
    std::string text = read_file(manifest_path);
    struct Row {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;
        std::string key;
        std::string expected_err;
    } rows[] = {
        {"other_key", text, signature, other_public_key, corrupt + "the signature does not match\n"},
        {"one_byte_changed", std::string(text).replace(text.find("\"seq\": 1"), 8, "\"seq\": 2"), signature, public_key,
         corrupt + "the signature does not match\n"},
        {"trailing_line_feed_added", text + "\n", signature, public_key, corrupt + "the signature does not match\n"},
        {"missing_signature", text, std::nullopt, public_key, corrupt + "no signature\n"},
        {"empty_signature", text, "", public_key, corrupt + "the signature is malformed\n"},
        {"garbage_signature", text, "not a signature\n", public_key, corrupt + "the signature is malformed\n"},
        {"malformed_key", text, signature, "hello",
         "The public key is malformed (expected the base64 of a P-256 public key)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(manifest_path, row.manifest);
        fs::remove(signature_path);
        if (row.signature)
            write_file(signature_path, *row.signature);
        CommandRun refused = verify(row.key);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, row.expected_err);
        EXPECT_EQ(refused.out, "");
    }
}

TEST_F(SignCommands, SignAfterAHandEditAndRefuseWhatCannotBeSigned)
{
    ASSERT_EQ(manifest({"add", manifest_path.string(), (dir / "event.grf").string(), "--seq", "1"}).status, 0);
    EXPECT_FALSE(fs::exists(signature_path)) << "add signs only with --key";
    std::string text = read_file(manifest_path);
    write_file(manifest_path, text.replace(text.find("\"notes\": \"\""), 11, "\"notes\": \"Hand-edited\""));

    CommandRun signed_run = manifest({"sign", manifest_path.string(), "--key", key.string()});
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    EXPECT_EQ(verify(public_key).status, 0);

    write_file(dir / "broken.json", "{\"patches\": [");
    write_file(dir / "public_only.pem", "-----BEGIN PUBLIC KEY-----\n" + public_key.substr(0, 64) + "\n"
                                            + public_key.substr(64) + "\n-----END PUBLIC KEY-----\n");
    ASSERT_TRUE(shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + quoted(dir / "p384.pem")));
    ASSERT_TRUE(shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret -out "
                      + quoted(dir / "encrypted.pem")));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string expected_err_start;
    } rows[] = {
        {"broken_manifest", {"sign", (dir / "broken.json").string(), "--key", key.string()},
         "morvane-patch manifest: Manifest " + (dir / "broken.json").string() + " is not valid: "},
        {"missing_key", {"sign", manifest_path.string(), "--key", (dir / "absent.pem").string()},
         "morvane-patch manifest: Can't use the private key " + (dir / "absent.pem").string() + ": "},
        {"public_key_file", {"sign", manifest_path.string(), "--key", (dir / "public_only.pem").string()},
         "morvane-patch manifest: Can't use the private key " + (dir / "public_only.pem").string()
             + ": not a PEM private key without a passphrase"},
        {"p384_key", {"sign", manifest_path.string(), "--key", (dir / "p384.pem").string()},
         "morvane-patch manifest: Can't use the private key " + (dir / "p384.pem").string()
             + ": not a P-256 (prime256v1) key"},
        {"encrypted_key", {"sign", manifest_path.string(), "--key", (dir / "encrypted.pem").string()},
         "morvane-patch manifest: Can't use the private key " + (dir / "encrypted.pem").string()
             + ": not a PEM private key without a passphrase"},
        {"add_with_a_bad_key",
         {"add", (dir / "new.json").string(), (dir / "event.grf").string(), "--seq", "1", "--key",
          (dir / "p384.pem").string()},
         "morvane-patch manifest: Can't use the private key "},
        {"sign_without_key", {"sign", manifest_path.string()}, "morvane-patch manifest: expected MANIFEST --key"},
    };
    std::string signature = read_file(signature_path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CommandRun refused = manifest(row.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.err.starts_with(row.expected_err_start)) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    EXPECT_EQ(read_file(signature_path), signature) << "a refused sign leaves the old signature";
    EXPECT_FALSE(fs::exists(dir / "broken.json.sig"));
    EXPECT_FALSE(fs::exists(dir / "new.json")) << "a key that can't be used writes nothing";
}

TEST_F(SignCommands, AListWithAnEntryWithoutADigestIsNotSigned)
{
    const std::string listed =
        R"({"patches":[{"seq":1,"name":"old.grf","sha256":"","size":3},)"
        R"({"seq":2,"name":"a.grf","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3}]})"
        "\n";
    write_file(manifest_path, listed);
    const std::string refusal = "morvane-patch manifest: Refusing to sign " + manifest_path.string()
                                + ": patch 1 (old.grf) has no sha256 (a launcher with the key would refuse the list)\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"sign", {"sign", manifest_path.string(), "--key", key.string()}},
        {"add_with_key", {"add", manifest_path.string(), (dir / "event.grf").string(), "--seq", "3", "--key", key.string()}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CommandRun refused = manifest(row.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, refusal);
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(fs::exists(signature_path));
        EXPECT_EQ(read_file(manifest_path), listed);
    }

    // Signed by other means, the list is what verify refuses, as a fresh player's launcher would.
    ASSERT_TRUE(shell("openssl dgst -sha256 -sign " + quoted(key) + " -out " + quoted(signature_path) + " "
                      + quoted(manifest_path)));
    CommandRun verified = verify(public_key);
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, "The patch list looks corrupt: patch 1 (old.grf) has no sha256\n");
}

TEST_F(SignCommands, AgreesWithTheOpensslCommandLine)
{
    ASSERT_EQ(manifest({"add", manifest_path.string(), (dir / "event.grf").string(), "--seq", "1"}).status, 0);
    const std::string m = quoted(manifest_path);
    const std::string sig = quoted(signature_path);

    // Signed by openssl, as it writes it (DER bytes) and as base64 text.
    ASSERT_TRUE(shell("openssl dgst -sha256 -sign " + quoted(key) + " -out " + sig + " " + m));
    EXPECT_EQ(verify(public_key).status, 0) << verify(public_key).err;
    ASSERT_TRUE(shell("openssl dgst -sha256 -sign " + quoted(key) + " " + m + " | openssl base64 > " + sig));
    EXPECT_EQ(verify(public_key).status, 0) << verify(public_key).err;

    // A key made by openssl in the older "EC PRIVATE KEY" form signs here too.
    ASSERT_TRUE(shell("openssl ecparam -name prime256v1 -genkey -noout -out " + quoted(dir / "ec.pem")));
    ASSERT_TRUE(shell("openssl pkey -in " + quoted(dir / "ec.pem") + " -pubout -outform DER -out " + quoted(dir / "ec.der")));
    ASSERT_EQ(manifest({"sign", manifest_path.string(), "--key", (dir / "ec.pem").string()}).status, 0);
    EXPECT_EQ(verify(encode_base64(read_file(dir / "ec.der"))).status, 0);

    // Signed here, checked by openssl.
    ASSERT_EQ(manifest({"sign", manifest_path.string(), "--key", key.string()}).status, 0);
    ASSERT_TRUE(shell("openssl base64 -d -in " + sig + " -out " + quoted(dir / "sig.der")));
    ASSERT_TRUE(shell("openssl pkey -in " + quoted(key) + " -pubout -out " + quoted(dir / "pub.pem")));
    EXPECT_TRUE(shell("openssl dgst -sha256 -verify " + quoted(dir / "pub.pem") + " -signature "
                      + quoted(dir / "sig.der") + " " + m));
    EXPECT_FALSE(shell("openssl dgst -sha256 -verify " + quoted(dir / "pub.pem") + " -signature "
                       + quoted(dir / "sig.der") + " " + quoted(dir / "event.grf")));
}

TEST_F(SignCommands, TheProgramExitsWithTheRightStatus)
{
    ASSERT_EQ(manifest({"add", manifest_path.string(), (dir / "event.grf").string(), "--seq", "1", "--key",
                        key.string()})
                  .status,
              0);
    const std::string exe = MORVANE_PATCH_EXE;
    const std::string out = quoted(dir / "out.txt");
    const std::string err = quoted(dir / "err.txt");
    struct Row {
        const char* name;
        std::string args;
        int status;
        std::string expected_err;
    } rows[] = {
        {"verify", "manifest verify " + quoted(manifest_path) + " --public-key " + public_key, 0, ""},
        {"verify_other_key", "manifest verify " + quoted(manifest_path) + " --public-key " + other_public_key, 1,
         "The patch list looks corrupt: the signature does not match\n"},
        {"keygen_existing", "keygen " + quoted(key), 1, "morvane-patch keygen: Refusing to overwrite " + key.string() + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int raw = std::system((exe + " " + row.args + " >" + out + " 2>" + err).c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), row.status);
        EXPECT_EQ(read_file(dir / "err.txt"), row.expected_err);
    }
}

// Every file below `root`, with its contents.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    return files;
}

// The operator publishes signed patches; then someone who can write to the
// web server's folder, but has no private key, replaces a patch and the
// manifest to put their own game.exe on every player's machine.
class HackedServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(site);
        ASSERT_TRUE(server.server().set_mount_point("/patcher", site.string()));
        server.start();
        make_launcher_folder(root.path(), server.url("/patcher/manifest.json"));
        write_file(root / "game" / "game.exe", "the real game");
        write_file(root / "game" / "data.ini", "[Data]\n0=morvanero.grf\n");

        CommandRun made = keygen(root / "signing.pem");
        ASSERT_EQ(made.status, 0) << made.err;
        public_key = last_line(made.out);
        write_file(site / "event.grf", "event archive");
        ASSERT_EQ(publish({(site / "event.grf").string(), "--seq", "1", "--key", (root / "signing.pem").string()}).status, 0);
    }

    CommandRun publish(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"add", (site / "manifest.json").string()});
        return manifest(args);
    }

    CommandRun update(std::string_view command)
    {
        std::vector<std::string> args = {"--dir", (root / "launcher").string(), "--public-key", public_key};
        if (command == "check")
            return run_command(run_check, args);
        return run_command(in_lines(run_apply), args);
    }

    TempDir root;
    fs::path site = root / "site" / "patcher";
    test::LoopbackServer server;
    std::string public_key;
};

TEST_F(HackedServer, AForgedPatchAndManifestLeaveTheGameFolderAsItWas)
{
    CommandRun first = update("apply");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(read_file(root / "game" / "event.grf"), "event archive");
    const auto game_before = snapshot(root / "game");
    const auto launcher_before = snapshot(root / "launcher");

    // The forgery: a new game.exe as a file patch, listed by a manifest that
    // manifest add rewrites with the right digest, but without the key.
    write_file(site / "update.bin", "malware");
    ASSERT_EQ(publish({(site / "update.bin").string(), "--seq", "2", "--kind", "file", "--target", "game.exe"}).status, 0);
    const std::string forged_manifest = read_file(site / "manifest.json");
    const std::string old_signature = read_file(site / "manifest.json.sig");

    struct Row {
        const char* name;
        std::optional<std::string> signature;
        std::string expected;
    } rows[] = {
        {"old_signature_left_in_place", old_signature, "The patch list looks corrupt: the signature does not match\n"},
        {"signature_deleted", std::nullopt, "The patch list looks corrupt: no signature\n"},
        {"signature_replaced_by_garbage", "MEUCIQ==\n", "The patch list looks corrupt: the signature is malformed\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(site / "manifest.json.sig");
        if (row.signature)
            write_file(site / "manifest.json.sig", *row.signature);
        for (std::string_view command : {"check", "apply"}) {
            SCOPED_TRACE(command);
            CommandRun refused = update(command);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err, row.expected);
        }
        EXPECT_EQ(snapshot(root / "game"), game_before) << "byte for byte";
        EXPECT_EQ(snapshot(root / "launcher"), launcher_before);
    }
    EXPECT_EQ(read_file(site / "manifest.json"), forged_manifest);

    // The operator, who has the key, can still publish.
    write_file(site / "update.bin", "real update");
    ASSERT_EQ(publish({(site / "update.bin").string(), "--seq", "2", "--kind", "file", "--target", "notice.txt",
                       "--key", (root / "signing.pem").string()})
                  .status,
              0);
    CommandRun second = update("apply");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_file(root / "game" / "notice.txt"), "real update");
    EXPECT_EQ(read_file(root / "game" / "game.exe"), "the real game");
}

TEST_F(HackedServer, AnEmptyPublicKeyIsRefusedRatherThanCheckingNothing)
{
    CommandRun refused = run_command(run_check, {"--dir", (root / "launcher").string(), "--public-key="});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "morvane-patch check: --public-key needs a key\n");
}

} // namespace
} // namespace morvane::tools

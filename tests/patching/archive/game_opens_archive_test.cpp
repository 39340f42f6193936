// A game started while a run writes its releases over the archive in place.
// Linux lends the update a write lease on the archive; the game's open breaks
// it and waits until the update lets go. The update must then put the old
// bytes back before it does, and finish the run beside the archive, where
// the game's open copy is left alone.

#include "patching/archive/merge_journal.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::string noise(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = rng();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// What the game saw when its open returned.
enum GameSaw { old_archive = 0, new_archive = 1, torn_archive = 2, nothing_written = 3, no_archive = 4 };

// The game: waits (at most 30 s) until the archive is first written to, then
// opens it, as a game starting at that moment would, and reads it whole. A
// forked child of a process with threads: only system calls and memcmp, into
// memory allocated before the fork.
[[noreturn]] void play(int watch, const char* archive, const std::string& old_bytes, const std::string& new_bytes,
                       char* seen, std::size_t seen_capacity)
{
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1)
        ::_exit(nothing_written);
    int fd = ::open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ::_exit(no_archive);
    std::size_t length = 0;
    while (length < seen_capacity) {
        ssize_t got = ::read(fd, seen + length, seen_capacity - length);
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    auto same = [&](const std::string& bytes) {
        return length == bytes.size() && std::memcmp(seen, bytes.data(), length) == 0;
    };
    ::_exit(same(old_bytes) ? old_archive : same(new_bytes) ? new_archive : torn_archive);
}

// An archive of 64 MiB and two append releases of 24 MiB each: the run's
// write in place covers 48 MiB in 1 MiB blocks, a flush and a read of the
// whole result, long enough for the game to start in the middle of it.
class GameOpensArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
        r0 = noise(64 << 20, 1);
        std::string grf = r0;
        for (std::uint32_t seq = 1; seq <= 2; ++seq) {
            const std::uint64_t keep = grf.size() - (64 << 10);  // the old index is written over
            std::string tail = noise(24 << 20, seq + 1);
            std::string next = grf.substr(0, keep) + tail;
            DeltaFields fields{.target_size = next.size(), .copy_offset = 0, .copy_len = keep};
            std::string delta = encode_delta_front(fields, {}) + tail;
            PatchEntry entry;
            entry.seq = seq;
            entry.name = "r" + std::to_string(seq) + ".delta";
            entry.kind = "merge";
            entry.sha256 = sha256_hex(delta);
            entry.size = delta.size();
            entry.result_sha256 = sha256_hex(next);
            files[entry.name] = std::move(delta);
            manifest += (seq > 1 ? "," : "") + patch_entry_json(entry);
            grf = std::move(next);
        }
        r2 = std::move(grf);
        manifest = R"({"base_grf":"main.grf","patches":[)" + manifest + "]}";
        server.server().Get("/patcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        server.server().Get(R"(/patcher/(r\d\.delta))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_content(files.at(req.matches[1]), "application/octet-stream");
        });
        server.start();
    }

    fs::path archive() const { return root / "game" / "main.grf"; }

    std::vector<std::string> game_folder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "game"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    fs::path root = dir.path();
    test::LoopbackServer server;
    std::map<std::string, std::string> files;
    std::string manifest;
    std::string r0, r2;
};

TEST_F(GameOpensArchiveTest, TheOldArchiveIsPutBackAndTheRunWrittenBesideIt)
{
    std::vector<char> seen(r2.size() + 1);
    // The game may start too late, once the write in place is over: then
    // the run is tried again from the start, three times at most.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(root / "game");
        fs::remove_all(root / "launcher");
        fs::create_directory(root / "game");
        fs::create_directory(root / "launcher");
        test::write_file(archive(), r0);
        // Watched before the run starts, so the first write is never missed.
        int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, archive().c_str(), IN_MODIFY), 0);
        const std::string archive_path = archive().string();
        pid_t game = ::fork();
        ASSERT_GE(game, 0);
        if (game == 0)
            play(watch, archive_path.c_str(), r0, r2, seen.data(), seen.size());
        ::close(watch);

        auto result = apply_updates({server.url("/patcher/manifest.json"), root / "game", root / "launcher"},
                                    [](const PatchProgress&) {});
        int status = 0;
        ASSERT_EQ(::waitpid(game, &status, 0), game);
        ASSERT_TRUE(WIFEXITED(status));
        const int saw = WEXITSTATUS(status);

        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(load_applied_seq(root / "launcher"), 2u);
        EXPECT_EQ(game_folder(), std::vector<std::string>{"main.grf"});  // no journal, no merged file, no part
        EXPECT_TRUE(test::read_file(archive()) == r2) << "the archive is not the last release's result";
        if (saw == new_archive) {
            std::printf("attempt %d: the game started after the write in place\n", attempt);
            continue;
        }
        // The game waited for the update and then found the old archive,
        // byte for byte: the bytes written under the lease were put back
        // before the update let go, and the result went in beside it.
        EXPECT_EQ(saw, old_archive) << (saw == torn_archive ? "the game saw a half-written archive"
                                                            : "the game never saw the archive written to");
        return;
    }
    FAIL() << "in three runs the game found the new archive: it started after the write in place each time, or "
              "the write went on under it";
}

} // namespace
} // namespace morvane

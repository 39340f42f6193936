// Kills `morvane-patch apply` at many moments of a multi-patch run, then runs
// it again to the end: every time the game folder, data.ini and the patch state
// must come out byte for byte as after a run that was never interrupted.
//
// The moments are chosen two ways: deterministically, by letting strace send
// SIGKILL at the Nth rename, fsync, unlink, openat or write of the program's
// main thread, for every N the run reaches; and at random times.

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

std::string random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// Runs argv with stdout and stderr sent to `log`; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit status, or 128 + the signal; a run that hangs is killed after `limit`.
int wait_for(pid_t pid, std::chrono::milliseconds limit = 30s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool strace_works()
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        return false;
    pid_t pid = spawn({"strace", "-qq", "-o", "/dev/null", "true"}, "/dev/null");
    return pid > 0 && wait_for(pid) == 0;
}

// LeakSanitizer refuses to run under ptrace; in a sanitizer build the traced
// runs would end with its error instead of their own status.
void let_sanitizers_be_traced()
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// Every file and folder below `root`, with the files' bytes.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto name = fs::relative(entry.path(), root).string();
        out[name] = entry.is_directory() ? "<folder>" : read_file(entry.path());
    }
    return out;
}

// What differs between two snapshots, by name, for the failure message.
std::string differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want)
{
    std::string out;
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        if (it == got.end())
            out += " missing:" + name;
        else if (it->second != bytes)
            out += " differs:" + name;
    }
    for (const auto& [name, bytes] : got) {
        if (!want.contains(name))
            out += " extra:" + name;
    }
    return out;
}

// The delta of the merge patch and the archive it builds from `grf`.
struct MergeData {
    std::string delta;
    std::string merged;
};

// Version 2: a head, 3 MiB of the archive, a tail.
MergeData version_2_delta(const std::string& grf)
{
    std::string head = random_bytes(64 << 10, 2);
    std::string tail = random_bytes(128 << 10, 3);
    DeltaFields fields{.target_size = head.size() + (3u << 20) + tail.size(), .copy_offset = 100000,
                       .copy_len = 3u << 20};
    return {encode_delta_front(fields, std::as_bytes(std::span(head))) + tail,
            head + grf.substr(100000, 3u << 20) + tail};
}

// Version 3: ranges of the archive out of order, one of them twice, across
// the merge's 1 MiB blocks, with carried bytes between them.
MergeData version_3_delta(const std::string& grf)
{
    struct Piece {
        std::uint64_t offset;  // in the archive; carried when `carried` is set
        std::uint64_t length;
        std::uint32_t carried = 0;  // the seed of carried bytes
    };
    const Piece pieces[] = {{0, 64 << 10, 2},  {3u << 20, 900000}, {100000, 1500000}, {0, 5000, 3},
                            {100000, 1500000}, {7, 1},             {0, 128 << 10, 4}};
    DeltaV3Table table;
    MergeData out;
    std::string data;
    for (const Piece& p : pieces) {
        if (p.carried != 0) {
            std::string bytes = random_bytes(p.length, p.carried);
            table.add_carried(p.length);
            data += bytes;
            out.merged += bytes;
        } else {
            table.add_copy(p.offset, p.length);
            out.merged += grf.substr(p.offset, p.length);
        }
    }
    out.delta = encode_delta_v3_front(out.merged.size(), table) + data;
    return out;
}

// Four patches: an overlay, a file in a sub-folder, a merge into a 4 MiB
// archive that also drops an archive from data.ini, and another overlay. The
// merge's delta is of the version the parameter names.
class CrashTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        add_patches();
        serve_patches();
    }

    virtual void add_patches()
    {
        initial_grf = random_bytes(4 << 20, 1);
        auto [delta, merged] = GetParam() == 3 ? version_3_delta(initial_grf) : version_2_delta(initial_grf);

        add(patch(1, "new.grf"), random_bytes(1200000, 4));
        add(patch(2, "extras.bin", "file", "sub/dir/extras.bin"), random_bytes(300000, 5));
        PatchEntry merge = patch(3, "main.delta", "merge");
        merge.result_sha256 = sha256_hex(merged);
        merge.remove = {"old.grf"};
        add(merge, delta);
        add(patch(4, "late.grf"), random_bytes(10000, 6));
    }

    void serve_patches()
    {
        server.server().Get(R"(/p/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = served.find(req.matches[1]);
            if (it == served.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server.start();
        std::string manifest = R"({"base_grf":"main.grf","patches":[)";
        for (std::size_t i = 0; i < entries.size(); ++i)
            manifest += (i ? "," : "") + patch_entry_json(entries[i]);
        served["manifest.json"] = manifest + "]}";
    }

    static PatchEntry patch(std::uint32_t seq, std::string name, std::string kind = "overlay", std::string target = "")
    {
        PatchEntry e;
        e.seq = seq;
        e.name = std::move(name);
        e.kind = std::move(kind);
        e.target = std::move(target);
        return e;
    }

    void add(PatchEntry entry, std::string body)
    {
        entry.sha256 = sha256_hex(body);
        entry.size = body.size();
        served[entry.name] = std::move(body);
        entries.push_back(std::move(entry));
    }

    // A fresh launcher folder and game folder, as a player has them before updating.
    virtual void reset()
    {
        fs::remove_all(launcher());
        fs::remove_all(game());
        fs::create_directories(launcher());
        fs::create_directories(game());
        write_file(launcher() / "launcher.json", R"({"manifest_url":")" + server.url("/p/manifest.json") +
                                                     R"(","game_dir":")" + game().string() + R"("})");
        write_file(game() / "main.grf", initial_grf);
        write_file(game() / "old.grf", "old archive");
        write_file(game() / "data.ini", "[Data]\r\n1=main.grf\r\n2=old.grf\r\n");
    }

    std::vector<std::string> apply_command() const
    {
        return {MORVANE_PATCH_EXE, "apply", "--dir", launcher().string()};
    }

    int apply(std::vector<std::string> prefix = {})
    {
        auto argv = std::move(prefix);
        for (auto& a : apply_command())
            argv.push_back(a);
        pid_t pid = spawn(argv, log());
        return pid > 0 ? wait_for(pid) : -1;
    }

    // After an interrupted run, a second run to the end must leave exactly
    // what an uninterrupted run leaves.
    void expect_resumes_to_reference(const std::string& what)
    {
        int status = apply();
        ASSERT_EQ(status, 0) << what << ": the run after the kill failed: " << read_file(log());
        auto got_game = snapshot(game());
        auto got_launcher = snapshot(launcher());
        EXPECT_TRUE(got_game == reference_game) << what << ":" << differences(got_game, reference_game);
        EXPECT_TRUE(got_launcher == reference_launcher) << what << ":" << differences(got_launcher, reference_launcher);
        check_set_up(what);
    }

    // What else must hold of the player's set-up after every run.
    virtual void check_set_up(const std::string&) {}

    void make_reference()
    {
        reset();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(apply(), 0) << read_file(log());
        reference_duration = std::chrono::steady_clock::now() - start;
        reference_game = snapshot(game());
        reference_launcher = snapshot(launcher());
        ASSERT_EQ(load_applied_seq(launcher()), entries.back().seq);
        ASSERT_EQ(reference_game.at("data.ini"), expected_data_ini);
    }

    // How often the main thread makes each syscall in an uninterrupted run,
    // counted from the first one that touches our folders (the program's
    // start-up before that is of no interest).
    std::map<std::string, int> count_syscalls(int& first_openat,
                                              std::string filter = "trace=rename,fsync,unlink,openat,write")
    {
        reset();
        auto trace = root.path() / "trace.txt";
        int status = apply({"strace", "-qq", "-f", "-o", trace.string(), "-e", filter});
        EXPECT_EQ(status, 0);
        std::ifstream in(trace);
        std::regex call(R"(^(\d+)\s+(\w+)\((.*))");
        std::map<std::string, int> counts;
        std::string line;
        std::string main_pid;
        first_openat = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, call))
                continue;
            if (main_pid.empty())
                main_pid = m[1];
            if (m[1] != main_pid)
                continue;
            int n = ++counts[m[2]];
            if (m[2] == "openat" && first_openat == 0 && m[3].str().find(launcher().string()) != std::string::npos)
                first_openat = n;
        }
        return counts;
    }

    fs::path launcher() const { return root.path() / "launcher"; }
    fs::path game() const { return root.path() / "game"; }
    fs::path log() const { return root.path() / "run.log"; }

    // The folders live in memory when they can: a kill, unlike a power cut,
    // sees the same files either way, and the fsyncs then cost nothing.
    static bool prefer_memory_folder()
    {
        if (::access("/dev/shm", W_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 1);
        return true;
    }

    bool in_memory = prefer_memory_folder();
    test::TempDir root;
    test::LoopbackServer server;
    std::vector<PatchEntry> entries;
    std::map<std::string, std::string> served;
    std::string initial_grf;
    std::map<std::string, std::string> reference_game;
    std::map<std::string, std::string> reference_launcher;
    std::chrono::steady_clock::duration reference_duration{};
    std::string expected_data_ini = "[Data]\r\n1=late.grf\r\n2=new.grf\r\n3=main.grf\r\n";
};

TEST_P(CrashTest, KilledAtEachRenameFsyncUnlinkOpenAndWriteThenResumed)
{
    if (!strace_works())
        MORVANE_SKIP_OR_FAIL("strace is missing or may not trace here");
    let_sanitizers_be_traced();
    make_reference();
    int first_openat = 1;
    auto counts = count_syscalls(first_openat);
    ASSERT_GT(counts["rename"], 8);
    ASSERT_GT(counts["fsync"], 8);
    ASSERT_GE(counts["unlink"], 1);
    ASSERT_GT(first_openat, 0);

    struct Sweep {
        std::string call;
        int first;
    };
    const Sweep sweeps[] = {{"rename", 1}, {"fsync", 1}, {"unlink", 1}, {"openat", first_openat}, {"write", 1}};
    int kills = 0;
    for (const Sweep& sweep : sweeps) {
        for (int n = sweep.first; n <= counts[sweep.call]; ++n) {
            std::string what = "SIGKILL at " + sweep.call + " #" + std::to_string(n);
            reset();
            int status = apply({"strace", "-qq", "-f", "-o", "/dev/null", "-e",
                                "inject=" + sweep.call + ":signal=KILL:when=" + std::to_string(n)});
            // strace reports the tracee's death by SIGKILL as its own status 137.
            EXPECT_EQ(status, 128 + SIGKILL) << what << ": the run was not killed";
            expect_resumes_to_reference(what);
            ++kills;
            if (HasFailure())
                return;
        }
    }
    std::printf("killed and resumed %d times (rename %d, fsync %d, unlink %d, openat %d from #%d, write %d)\n",
                kills, counts["rename"], counts["fsync"], counts["unlink"], counts["openat"], first_openat,
                counts["write"]);
}

TEST_P(CrashTest, KilledAtRandomTimesThenResumed)
{
    make_reference();
    std::uint32_t seed = std::random_device{}();
    std::mt19937 gen(seed);
    auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(reference_duration).count();
    std::uniform_int_distribution<long long> when(0, span_us);
    for (int i = 0; i < 15; ++i) {
        auto delay = std::chrono::microseconds(when(gen));
        std::string what = "SIGKILL after " + std::to_string(delay.count()) + " us (seed " + std::to_string(seed) + ")";
        reset();
        pid_t pid = spawn(apply_command(), log());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        wait_for(pid);
        expect_resumes_to_reference(what);
        if (HasFailure())
            return;
    }
}

// Three releases of a 4 MiB archive written in place under the journal: an
// append that replaces the old index at the end, one that also rewrites the
// first 4 KiB, and one that makes the archive shorter; then an overlay.
class InPlaceCrashTest : public CrashTest {
protected:
    void add_patches() override
    {
        initial_grf = random_bytes(4 << 20, 11);
        std::string grf = initial_grf;
        auto release = [&](std::uint32_t seq, std::size_t head, std::size_t keep_to, std::size_t tail_size) {
            std::string h = random_bytes(head, seq * 2);
            std::string t = random_bytes(tail_size, seq * 2 + 1);
            std::string next = h + grf.substr(head, keep_to - head) + t;
            DeltaFields fields{.target_size = next.size(), .copy_offset = head, .copy_len = keep_to - head};
            PatchEntry merge = patch(seq, "r" + std::to_string(seq) + ".delta", "merge");
            merge.result_sha256 = sha256_hex(next);
            add(merge, encode_delta_front(fields, std::as_bytes(std::span(h))) + t);
            grf = std::move(next);
        };
        release(1, 0, grf.size() - (64 << 10), 200 << 10);
        release(2, 4096, grf.size() - (50 << 10), 100 << 10);
        release(3, 0, grf.size() - (300 << 10), 10 << 10);
        add(patch(4, "late.grf"), random_bytes(10000, 6));
        expected_data_ini = "[Data]\r\n1=late.grf\r\n2=main.grf\r\n3=old.grf\r\n";
    }

    // A kill at every step of the write in place: while the journal is written
    // and flushed, during the head and the tail, at the new length, during the
    // read that checks the result, before and after the state and the journal's
    // deletion. The next run undoes or keeps the write and ends byte for byte
    // where an uninterrupted run ends, journal gone, state matching.
    void kill_at_each_step_of_the_write_in_place()
    {
        if (!strace_works())
            MORVANE_SKIP_OR_FAIL("strace is missing or may not trace here");
        let_sanitizers_be_traced();
        make_reference();
        int first_openat = 1;
        auto counts = count_syscalls(first_openat, "trace=rename,fsync,unlink,openat,write,ftruncate,read,fcntl");
        // The run really went in place: the length was set, and no merged file renamed.
        ASSERT_GE(counts["ftruncate"], 1);
        ASSERT_GT(counts["fsync"], 3);
        const char* calls[] = {"ftruncate", "fsync", "unlink", "rename", "write", "read", "fcntl"};
        int kills = 0;
        for (const char* call : calls) {
            for (int n = 1; n <= counts[call]; ++n) {
                std::string what = std::string("SIGKILL at ") + call + " #" + std::to_string(n);
                reset();
                int status = apply({"strace", "-qq", "-f", "-o", "/dev/null", "-e",
                                    "inject=" + std::string(call) + ":signal=KILL:when=" + std::to_string(n)});
                EXPECT_EQ(status, 128 + SIGKILL) << what << ": the run was not killed";
                expect_resumes_to_reference(what);
                ++kills;
                if (HasFailure())
                    return;
            }
        }
        std::printf("killed and resumed %d times (ftruncate %d, fsync %d, unlink %d, rename %d, write %d, read %d, "
                    "fcntl %d)\n",
                    kills, counts["ftruncate"], counts["fsync"], counts["unlink"], counts["rename"], counts["write"],
                    counts["read"], counts["fcntl"]);
    }
};

TEST_F(InPlaceCrashTest, KilledAtEachStepOfTheWriteInPlaceThenResumed)
{
    kill_at_each_step_of_the_write_in_place();
}

// The archive moved to another drive and linked back into the game folder:
// the write in place and the recovery both follow the link to the same file,
// so every kill ends as for a plain archive, and the link stays a link.
class LinkedInPlaceCrashTest : public InPlaceCrashTest {
protected:
    void reset() override
    {
        InPlaceCrashTest::reset();
        fs::remove_all(drive());
        fs::create_directories(drive());
        fs::rename(game() / "main.grf", drive() / "main.grf");
        fs::create_symlink(drive() / "main.grf", game() / "main.grf");
    }

    void check_set_up(const std::string& what) override
    {
        EXPECT_TRUE(fs::is_symlink(game() / "main.grf")) << what << ": the archive is no longer a link";
    }

    fs::path drive() const { return root.path() / "drive"; }
};

TEST_F(LinkedInPlaceCrashTest, KilledAtEachStepOfTheWriteInPlaceThenResumed)
{
    kill_at_each_step_of_the_write_in_place();
}

// The journal and the folder's new name reach the disk before the archive's
// first byte changes: in the system calls of a run, the journal's fsync and
// then the game folder's come before the first write or truncate of the
// archive. A kill cannot show a missing flush; this order can.
TEST_F(InPlaceCrashTest, JournalAndItsFolderAreFlushedBeforeTheArchiveChanges)
{
    if (!strace_works())
        MORVANE_SKIP_OR_FAIL("strace is missing or may not trace here");
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    reset();
    auto trace = root.path() / "order.txt";
    // -y names each descriptor's file after its number.
    ASSERT_EQ(apply({"strace", "-qq", "-f", "-y", "-o", trace.string(), "-e",
                     "trace=openat,write,pwrite64,fsync,fdatasync,ftruncate,rename"}),
              0)
        << read_file(log());
    // strace names a file by the path the system keeps, its links followed.
    const fs::path real_game = fs::canonical(game());
    const std::string journal = "<" + (real_game / "morvane_merge.journal").string() + ">";
    const std::string folder = "<" + real_game.string() + ">";
    const std::string archive = "<" + (real_game / "main.grf").string() + ">";
    std::ifstream in(trace);
    std::regex call(R"(^\d+\s+(\w+)\((\d+)(<[^>]*>))");
    std::string line;
    bool journal_flushed = false;
    bool folder_flushed = false;
    bool archive_changed = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, call))
            continue;
        const std::string name = m[1];
        const std::string file = m[3];
        if ((name == "fsync" || name == "fdatasync") && file == journal) {
            journal_flushed = true;
            folder_flushed = false;
        } else if ((name == "fsync" || name == "fdatasync") && file == folder && journal_flushed) {
            folder_flushed = true;
        } else if ((name == "write" || name == "pwrite64" || name == "ftruncate") && file == archive) {
            archive_changed = true;
            EXPECT_TRUE(journal_flushed) << "the archive changed before its journal was flushed: " << line;
            EXPECT_TRUE(folder_flushed) << "the archive changed before the journal's folder was flushed: " << line;
            break;
        }
    }
    EXPECT_TRUE(archive_changed) << "the run did not write the archive in place";
}

INSTANTIATE_TEST_SUITE_P(DeltaVersion, CrashTest, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& row) { return "v" + std::to_string(row.param); });

} // namespace
} // namespace morvane

// data.ini and the patch state as the player's files: a read-only file is
// refused, a symbolic link is written through, and the file keeps its mode.
// Root ignores file modes, so as root the writes run in a child process that
// has dropped to the unprivileged user "nobody".

#include "patching/archive/archive_list.hpp"
#include "patching/manifest/manifest.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Serves as both user id and group id, given by number, so no account lookup is needed.
constexpr uid_t nobody = 65534;

// The iterator doesn't yield `dir` itself, so the folder is handed over first; without it the
// child could not create files there. `lchown` changes a link rather than its target, which also
// lets a dangling link change owner.
void chown_tree(const fs::path& dir)
{
    ::lchown(dir.c_str(), nobody, nobody);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        ::lchown(entry.path().c_str(), nobody, nobody);
}

// Runs `work` as a user that file modes apply to and returns its text; nullopt
// when this process is root and cannot drop to another user.
std::optional<std::string> as_unprivileged(const fs::path& dir, const std::function<std::string()>& work)
{
    // File modes already apply to an ordinary user, so `work` runs right here and no child is
    // needed.
    if (::geteuid() != 0)
        return work();
    // Only root can give files away, so this comes before the child drops its rights.
    chown_tree(dir);
    // The child has its own copy of memory after the fork, so its result comes back as bytes
    // through this pipe.
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    // The child leaves through `_exit`, so it never returns into the test runner and never
    // destroys the parent's TempDir, which would delete the folder before the checks.
    if (pid == 0) {
        ::close(fds[0]);
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        // Setting the real, effective and saved ids together leaves no way back to root.
        bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                       ::setresuid(nobody, nobody, nobody) == 0;
        // The leading "+" tells a successful `work` that returned "" from a refused drop ("-") and
        // from a child that ended without writing.
        std::string text = dropped ? "+" + work() : "-";
        std::size_t at = 0;
        // `write` may take fewer bytes than it is offered, so the loop goes on from where the last
        // call stopped.
        while (at < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; with it open, `read` would never report the
    // end of the data.
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting comes after reading, because a child with more text than the pipe holds would block
    // in `write` and never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (text.empty() || text[0] != '+')
        return std::nullopt;
    return text.substr(1);
}

// `stat` follows links, so for a symbolic link this is the mode of the file at its end.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
    return st.st_mode & 07777;
}

// The mode is set after the text is written, because 0444 would stop an ordinary user from writing
// it. `chmod` also ignores the umask, so the file gets exactly `mode`.
void write_with_mode(const fs::path& path, std::string_view text, unsigned mode)
{
    write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Nothing but the expected names is left in the folder: no temporary file.
void expect_only(const fs::path& dir, std::set<std::string> names)
{
    // Comparing whole sets reports missing names as well as extra ones. The listing is not
    // recursive, so a subfolder or a link counts by its own name.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        found.insert(entry.path().filename().string());
    EXPECT_EQ(found, names) << dir;
}

const std::string old_list = "[Data]\r\n1=old.grf\r\n";
// The new archive takes slot 1 and the old one moves to slot 2. The base archive passed by
// `put_new_first` is not added to a list that already exists.
const std::string new_list = "[Data]\r\n1=new.grf\r\n2=old.grf\r\n";

// Turns the outcome into text, since text is all that `as_unprivileged` can bring back from a
// child: "" for success, otherwise the error message.
std::string put_new_first(const fs::path& dir)
{
    auto put = put_archive_first(dir, "new.grf", "morvanero.grf");
    return put ? "" : put.error();
}

// Reads the number back after saving, so the text shows whether the save took effect: 9 if it did,
// the earlier number if not.
std::string save_nine(const fs::path& dir)
{
    save_applied_seq(dir, 9);
    return "applied_seq " + std::to_string(load_applied_seq(dir));
}

// `arrange` and `check` run in the test process, while `write` may run in a forked child, where
// changes to captured variables would be lost. Only its returned text and the files carry over.
struct ModeCase {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::function<std::string(const fs::path&)> write;  // run as the unprivileged user
    std::string expected;                                // what `write` returns
    std::function<void(const fs::path&)> check;
};

// googletest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PlayersFiles : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PlayersFiles, AreRefusedWrittenThroughOrKeptAsTheyAre)
{
    const ModeCase& c = GetParam();
    TempDir dir;
    c.arrange(dir.path());
    auto got = as_unprivileged(dir.path(), [&] { return c.write(dir.path()); });
    if (!got)
        GTEST_SKIP() << "running as root and cannot drop to uid " << nobody
                     << " (setresuid refused), so file modes cannot be tested here";
    EXPECT_EQ(*got, c.expected);
    c.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayersFiles, ::testing::Values(
    ModeCase{"ReadOnlyDataIniIsRefused",
             [](const fs::path& d) { write_with_mode(d / "data.ini", old_list, 0444); },
             put_new_first, "Couldn't update data.ini: Permission denied",
             [](const fs::path& d) {
                 // The folder is writable, so renaming a new file over data.ini would succeed
                 // despite mode 0444. The refusal therefore has to come from the mode of the file
                 // itself.
                 EXPECT_EQ(read_file(d / "data.ini"), old_list);
                 EXPECT_EQ(mode_of(d / "data.ini"), 0444u);
                 expect_only(d, {"data.ini"});
             }},
    ModeCase{"ReadOnlyDataIniIsRefusedWhenDropping",
             [](const fs::path& d) { write_with_mode(d / "data.ini", old_list, 0444); },
             [](const fs::path& d) {
                 auto dropped = drop_archives(d, {"old.grf"});
                 return dropped ? std::string() : dropped.error();
             },
             "Couldn't update data.ini: Permission denied",
             [](const fs::path& d) { EXPECT_EQ(read_file(d / "data.ini"), old_list); }},
    ModeCase{"ModeIsKept",
             [](const fs::path& d) { write_with_mode(d / "data.ini", old_list, 0604); },
             put_new_first, "",
             [](const fs::path& d) {
                 EXPECT_EQ(read_file(d / "data.ini"), new_list);
                 // 0604 differs from the 0644 that a new file gets under the common umask 022, so
                 // a replacement that lost the mode would show here.
                 EXPECT_EQ(mode_of(d / "data.ini"), 0604u);
                 expect_only(d, {"data.ini"});
             }},
    ModeCase{"SymlinkIsWrittenThrough",
             [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 write_with_mode(d / "real" / "data.ini", old_list, 0640);
                 // A relative target is resolved from the folder of the link, not from the working
                 // directory.
                 fs::create_symlink("real/data.ini", d / "data.ini");
             },
             put_new_first, "",
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "data.ini"));
                 EXPECT_EQ(read_file(d / "real" / "data.ini"), new_list);
                 EXPECT_EQ(mode_of(d / "real" / "data.ini"), 0640u);
                 // Both folders are checked, since a leftover temporary file could lie beside the
                 // link or beside its target.
                 expect_only(d, {"data.ini", "real"});
                 expect_only(d / "real", {"data.ini"});
             }},
    ModeCase{"ChainOfSymlinksIsFollowedToTheEnd",
             [](const fs::path& d) {
                 fs::create_directories(d / "a" / "b");
                 write_file(d / "a" / "b" / "list.ini", old_list);
                 // The chain mixes both forms: data.ini points to a/link by a relative path, and
                 // a/link points to a/b/list.ini by an absolute one. Stopping after one step would
                 // replace a/link.
                 fs::create_symlink(d / "a" / "b" / "list.ini", d / "a" / "link");
                 fs::create_symlink("a/link", d / "data.ini");
             },
             put_new_first, "",
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "data.ini"));
                 EXPECT_TRUE(fs::is_symlink(d / "a" / "link"));
                 EXPECT_EQ(read_file(d / "a" / "b" / "list.ini"), new_list);
                 expect_only(d / "a" / "b", {"list.ini"});
             }},
    ModeCase{"SymlinkToAReadOnlyFileIsRefused",
             [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 write_with_mode(d / "real" / "data.ini", old_list, 0444);
                 fs::create_symlink("real/data.ini", d / "data.ini");
             },
             put_new_first, "Couldn't update data.ini: Permission denied",
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "data.ini"));
                 EXPECT_EQ(read_file(d / "real" / "data.ini"), old_list);
             }},
    ModeCase{"DanglingSymlinkCreatesItsTarget",
             [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 // Only the folder real exists; a link can be made before its target does.
                 fs::create_symlink("real/data.ini", d / "data.ini");
             },
             [](const fs::path& d) {
                 auto put = put_archive_first(d, "new.grf", "base.grf");
                 return put ? std::string() : put.error();
             },
             "",
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "data.ini"));
                 // With no list to read, a default one is built: new.grf first, then the base
                 // archive from the argument, then three fixed names.
                 EXPECT_EQ(read_file(d / "real" / "data.ini"),
                           "[Data]\r\n1=new.grf\r\n2=base.grf\r\n3=resources2021.grf\r\n4=data.grf\r\n5=rdata.grf\r\n");
             }},
    ModeCase{"ReadOnlyStateIsLeftAlone",
             [](const fs::path& d) { write_with_mode(d / "morvane_patch.json", patch_state_text(7), 0444); },
             save_nine, "applied_seq 7",
             [](const fs::path& d) {
                 // The expected text "applied_seq 7" already shows that the save of 9 changed
                 // nothing; here the mode and the absence of a temporary file are checked.
                 EXPECT_EQ(mode_of(d / "morvane_patch.json"), 0444u);
                 expect_only(d, {"morvane_patch.json"});
             }},
    ModeCase{"SymlinkedStateIsWrittenThrough",
             [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 write_with_mode(d / "real" / "state.json", patch_state_text(7), 0600);
                 fs::create_symlink("real/state.json", d / "morvane_patch.json");
             },
             save_nine, "applied_seq 9",
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "morvane_patch.json"));
                 EXPECT_EQ(read_file(d / "real" / "state.json"), patch_state_text(9));
                 EXPECT_EQ(mode_of(d / "real" / "state.json"), 0600u);
                 expect_only(d / "real", {"state.json"});
             }}),
    [](const ::testing::TestParamInfo<ModeCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace morvane

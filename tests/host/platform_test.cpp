// The Linux stand-in for the system shell's "open" and the URL opener.

#include "host/platform/platform.hpp"
#include "tests/host/isolated_desktop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace morvane {
namespace {

using test::IsolatedDesktop;
using test::TempDir;

void make_executable(const std::filesystem::path& path) { ::chmod(path.c_str(), 0755); }

// Runs with PATH set to `path` and puts the old value back.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path) : m_old(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", m_old.c_str(), 1); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::string m_old;
};

struct CodeCase {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> prepare;  // returns the file to open
    std::string folder;  // relative to the temp folder; the working folder
    int code;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class ShellOpenCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(ShellOpenCodeTest, AnswersTheSystemShellsCode)
{
    const auto& c = GetParam();
    TempDir dir;
    auto file = c.prepare(dir);
    // No Wine on this PATH: a Windows program has nowhere to go.
    ScopedPath path("/usr/bin:/bin");
    EXPECT_EQ(platform::shell_open(file, "-1rag1", dir / c.folder), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ShellOpenCodeTest,
    testing::Values(
        CodeCase{"missing_file", [](const TempDir& d) { return d / "MorvaneRO.exe"; }, "", 2},
        CodeCase{"missing_folder", [](const TempDir& d) { return d / "client/MorvaneRO.exe"; }, "", 3},
        CodeCase{"file_used_as_folder",
                 [](const TempDir& d) {
                     test::write_file(d / "notes.txt", "x");
                     return d / "notes.txt/MorvaneRO.exe";
                 },
                 "", 3},
        CodeCase{"interpreter_missing",
                 [](const TempDir& d) {
                     test::write_file(d / "game", "#!/nonexistent/interpreter\n");
                     make_executable(d / "game");
                     return d / "game";
                 },
                 "", 2},
        CodeCase{"executable_bit_on_data",
                 [](const TempDir& d) {
                     test::write_file(d / "game", "\x01\x02\x03 not a program");
                     make_executable(d / "game");
                     return d / "game";
                 },
                 "", 11},
        // A program that may not be run (no execute permission here; a noexec
        // mount answers the same) is refused, not handed on as a document.
        CodeCase{"script_without_execute_permission",
                 [](const TempDir& d) {
                     test::write_file(d / "MorvaneRO.exe", "#!/bin/sh\nexit 0\n");
                     ::chmod((d / "MorvaneRO.exe").c_str(), 0644);
                     return d / "MorvaneRO.exe";
                 },
                 "", 5},
        CodeCase{"native_program_without_execute_permission",
                 [](const TempDir& d) {
                     std::filesystem::copy_file("/bin/true", d / "client");
                     ::chmod((d / "client").c_str(), 0644);
                     return d / "client";
                 },
                 "", 5},
        CodeCase{"working_folder_missing",
                 [](const TempDir& d) {
                     test::write_file(d / "game", "#!/bin/sh\nexit 0\n");
                     make_executable(d / "game");
                     return d / "game";
                 },
                 "gone", 3},
        CodeCase{"document_without_handler",
                 [](const TempDir& d) {
                     test::write_file(d / "data.bin", std::string("\x00\x01\x02\x03\xff\xfe", 6));
                     return d / "data.bin";
                 },
                 "", 31},
        CodeCase{"pipe_without_handler",
                 [](const TempDir& d) {
                     ::mkfifo((d / "pipe").c_str(), 0644);
                     return d / "pipe";
                 },
                 "", 31},
        CodeCase{"windows_program_without_wine",
                 [](const TempDir& d) {
                     test::write_file(d / "MorvaneRO.exe", std::string("MZ\x90\x00\x03", 5));
                     return d / "MorvaneRO.exe";
                 },
                 "", 31}),
    [](const auto& row) { return std::string(row.param.name); });

std::vector<std::string> zombie_children()
{
    std::vector<std::string> zombies;
    auto self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == self && state == "Z")
            zombies.push_back(pid + " " + comm);
    }
    return zombies;
}

TEST(ShellOpen, StartsAProgramDetachedInItsFolderWithWordsSplitOnSpaces)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "game");
    test::write_stand_in_game(dir / "game/client", dir / "record.txt");
    // A descriptor the launcher holds without close-on-exec must not leak in.
    int held = ::open((dir / "held-by-launcher").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(held, 0);

    int code = platform::shell_open(dir / "game/client", "-1rag1  -a b", dir / "game");
    ::close(held);
    EXPECT_GT(code, platform::shell_open_failure_limit);
    auto record = test::wait_for_file(dir / "record.txt", "end\n");
    EXPECT_NE(record.find("arg=-1rag1\narg=-a\narg=b\ncwd=" + std::filesystem::canonical(dir / "game").string() + "\n"),
              std::string::npos)
        << record;
    EXPECT_EQ(record.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("held-by-launcher"), std::string::npos) << record;
    EXPECT_EQ(zombie_children(), std::vector<std::string>{});
}

// Runs `body` with the standard descriptor `slot` replaced by `fd` (or
// closed when `fd` is -1), then puts the original back.
void with_slot(int slot, int fd, const std::function<void()>& body)
{
    int saved = ::fcntl(slot, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    if (fd < 0)
        ::close(slot);
    else
        ::dup3(fd, slot, O_CLOEXEC);
    body();
    ::dup2(saved, slot);
    ::close(saved);
}

TEST(ShellOpen, TheProgramGetsTheStartEnvironmentAndNoDescriptorOfOurs)
{
    TempDir dir;
    auto record = dir / "record.txt";
    // The descriptors are listed before any redirection: the shell redirects
    // its own standard output for a built-in command.
    test::write_file(dir / "game", "#!/bin/sh\n"
                                   "out='" + record.string() + "'\n"
                                   "fds=$(ls -l /proc/$$/fd/)\n"
                                   "printf '%s\\n' \"$fds\" > \"$out.tmp\"\n"
                                   "env >> \"$out.tmp\"\n"
                                   "echo end >> \"$out.tmp\"\n"
                                   "mv \"$out.tmp\" \"$out\"\n");
    make_executable(dir / "game");

    ::setenv("MORVANE_TEST_GIVEN", "kept", 1);
    platform::init_process();
    // What the launcher sets for itself after the start.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("MORVANE_TEST_OWN", "1", 1);
    ::unsetenv("MORVANE_TEST_GIVEN");

    // Standard output closed and standard error one of the launcher's own files.
    int own = ::open((dir / "launcher-own.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(own, 0);
    int code = 0;
    with_slot(STDOUT_FILENO, -1, [&] {
        with_slot(STDERR_FILENO, own, [&] { code = platform::shell_open(dir / "game", "", dir.path()); });
    });
    ::close(own);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("MORVANE_TEST_OWN");

    EXPECT_GT(code, platform::shell_open_failure_limit);
    auto text = test::wait_for_file(record, "end\n");
    EXPECT_NE(text.find("MORVANE_TEST_GIVEN=kept\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("WEBKIT_DISABLE_DMABUF_RENDERER"), std::string::npos) << text;
    EXPECT_EQ(text.find("MORVANE_TEST_OWN"), std::string::npos) << text;
    for (const char* slot : {" 0 -> /dev/null\n", " 1 -> /dev/null\n", " 2 -> /dev/null\n"})
        EXPECT_NE(text.find(slot), std::string::npos) << slot << " in\n" << text;
    EXPECT_EQ(text.find("launcher-own.log"), std::string::npos) << text;
}

TEST(InitProcess, FillsAClosedStandardSlotWithTheNullDevice)
{
    struct stat null_device {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    struct stat in_slot {};
    with_slot(STDERR_FILENO, -1, [&] {
        platform::init_process();
        ::fstat(STDERR_FILENO, &in_slot);
    });
    EXPECT_EQ(in_slot.st_rdev, null_device.st_rdev);
    EXPECT_TRUE(S_ISCHR(in_slot.st_mode));
}

TEST(ShellOpen, StartsAWindowsProgramThroughWine)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    test::write_stand_in_game(dir / "bin/wine", dir / "record.txt");
    test::write_file(dir / "MorvaneRO.exe", std::string("MZ\x90\x00", 4));
    ScopedPath path((dir / "bin").string() + ":/usr/bin:/bin");

    EXPECT_GT(platform::shell_open(dir / "MorvaneRO.exe", "-1rag1", dir.path()), platform::shell_open_failure_limit);
    auto record = test::wait_for_file(dir / "record.txt", "end\n");
    EXPECT_TRUE(record.starts_with("arg=" + (dir / "MorvaneRO.exe").string() + "\narg=-1rag1\ncwd=")) << record;
}

TEST(ShellOpen, HandsAFolderToTheDefaultHandler)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "client folder");
    EXPECT_GT(platform::shell_open(dir / "client folder/", "", dir / "client folder"),
              platform::shell_open_failure_limit);
    // GIO hands a local folder to a "%u" handler as a plain path.
    EXPECT_TRUE(IsolatedDesktop::handler_received((dir / "client folder").string()));
}

TEST(OpenUrl, HandsTheUrlToTheDefaultHandler)
{
    auto opened = platform::open_url("https://example.org/opened-by-test?x=1");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(IsolatedDesktop::handler_received("https://example.org/opened-by-test?x=1"));
}

TEST(OpenUrl, AnswersTheDesktopsErrorWhenNothingHandlesTheScheme)
{
    auto opened = platform::open_url("morvane-test-nothing:abc");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    EXPECT_EQ(opened.error().find('\n'), std::string::npos) << opened.error();
}

// Sets or clears one variable for the test's duration and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(LauncherDataFolder, FollowsTheCacheFolderRules)
{
    struct Row {
        const char* name;
        const char* cache;
        const char* home;
        std::string folder;  // empty: no folder
    };
    const Row rows[] = {
        {"cache_home_set", "/tmp/cache-home", "/home/player", "/tmp/cache-home/MorvaneRO"},
        {"cache_home_unset", nullptr, "/home/player", "/home/player/.cache/MorvaneRO"},
        {"cache_home_empty", "", "/home/player", "/home/player/.cache/MorvaneRO"},
        {"cache_home_relative_is_ignored", "cache", "/home/player", "/home/player/.cache/MorvaneRO"},
        {"no_usable_home", nullptr, "relative", ""},
        {"nothing", nullptr, nullptr, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedVariable cache("XDG_CACHE_HOME", row.cache);
        ScopedVariable home("HOME", row.home);
        auto folder = platform::launcher_data_folder();
        if (row.folder.empty()) {
            ASSERT_FALSE(folder) << folder->string();
            EXPECT_EQ(folder.error(), "Couldn't find the cache folder: neither XDG_CACHE_HOME nor HOME is an absolute path");
            continue;
        }
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->string(), row.folder);
    }
}

} // namespace
} // namespace morvane

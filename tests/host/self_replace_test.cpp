// The Linux replace: the verified file takes the program's name and mode and
// runs in place of the process with the arguments, working folder and
// environment the process started with; a failure before the rename keeps
// the old program and removes the verified file, with one line.

#include "host/platform/platform.hpp"
#include "host/platform/self_replace.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// This process's arguments as a shell's "$@" prints them: the ones after the
// program's name, separated by single spaces.
std::string own_arguments()
{
    std::string text = read_file("/proc/self/cmdline");
    std::string words;
    std::size_t start = text.find('\0') + 1;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        words += (words.empty() ? "" : " ") + text.substr(start, end - start);
        start = end + 1;
    }
    return words;
}

TEST(ReplaceAndRestart, RunsTheNewFileUnderTheRealNameWithTheStartArgumentsFolderAndEnvironment)
{
    TempDir dir;
    const auto start_folder = dir / "start";
    const auto later_folder = dir / "later";
    fs::create_directories(start_folder);
    fs::create_directories(later_folder);
    const auto program = dir / "morvane-launcher";
    const auto verified = dir / "morvane-launcher-next.part";
    const auto record = dir / "record.txt";
    write_file(program, "#!/bin/sh\necho old > '" + record.string() + "'\n");
    ::chmod(program.c_str(), 0750);
    // Written as a download writes it: not executable.
    write_file(verified, "#!/bin/sh\n{ echo \"new $*\"; pwd; env; } > '" + record.string() + ".tmp'\nmv '"
                             + record.string() + ".tmp' '" + record.string() + "'\n");
    ::chmod(verified.c_str(), 0644);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child starts as this test did, then changes what a running
        // launcher changes: its folder and its environment.
        if (::chdir(start_folder.c_str()) != 0)
            ::_exit(90);
        ::setenv("MORVANE_TEST_GIVEN", "kept", 1);
        platform::init_process();
        ::setenv("MORVANE_TEST_OWN", "1", 1);
        if (::chdir(later_folder.c_str()) != 0)
            ::_exit(91);
        auto replaced = platform::replace_and_restart(program, verified);
        ::_exit(replaced ? 92 : 93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the new program did not run in place of the process";

    const std::string text = read_file(record);
    EXPECT_TRUE(text.starts_with("new " + own_arguments() + "\n" + start_folder.string() + "\n")) << text;
    EXPECT_NE(text.find("MORVANE_TEST_GIVEN=kept\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("MORVANE_TEST_OWN"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(verified));
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_NE(read_file(program).find("new $*"), std::string::npos);
}

TEST(ReplaceAndRestart, AFailureBeforeTheRenameKeepsTheProgramAndRemovesTheVerifiedFile)
{
    struct Row {
        const char* name;
        bool verified_exists;
        bool program_is_a_folder;
        bool program_exists;
    };
    for (const Row& row : {Row{"verified_missing", false, false, true}, Row{"program_is_a_folder", true, true, true},
                           Row{"program_missing", true, false, false}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto program = dir / "morvane-launcher";
        const auto verified = dir / "morvane-launcher-next.part";
        if (row.program_is_a_folder)
            fs::create_directories(program / "inside");
        else if (row.program_exists)
            write_file(program, "old program");
        if (row.verified_exists)
            write_file(verified, "new program");

        auto replaced = platform::replace_and_restart(program, verified);
        ASSERT_FALSE(replaced);
        // What went wrong, for the caller's "Couldn't update the launcher: "
        // to stand before: no prefix of its own.
        EXPECT_FALSE(replaced.error().empty());
        EXPECT_EQ(replaced.error().find("Couldn't"), std::string::npos) << replaced.error();
        EXPECT_EQ(replaced.error().find('\n'), std::string::npos);
        EXPECT_FALSE(fs::exists(verified));
        if (row.program_is_a_folder) {
            EXPECT_TRUE(fs::is_directory(program / "inside"));
        } else if (row.program_exists) {
            EXPECT_EQ(read_file(program), "old program");
        }
    }
}

TEST(ReplacedProgram, IsTheProgramWithOldAddedAndIsRemovedWhenThere)
{
    TempDir dir;
    const auto program = dir / "morvane-launcher";
    EXPECT_EQ(platform::replaced_program_path(program), dir / "morvane-launcher.old");
    write_file(dir / "morvane-launcher.old", "an earlier launcher");
    platform::remove_replaced_program(program);
    EXPECT_FALSE(fs::exists(dir / "morvane-launcher.old"));
    platform::remove_replaced_program(program);  // nothing there: nothing happens
}

} // namespace
} // namespace morvane

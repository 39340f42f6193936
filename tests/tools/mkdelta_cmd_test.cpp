/*
 * Tests mkdelta by checking its printed figures and then merging the delta back, so a report that
 * looks right over a broken delta still fails. Some tests call the command functions directly with
 * string streams, which gives exact access to output and errors. Others start the built program
 * through the shell, to check exit statuses, separate output streams and help texts. Each test
 * works in its own temporary directory, and files written by one step, such as a delta, are often
 * the input of the next.
 */
#include "tools/morvane_patch/commands.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/command_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::tools {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// OLD is 46 bytes of o and a 10000 byte run; NEW is 46 bytes of n, the same run and 954 bytes of
// t, 11000 in all. The delta has to carry 46 + 954 = 1000 bytes, and its 1052 bytes leave 52 for
// everything else. The saving is 11000 - 1052 = 9948, or 90.44 %.
TEST(Mkdelta, WritesTheDeltaAndPrintsItsFigures)
{
    TempDir dir;
    std::string kept(10'000, '\0');
    // The bytes run through all 251 values below 251 before they repeat, so the run is neither
    // constant nor dependent on a random seed. The figures stay the same on every run.
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i] = static_cast<char>(i * 7919 % 251);
    write_file(dir / "old.grf", std::string(46, 'o') + kept);
    std::string fresh = std::string(46, 'n') + kept + std::string(954, 't');
    write_file(dir / "new.grf", fresh);

    std::vector<std::string> args{(dir / "old.grf").string(), (dir / "new.grf").string(), (dir / "d.mvnx").string()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run_mkdelta(args, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");

    const std::string report = out.str();
    // Each line is searched for by itself, so the test fixes the wording and the numbers but not
    // the order of the lines.
    for (const char* line : {"head:          46 bytes\n", "copied:        10000 bytes from offset 46 of the old archive\n",
                             "tail:          954 bytes\n", "delta:         1052 bytes\n", "new archive:   11000 bytes\n",
                             "saving:        9948 bytes (90.44 % of the new archive)\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << "missing: " << line << "in:\n" << report;
    }
    EXPECT_NE(report.find("result_sha256: " + sha256_hex(fresh) + "\n"), std::string::npos) << report;

    // The round trip is the real proof: OLD and the delta alone must give back NEW byte for byte.
    auto merged = merge_delta(dir / "d.mvnx", dir / "old.grf", dir / "merged.grf");
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(read_file(dir / "merged.grf"), fresh);
}

// Two halves of NEW swapped: version 3 copies both, whatever --format says
// about the version, the merge rebuilds NEW.
TEST(Mkdelta, WritesTheVersionItIsAskedFor)
{
    TempDir dir;
    // The halves repeat with different periods, 251 and 241 bytes, so the two contents differ and
    // a copy has to come from the right half.
    std::string a(6000, '\0');
    std::string b(6000, '\0');
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>(i * 7919 % 251);
        b[i] = static_cast<char>(i * 104729 % 241);
    }
    // NEW starts with b, which lies at offset 6000 in OLD, followed by a from offset 0. A single
    // copied run can cover just one of them.
    write_file(dir / "old.grf", a + b);
    write_file(dir / "new.grf", b + a);
    // Version 2 copies b from offset 6000 and carries a as a 6000 byte tail. Version 3 needs two
    // copy operations, 6000 + 6000 = 12000 bytes, and carries nothing. With no option the version
    // is 2, while auto picks 3 for this input. Both ways of writing an option, with a space and
    // with an equals sign, are used.
    struct Row {
        std::vector<std::string> options;
        std::vector<std::string> lines;
    } rows[] = {
        {{}, {"version:       2\n", "copied:        6000 bytes from offset 6000 of the old archive\n"}},
        {{"--format", "2"}, {"version:       2\n", "tail:          6000 bytes\n"}},
        {{"--format", "3", "--block-size", "64"},
         {"version:       3\n", "operations:    2\n", "copied:        12000 bytes from the old archive\n",
          "carried:       0 bytes\n"}},
        {{"--format=auto", "--block-size", "64"}, {"version:       3\n"}},
    };
    for (const Row& row : rows) {
        // The first row has no options, so element 1 may only be read after the test for empty.
        SCOPED_TRACE(row.options.empty() ? "default" : row.options[1]);
        std::vector<std::string> args{(dir / "old.grf").string(), (dir / "new.grf").string(),
                                      (dir / "d.mvnx").string()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        std::ostringstream out;
        std::ostringstream err;
        // All rows write to the same d.mvnx. ASSERT ends the test when a run fails, so the merge
        // below never works on a delta left by the row before.
        ASSERT_EQ(run_mkdelta(args, out, err), 0) << err.str();
        for (const std::string& line : row.lines)
            EXPECT_NE(out.str().find(line), std::string::npos) << "missing: " << line << "in:\n" << out.str();
        auto merged = merge_delta(dir / "d.mvnx", dir / "old.grf", dir / "merged.grf");
        ASSERT_TRUE(merged) << merged.error();
        EXPECT_EQ(read_file(dir / "merged.grf"), b + a);
    }
}

TEST(Mkdelta, BadArgumentsFailWithOneLine)
{
    TempDir dir;
    // Three bytes are enough for the size rule: a block of 4 is already wider than OLD.
    write_file(dir / "old.grf", "old");
    write_file(dir / "new.grf", "new");
    const std::string old_grf = (dir / "old.grf").string();
    const std::string new_grf = (dir / "new.grf").string();
    const std::string out_path = (dir / "d.mvnx").string();
    // The bound is 16777216, and one more must fail. Both oversized blocks are wider than the 3
    // byte OLD as well, but the expected message names the fixed bound, so that one is checked
    // first.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string error_contains;
    } rows[] = {
        {"two paths", {old_grf, new_grf}, "expected three paths"},
        {"four paths", {old_grf, new_grf, out_path, out_path}, "expected three paths"},
        {"missing old", {(dir / "absent").string(), new_grf, out_path}, "Can't read old archive "},
        {"zero block", {old_grf, new_grf, out_path, "--block-size", "0"}, "--block-size must be at least 1"},
        {"block not a number", {old_grf, new_grf, out_path, "--block-size=big"}, "--block-size must be a whole number"},
        {"unknown option", {old_grf, new_grf, out_path, "--fast"}, "Unknown option: --fast"},
        {"format four", {old_grf, new_grf, out_path, "--format", "4"}, "--format must be 2, 3 or auto, not 4"},
        {"format in words", {old_grf, new_grf, out_path, "--format=three"}, "--format must be 2, 3 or auto, not three"},
        // A block wider than OLD only costs memory, and the search allocates
        // twice the block before it looks at OLD.
        {"block wider than old", {old_grf, new_grf, out_path, "--block-size", "4"},
         "--block-size must not exceed the size of OLD (3 bytes)"},
        {"block beyond any use", {old_grf, new_grf, out_path, "--block-size=4294967295"},
         "--block-size must be at most "},
        {"block just beyond the bound", {old_grf, new_grf, out_path, "--block-size=16777217"},
         "--block-size must be at most 16777216"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The command runs inside the test process, with its status and both outputs collected for
        // the checks.
        CommandRun run = run_command(run_mkdelta, row.args);
        expect_refused(run, row.error_contains);
        // A refused call prints no part of a report, only its error.
        EXPECT_EQ(run.out, "");
    }
    // One check after the loop is enough, since no row may create the file: had any left a delta
    // behind, it would still be here.
    EXPECT_FALSE(fs::exists(dir / "d.mvnx"));
}

// The program itself: statuses and streams as a shell script sees them.
TEST(MorvanePatchProgram, ExitsWithOneOnErrorsAndZeroOnSuccess)
{
    TempDir dir;
    write_file(dir / "old.grf", std::string(4096, 'a'));
    write_file(dir / "new.grf", std::string(4096, 'a') + "more");
    // The path of the built program is a macro that has to be defined when the test is compiled.
    const std::string exe = MORVANE_PATCH_EXE;
    const std::string d = dir.path().string();
    // The order of the rows matters: manifest add reads the d.mvnx that the mkdelta row wrote. The
    // failing mkdelta names e.mvnx instead, which keeps it away from that file.
    struct Row {
        const char* name;
        std::string args;
        int status;
    } rows[] = {
        {"no command", "", 1},
        {"unknown command", "frobnicate", 1},
        {"help", "help", 0},
        {"mkdelta", "mkdelta " + d + "/old.grf " + d + "/new.grf " + d + "/d.mvnx", 0},
        {"mkdelta of a missing file", "mkdelta " + d + "/absent " + d + "/new.grf " + d + "/e.mvnx", 1},
        {"manifest add", "manifest add " + d + "/m.json " + d + "/d.mvnx --seq 7 --kind merge --result " + d + "/new.grf", 0},
        {"manifest add without seq", "manifest add " + d + "/m.json " + d + "/d.mvnx", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The two streams go to separate files, so a message on the wrong one is noticed. Each run
        // overwrites the files of the run before.
        std::string command = exe + " " + row.args + " >" + d + "/out.txt 2>" + d + "/err.txt";
        int raw = std::system(command.c_str());
        // What std::system returns is platform dependent; on POSIX it is a wait status, where an
        // exit with 1 usually shows up as 256. It has to be converted before it is compared.
        EXPECT_EQ(test::system_exit_status(raw), row.status);
        std::string err = read_file(dir / "err.txt");
        if (row.status == 0) {
            EXPECT_EQ(err, "");
            EXPECT_NE(read_file(dir / "out.txt"), "");
        } else {
            // Exactly one newline means one complete line: an empty error, a message without its
            // line end and a second line all fail.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// Help must win over missing or incomplete arguments. For example, "mkdelta a b -h" has two of
// three paths and "manifest add" with only a manifest lacks the patch and --seq, yet both print
// the usage and exit with 0.
TEST(MorvanePatchProgram, EveryCommandPrintsItsUsageForHelp)
{
    TempDir dir;
    const std::string exe = MORVANE_PATCH_EXE;
    const std::string d = dir.path().string();
    // Asking manifest verify for help gives the usage that begins with manifest sign, so these two
    // share one text.
    struct Row {
        std::string args;
        std::string usage;  // the first line printed
    } rows[] = {
        {"help", "usage: morvane-patch COMMAND ..."},
        {"--help", "usage: morvane-patch COMMAND ..."},
        {"check --help", "morvane-patch check [--dir DIR] [--json] [--public-key TEXT]"},
        {"check -h", "morvane-patch check [--dir DIR] [--json] [--public-key TEXT]"},
        {"apply --dir x --help", "morvane-patch apply [--dir DIR] [--public-key TEXT]"},
        {"apply -h", "morvane-patch apply [--dir DIR] [--public-key TEXT]"},
        {"mkdelta --help", "morvane-patch mkdelta OLD NEW OUT [--format 2|3|auto] [--block-size N] [--max-head BYTES]"},
        {"mkdelta a b -h", "morvane-patch mkdelta OLD NEW OUT [--format 2|3|auto] [--block-size N] [--max-head BYTES]"},
        {"manifest --help", "morvane-patch manifest add MANIFEST PATCH --seq N [options]"},
        {"manifest add --help", "morvane-patch manifest add MANIFEST PATCH --seq N [options]"},
        {"manifest add " + d + "/m.json -h", "morvane-patch manifest add MANIFEST PATCH --seq N [options]"},
        {"manifest sign --help", "morvane-patch manifest sign MANIFEST --key PRIVATE_KEY_FILE"},
        {"manifest verify " + d + "/m.json -h", "morvane-patch manifest sign MANIFEST --key PRIVATE_KEY_FILE"},
        {"keygen -h", "morvane-patch keygen PRIVATE_KEY_FILE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        std::string command = exe + " " + row.args + " >" + d + "/out.txt 2>" + d + "/err.txt";
        int raw = std::system(command.c_str());
        EXPECT_EQ(test::system_exit_status(raw), 0);
        EXPECT_EQ(read_file(dir / "err.txt"), "");
        std::string out = read_file(dir / "out.txt");
        // A Windows console program writes its line ends as CR LF.
        std::erase(out, '\r');
        // Only the first line is compared, so the rest of a help text may change freely. If there
        // is no line end, substr takes the whole output.
        EXPECT_EQ(out.substr(0, out.find('\n')), row.usage) << out;
    }
    // Two rows name m.json along with a help flag, and neither may create it.
    EXPECT_FALSE(fs::exists(dir / "m.json"));
}

// "-h" as the value of an option is that value, not a request for help.
TEST(MorvanePatchProgram, HelpFlagAsAnOptionsValueIsAValue)
{
    TempDir dir;
    write_file(dir / "p.grf", "grf");
    // Called directly, run_manifest gets its arguments from the subcommand on, without the program
    // name or the word manifest.
    std::vector<std::string> args{"add", (dir / "m.json").string(), (dir / "p.grf").string(), "--seq", "1",
                                  "--notes", "-h"};
    std::ostringstream out;
    std::ostringstream err;
    // Status 0 is not proof enough, because a request for help also ends with 0. The manifest read
    // next settles it: help would not have written one.
    ASSERT_EQ(run_manifest(args, out, err), 0) << err.str();
    // The search is in the raw text, so it also relies on the single space written after the
    // colon.
    EXPECT_NE(read_file(dir / "m.json").find("\"notes\": \"-h\""), std::string::npos);
}

} // namespace
} // namespace morvane::tools

#include "patching/manifest/patch_path.hpp"

#include "patching/plain_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using namespace std::string_literals;

struct Row {
    std::string path;
    bool safe;
};

void expect_rule(const char* what, std::initializer_list<Row> rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(what) + ": " + escape_controls(row.path));
        EXPECT_EQ(is_safe_patch_path(row.path), row.safe);
    }
}

TEST(IsSafePatchPath, KeepsManifestPathsInsideTheGameFolder)
{
    expect_rule("plain names, folders and dot components", {
        {"a.grf", true}, {"data/a.grf", true}, {"data\\a.grf", true}, {"./a.grf", true}, {"a//b.grf", true},
        {"a/./b", true}, {"..a/b", true}, {".hidden", true}, {"a. b", true}, {" a/b", false},
        {"a b.grf", true}, {"\xC3\xA9t\xC3\xA9.grf", true}, {"a\xC2\xA0" "b", true},
        // Look-alikes and case twins are names of their own.
        {"m\xD0\xB0in.grf", true}, {"MAIN.GRF", true}, {"Save/slot1.dat", true},
        {std::string(300, 'a') + ".grf", true},
    });
    expect_rule("leaving the folder", {
        {"..", false}, {"../a", false}, {"a/../b", false}, {"a\\..\\b", false}, {"a/..", false},
        {"/etc/passwd", false}, {"\\a.grf", false}, {"//server/share", false}, {"\\\\?\\C:\\x", false},
        {"\\\\.\\COM1", false},
    });
    expect_rule("control characters, line breaks, white space at the ends, bad UTF-8", {
        {"a\0"s, false}, {"..\0"s, false}, {"\0"s, false}, {"a\0/../../x"s, false}, {"a\x01", false},
        {"a\x1f.grf", false}, {"a\x7f", false}, {"a\r\nb", false}, {" a.grf", false}, {"a.grf ", false},
        {"\ta.grf", false}, {"sub/a.grf\t", false}, {"\xC2\xA0" "a.grf", false}, {"a.grf\xE3\x80\x80", false},
        {"a\xC2\x85" "b", false}, {"a\xC2\x9F" "b", false}, {"a\xE2\x80\xA8" "b", false},
        {"a\xE2\x80\xA9" "b", false}, {"a\xff.grf", false}, {"\xC0\xAF" "x", false}, {"\xED\xA0\x80", false},
    });
    expect_rule("a name that names no file", {
        {"", false}, {".", false}, {"./", false}, {"a/", false}, {"sub/.", false}, {"sub\\", false},
    });
    expect_rule("a drive or a stream in any component", {
        {"C:", false}, {"c:a.grf", false}, {"C:\\a.grf", false}, {"z:/a", false}, {"1:x", false},
        {"ab:c", false}, {"./C:evil.txt", false}, {".\\Z:x", false}, {"sub/C:x.grf", false},
        {"a.grf:hidden", false}, {"a.grf::$DATA", false}, {"sub:x/a.grf", false},
    });
    expect_rule("characters Windows does not allow in a name", {
        {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a|b.grf", false}, {"a?.grf", false}, {"*.grf", false},
    });
    expect_rule("Windows device names", {
        {"COM1.txt", false}, {"aux.grf", false}, {"com9", false}, {"LPT1", false}, {"CON", false}, {"nul", false},
        {"NuL.tar.gz", false}, {"prn.grf", false}, {"CONIN$", false}, {"conout$.txt", false}, {"com0", false},
        {"lpt0.x", false}, {"sub/nul", false}, {"AUX/x.grf", false}, {"NUL .txt", false},
        {"COM\xC2\xB9", false}, {"lpt\xC2\xB2.grf", false}, {"Com\xC2\xB3.txt", false},
        {"CON\xC4\xB1N$", false},
        {"console.grf", true}, {"com10", true}, {"comx", true}, {"nully.grf", true}, {"auxiliary/x", true},
        {"lpt", true}, {"my.con", true}, {"con_data.grf", true}, {"COM\xC2\xB4", true},
    });
    expect_rule("other spellings of an existing name: trailing dot or space, 8.3 short names", {
        {"main.grf.", false}, {"main.grf..", false}, {"..a/b..", false}, {"sub./x", false}, {"sub /x", false}, {"...", false},
        {"a/...", false}, {"MORVAN~1.GRF", false}, {"morvan~1.grf", false}, {"DATA~1.INI", false},
        {"MORVA~AB.GRF", false}, {"PROGRA~1/x.grf", false}, {"LAUNCH~1.JSO", false}, {"~", false},
        {"old~backup.grf", true}, {"a~1.longer", true}, {"a~1.b.c", true}, {"~tilde~names~.grf", true},
        {"[1]^~x.txt", true}, {"a b~1.grf", true}, {"a^~1.grf", false},
    });
    expect_rule("the launcher's own files, in any folder and any spelling", {
        {"launcher.json", false}, {"LAUNCHER.JSON", false}, {"sub/launcher.json", false}, {"./Launcher.Json", false},
        {"morvane_patch.json", false}, {"morvane_patch.j\xC5\xBFon", false}, {"launcher.json.tmp", false},
        {"morvane_patch.json.tmp/x", false}, {"data.ini.tmp", false}, {"DATA.INI.TMP/x", false},
        {"data.\xC4\xB1ni.tmp", false}, {"a.grf.part", false}, {"a.grf.Part.Meta", false}, {"x.PART/y", false}, {"main.grf.merged", false},
        {"launcher.json.bak", true}, {"my_launcher.json", true}, {"part", true}, {"a.parts", true}, {"a.meta", true},
        {"merged/x.grf", true}, {"data.ini", true}, {"data.ini.bak", true}, {"data.tmp", true},
    });
}

// data.ini holds the archive list: no archive may be installed or merged
// under its name, wherever a spelling reaches it; a file elsewhere may be
// called data.ini.
TEST(IsSafePatchPath, AnArchiveIsNeverTheArchiveList)
{
    const struct {
        std::string path;
        bool list;
        bool archive;
    } rows[] = {
        {"data.ini", true, false},    {"DATA.INI", true, false},      {"./data.ini", true, false},
        {".\\Data.Ini", true, false}, {"data.\xC4\xB1ni", true, false}, {"a.grf", false, true},
        {"sub/data.ini", false, true}, {"data.ini.bak", false, true},  {"data.ini.tmp", false, false},
        {"..\\data.ini", false, false}, {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_archive_list_path(row.path), row.list);
        EXPECT_EQ(is_safe_archive_path(row.path), row.archive);
    }
}

} // namespace
} // namespace morvane

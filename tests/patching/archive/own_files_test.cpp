// The launcher's own files, data.ini, the state and a download's note, when
// their name holds something else: a pipe, a link to a device that never
// ends, a folder, or a file too large to be one of them. Each reader goes on
// at once without waiting for a writer and without growing, reads nothing,
// and what is under the name stays as it was: data.ini's edit is refused
// with one line, the state reads as none, the note as missing.

#include "patching/archive/archive_list.hpp"
#include "patching/delivery/part_note.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/manifest/own_files.hpp"
#include "patching/platform/file_io.hpp"
#include "tests/support/system.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

enum class Planted { pipe, endless_device, folder, too_large };

const char* name_of(Planted how)
{
    switch (how) {
    case Planted::pipe: return "Pipe";
    case Planted::endless_device: return "LinkToAnEndlessDevice";
    case Planted::folder: return "Folder";
    case Planted::too_large: return "TooLarge";
    }
    return "";
}

// Puts `how` under `path`; a file too large is `text` padded with spaces to
// one byte past `bound`. False when this system cannot make it.
bool plant(Planted how, const fs::path& path, const std::string& text, std::uint64_t bound)
{
    switch (how) {
    case Planted::pipe: return test::make_fifo(path);
    case Planted::endless_device: return test::link_to_endless_device(path);
    case Planted::folder: return fs::create_directory(path);
    case Planted::too_large: write_file(path, text + std::string(bound + 1 - text.size(), ' ')); return true;
    }
    return false;
}

// What is under the name now: its type, and a file's contents.
std::string what_is(const fs::path& path)
{
    auto status = fs::symlink_status(path);
    if (status.type() == fs::file_type::regular)
        return "file:" + read_file(path);
    return "type " + std::to_string(static_cast<int>(status.type()));
}

const std::string list_text = "[Data]\r\n1=a.grf\r\n";
const std::string state_text = "{\"applied_seq\": 5}";
const std::string note_text =
    "{\"url\":\"http://127.0.0.1/p/a.grf\",\"validator\":\"\\\"v1\\\"\",\"sha256\":\"\",\"size\":0}";

TEST(OwnFiles, AreReadOnlyAsRegularFilesWithinTheirBounds)
{
    const std::string refused = "Couldn't update data.ini: " + std::string(fileio::not_a_regular_file);
    std::string not_made;
    for (Planted how : {Planted::pipe, Planted::endless_device, Planted::folder, Planted::too_large}) {
        SCOPED_TRACE(name_of(how));
        test::TempDir dir;

        // data.ini: the edit that must write is refused; the one that finds
        // no list leaves it alone.
        auto data_ini = dir / "data.ini";
        if (!plant(how, data_ini, list_text, data_ini_size_limit)) {
            not_made += std::string(" ") + name_of(how);
            continue;
        }
        auto before = what_is(data_ini);
        Result<void> put;
        Result<void> drop;
        EXPECT_TRUE(test::finishes_without_a_writer(data_ini, [&] {
            put = put_archive_first(dir.path(), "new.grf", "main.grf");
            drop = drop_archives(dir.path(), {"a.grf"});
        }));
        EXPECT_EQ(put ? "" : put.error(),
                  how == Planted::too_large ? "Couldn't update data.ini: the file is larger than 4 MiB" : refused);
        EXPECT_TRUE(drop);
        EXPECT_EQ(what_is(data_ini), before);
        EXPECT_FALSE(fs::exists(dir / "data.ini.tmp"));

        // The state reads as none. A save replaces only a regular file (one
        // too large to be a state, as any state that does not decode).
        auto state = dir / state_file_name;
        ASSERT_TRUE(plant(how, state, state_text, state_file_size_limit));
        before = what_is(state);
        std::uint32_t applied = 99;
        EXPECT_TRUE(test::finishes_without_a_writer(state, [&] { applied = load_applied_seq(dir.path()); }));
        EXPECT_EQ(applied, 0u);
        if (how != Planted::endless_device) {
            EXPECT_TRUE(test::finishes_without_a_writer(state, [&] { save_applied_seq(dir.path(), 7); }));
            if (how == Planted::too_large)
                EXPECT_EQ(load_applied_seq(dir.path()), 7u);
            else
                EXPECT_EQ(what_is(state), before);
        }

        // A note is missing: the download starts over.
        auto note = dir / "a.grf.part.meta";
        ASSERT_TRUE(plant(how, note, note_text, 64 * 1024));
        std::optional<PartMeta> meta = PartMeta{};
        EXPECT_TRUE(test::finishes_without_a_writer(note, [&] { meta = load_part_meta(note); }));
        EXPECT_FALSE(meta);
    }
    // The same texts within their bounds are read, so each row above was
    // refused for what is under the name alone.
    test::TempDir dir;
    write_file(dir / "data.ini", list_text);
    write_file(dir / state_file_name, state_text);
    write_file(dir / "a.grf.part.meta", note_text);
    EXPECT_EQ(read_archive_list(dir / "data.ini"), std::vector<std::string>{"a.grf"});
    EXPECT_EQ(load_applied_seq(dir.path()), 5u);
    EXPECT_TRUE(load_part_meta(dir / "a.grf.part.meta"));
    // Windows has no pipe in its folders and no endless device to link to.
    if (!not_made.empty())
        MORVANE_SKIP_OR_FAIL("this system cannot make" << not_made);
}

} // namespace
} // namespace morvane

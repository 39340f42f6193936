// A game folder on a small tmpfs: a step that would not fit is refused before
// its first byte, with one line naming what it needs and what is free, and
// the archive, the state and the free space stay as they were. A merge or a
// full copy that fails while it writes leaves nothing of itself behind. And
// a delta that declares another size than the patch list gives is refused
// before anything is written. Mounting needs root (or the capability);
// elsewhere the tmpfs cases are skipped.

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/patch_server.hpp"
#include "tests/support/system.hpp"
#include "tests/support/needs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

std::string pattern(std::size_t size, char seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return out;
}

// A tmpfs of `megabytes` mounted on `folder` for the lifetime of the object.
class SmallDisk {
public:
    SmallDisk(const fs::path& folder, int megabytes) : m_folder(folder)
    {
        fs::create_directories(folder);
        std::string options = "size=" + std::to_string(megabytes) + "m";
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return m_mounted; }

private:
    fs::path m_folder;
    bool m_mounted = false;
};

// Bytes the file takes on the disk, not its length.
std::uint64_t allocated(const fs::path& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.insert(item.path().filename().string());
    return names;
}

// A game folder with main.grf, a launcher folder and a patch server.
class Game {
public:
    Game() { fs::create_directories(launcher); }

    PatchEntry merge(std::uint32_t seq, const std::string& name, const std::string& body)
    {
        server.put("/p/" + name, {body, "", ""});
        PatchEntry e;
        e.seq = seq;
        e.name = name;
        e.kind = "merge";
        e.sha256 = sha256_hex(body);
        e.size = body.size();
        return e;
    }

    PatchEntry overlay(std::uint32_t seq, const std::string& name, const std::string& body)
    {
        PatchEntry e = merge(seq, name, body);
        e.kind = "overlay";
        return e;
    }

    FullCopy full(std::uint32_t seq, const std::string& name, const std::string& body)
    {
        server.put("/p/" + name, {body, "", ""});
        return {"main.grf", seq, name, body.size(), sha256_hex(body)};
    }

    void publish(const std::vector<PatchEntry>& entries, const std::vector<FullCopy>& copies = {})
    {
        std::string json = R"({"base_grf":"main.grf","patches":[)";
        for (std::size_t i = 0; i < entries.size(); ++i)
            json += (i ? "," : "") + patch_entry_json(entries[i]);
        json += "],\"full\":" + full_copies_json(copies) + "}";
        server.put("/p/manifest.json", {json, "", ""});
    }

    Result<void> run()
    {
        DownloadSettings settings;
        settings.sleep = [](std::chrono::milliseconds) {};
        return apply_updates({server.url("/p/manifest.json"), game, launcher}, {}, {}, settings);
    }

    test::TempDir root;
    fs::path game = root / "game";
    fs::path launcher = root / "launcher";
    test::PatchServer server;
};

std::string short_of(const char* need, const char* free)
{
    return std::string("Not enough free space on the game's drive: the update needs ") + need + ", " + free +
           " is free.";
}

// Copies 3 MiB from offset 1: the archive's bytes move, so the result is
// written beside it.
std::string big_copy_delta()
{
    DeltaFields fields{.target_size = 3u << 20, .copy_offset = 1, .copy_len = 3u << 20};
    return encode_delta_front(fields, {});
}

// Keeps the whole 4 MiB archive where it is and appends a 1.5 MiB tail:
// written in place.
std::string big_tail_delta()
{
    std::string tail = pattern(3 << 19, 't');
    DeltaFields fields{.target_size = (4u << 20) + tail.size(), .copy_offset = 0, .copy_len = 4u << 20};
    return encode_delta_front(fields, {}) + tail;
}

// A version 3 delta that copies the first `range` bytes of the archive
// `copies` times: a small file that declares a result of range * copies.
std::string repeating_v3_delta(std::uint64_t range, std::uint64_t copies)
{
    DeltaV3Table table;
    for (std::uint64_t i = 0; i < copies; ++i)
        table.add_copy(0, range);
    return encode_delta_v3_front(table.total(), table);
}

// What the server offers; `sparse_archive` > 0: main.grf is a file of that
// length that holds no data (it takes no room), else 4 MiB of bytes, or
// none at all when `no_archive`.
struct RefusalCase {
    const char* name;
    std::function<void(Game&)> publish;
    std::string line;
    std::set<std::string> kept;  // the parts left in the game folder for the next run
    std::uint64_t sparse_archive = 0;
    bool no_archive = false;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedBeforeWriting : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedBeforeWriting, NamesBothSizesAndChangesNothing)
{
    const RefusalCase& c = GetParam();
    Game g;
    SmallDisk disk(g.game, 6);
    if (!disk.mounted())
        MORVANE_SKIP_OR_FAIL("cannot mount a tmpfs here");
    const std::string main_grf = pattern(4 << 20, 'm');
    const fs::path grf = g.game / "main.grf";
    if (c.sparse_archive > 0) {
        write_file(grf, "");
        fs::resize_file(grf, c.sparse_archive);
    } else if (!c.no_archive) {
        write_file(grf, main_grf);
    }
    c.publish(g);
    auto before = fileio::free_space(g.game);
    ASSERT_TRUE(before) << before.error();

    auto result = g.run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.line);
    if (c.no_archive) {
        EXPECT_FALSE(fs::exists(grf));
    } else if (c.sparse_archive > 0) {
        EXPECT_EQ(fs::file_size(grf), c.sparse_archive);
    } else {
        EXPECT_TRUE(read_file(grf) == main_grf);
    }
    EXPECT_EQ(load_applied_seq(g.launcher), 0u);
    // Nothing but the archive and the verified parts a later run uses, and
    // the free space less those parts.
    std::set<std::string> expected = c.kept;
    if (!c.no_archive)
        expected.insert("main.grf");
    EXPECT_EQ(names_in(g.game), expected);
    std::uint64_t parts = 0;
    for (const std::string& part : c.kept)
        parts += allocated(g.game / part);
    auto after = fileio::free_space(g.game);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after + parts, *before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedBeforeWriting, ::testing::Values(
    // 4 MiB installed on a 6 MiB disk, 3 MiB to merge beside it.
    RefusalCase{"MergedArchiveDoesNotFit",
                [](Game& g) { g.publish({g.merge(1, "main.delta", big_copy_delta())}); },
                short_of("3 MB", "1 MB"), {"main.delta.part"}},
    // 4 MiB installed and 1.5 MiB downloaded: 0.5 MiB left for a 1.5 MiB tail in place.
    RefusalCase{"TailInPlaceDoesNotFit",
                [](Game& g) { g.publish({g.merge(1, "main.delta", big_tail_delta())}); },
                short_of("2 MB", "0 MB"), {"main.delta.part"}},
    // 4 MiB installed, and a 3 MiB download of a new version of it.
    RefusalCase{"DownloadDoesNotFit",
                [](Game& g) { g.publish({g.overlay(1, "main.grf", pattern(3 << 20, 'n'))}); },
                short_of("3 MB", "2 MB"), {}},
    // A small delta declaring 1 TiB, merged alone and in a run.
    RefusalCase{"VersionThreeDeltaOfATebibyte",
                [](Game& g) { g.publish({g.merge(1, "huge.delta", repeating_v3_delta(GiB, 1024))}); },
                short_of("1024.0 GB", "0.0 GB"), {"huge.delta.part"}, GiB},
    RefusalCase{"VersionThreeDeltaOfATebibyteInARun",
                [](Game& g) {
                    g.publish({g.merge(1, "same.delta", repeating_v3_delta(GiB, 1)),
                               g.merge(2, "huge.delta", repeating_v3_delta(GiB, 1024))});
                },
                short_of("1024.0 GB", "0.0 GB"), {"same.delta.part", "huge.delta.part"}, GiB},
    // The archive is missing, so its full copy comes first, and it is larger
    // than the disk.
    RefusalCase{"FullCopyDoesNotFit",
                [](Game& g) {
                    g.publish({g.merge(1, "main.delta", big_copy_delta())},
                              {g.full(1, "main-full.grf", pattern(7 << 20, 'f'))});
                },
                "Couldn't repair main.grf: " + short_of("7 MB", "6 MB"), {}, 0, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

// The tmpfs's own size, as the file layer reads it.
TEST(SmallDiskSpace, FreeSpaceIsWhatTheDiskHasLeft)
{
    test::TempDir root;
    SmallDisk disk(root / "game", 8);
    if (!disk.mounted())
        MORVANE_SKIP_OR_FAIL("cannot mount a tmpfs here");
    EXPECT_EQ(fileio::free_space(root / "game"), 8 * MiB);
    write_file(root / "game" / "a.grf", pattern(MiB, 'a'));
    EXPECT_EQ(fileio::free_space(root / "game" / "a.grf"), 7 * MiB);
}

// A write that fails half-way, as on a disk that fills up meanwhile (here a
// cap on the size of any file this process writes): the run ends with the
// disk's line, and neither GRF.merged nor the copy's part stays behind.
struct MidWriteCase {
    const char* name;
    std::function<void(Game&)> publish;
    std::string line;
    std::set<std::string> left;  // the game folder afterwards
    bool no_archive = false;
};

void PrintTo(const MidWriteCase& c, std::ostream* os) { *os << c.name; }

class FailsMidWrite : public ::testing::TestWithParam<MidWriteCase> {};

TEST_P(FailsMidWrite, LeavesNothingOfItselfBehind)
{
    const MidWriteCase& c = GetParam();
    Game g;
    fs::create_directories(g.game);
    const std::string main_grf = pattern(4 << 20, 'm');
    if (!c.no_archive)
        write_file(g.game / "main.grf", main_grf);
    c.publish(g);

    test::FileSizeLimit limit(MiB);
    if (!limit.active())
        MORVANE_SKIP_OR_FAIL("no file size limit here");
    auto result = g.run();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.line);
    if (!c.no_archive) {
        EXPECT_TRUE(read_file(g.game / "main.grf") == main_grf);
    }
    EXPECT_EQ(names_in(g.game), c.left);
    EXPECT_EQ(load_applied_seq(g.launcher), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailsMidWrite, ::testing::Values(
    MidWriteCase{"LoneMerge",
                 [](Game& g) { g.publish({g.merge(1, "main.delta", big_copy_delta())}); },
                 "Disk write failed: File too large", {"main.grf", "main.delta.part"}},
    MidWriteCase{"VersionThreeLoneMerge",
                 [](Game& g) { g.publish({g.merge(1, "twice.delta", repeating_v3_delta(4 * MiB, 2))}); },
                 "Disk write failed: File too large", {"main.grf", "twice.delta.part"}},
    MidWriteCase{"MergeRun",
                 [](Game& g) {
                     g.publish({g.merge(1, "same.delta", repeating_v3_delta(4 * MiB, 1)),
                                g.merge(2, "twice.delta", repeating_v3_delta(4 * MiB, 2))});
                 },
                 "Disk write failed: File too large", {"main.grf", "same.delta.part", "twice.delta.part"}},
    MidWriteCase{"FullCopy",
                 [](Game& g) {
                     g.publish({g.merge(1, "main.delta", big_copy_delta())},
                               {g.full(1, "main-full.grf", pattern(3 << 20, 'f'))});
                 },
                 "Couldn't repair main.grf: Disk write failed: File too large", {}, true}),
    [](const ::testing::TestParamInfo<MidWriteCase>& row) { return std::string(row.param.name); });

// A delta whose declared result is not the result_size of its entry is
// refused before anything is written, its part dropped; a matching or
// absent result_size changes nothing.
TEST(ResultSize, AMismatchIsRefusedBeforeAnythingIsWritten)
{
    const std::string archive = pattern(64 << 10, 'm');
    const std::string tail_a = pattern(1000, 'a');
    const std::string tail_b = pattern(2000, 'b');
    auto append = [&](std::uint64_t kept, const std::string& tail) {
        DeltaFields fields{.target_size = kept + tail.size(), .copy_offset = 0, .copy_len = kept};
        return encode_delta_front(fields, {}) + tail;
    };
    const std::uint64_t size_a = archive.size() + tail_a.size();
    const std::uint64_t size_b = size_a + tail_b.size();
    struct Row {
        const char* name;
        std::vector<std::optional<std::uint64_t>> listed;  // result_size of each entry
        std::string line;                                  // empty: installed
    } rows[] = {
        {"absent", {std::nullopt}, ""},
        {"equal", {size_a}, ""},
        {"larger", {size_a + 1}, "a.delta builds an archive of " + std::to_string(size_a) + " bytes, not the " +
                                     std::to_string(size_a + 1) + " bytes the patch list gives — nothing was changed."},
        {"a tebibyte", {std::uint64_t{1} << 40},
         "a.delta builds an archive of " + std::to_string(size_a) + " bytes, not the 1099511627776 bytes the patch "
         "list gives — nothing was changed."},
        {"both equal in a run", {size_a, size_b}, ""},
        {"the second of a run", {size_a, 0}, "b.delta builds an archive of " + std::to_string(size_b) +
                                                 " bytes, not the 0 bytes the patch list gives — nothing was changed."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Game g;
        fs::create_directories(g.game);
        write_file(g.game / "main.grf", archive);
        std::vector<PatchEntry> entries = {g.merge(1, "a.delta", append(archive.size(), tail_a))};
        if (row.listed.size() > 1)
            entries.push_back(g.merge(2, "b.delta", append(size_a, tail_b)));
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i].result_size = row.listed[i];
        g.publish(entries);

        auto result = g.run();

        if (row.line.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(fs::file_size(g.game / "main.grf"), row.listed.size() > 1 ? size_b : size_a);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.line);
        EXPECT_TRUE(read_file(g.game / "main.grf") == archive);
        EXPECT_EQ(load_applied_seq(g.launcher), 0u);
        EXPECT_FALSE(fs::exists(g.game / "main.grf.merged"));
        EXPECT_FALSE(fs::exists(g.game / "morvane_merge.journal"));
        const std::string refused = row.listed.size() > 1 ? "b.delta.part" : "a.delta.part";
        EXPECT_FALSE(fs::exists(g.game / refused));
    }
}

} // namespace
} // namespace morvane

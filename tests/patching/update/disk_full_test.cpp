// A game folder on a small tmpfs that fills up during an update: the run ends
// with the disk's own error line and the archive already installed is intact.
// Mounting needs root (or the capability); elsewhere the test is skipped.

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/update/pipeline.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/needs.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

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

struct DiskFullCase {
    const char* name;
    PatchEntry entry;
    std::string body;
    bool in_place = false;  // written over the archive: no merged file beside it
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, EndsWithTheDiskErrorAndKeepsTheInstalledArchive)
{
    const DiskFullCase& c = GetParam();
    test::TempDir root;
    SmallDisk disk(root / "game", 6);
    if (!disk.mounted())
        MORVANE_SKIP_OR_FAIL("cannot mount a tmpfs here");
    fs::create_directories(root / "launcher");
    std::string main_grf = pattern(4 << 20, 'm');
    write_file(root / "game" / "main.grf", main_grf);

    PatchEntry entry = c.entry;
    entry.sha256 = sha256_hex(c.body);
    test::LoopbackServer server;
    server.server().Get("/p/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"base_grf":"main.grf","patches":[)" + patch_entry_json(entry) + "]}", "application/json");
    });
    server.server().Get("/p/" + entry.name, [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(c.body, "application/octet-stream");
    });
    server.start();

    auto result = apply_updates({server.url("/p/manifest.json"), root / "game", root / "launcher"}, {});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Disk write failed: No space left on device");
    EXPECT_TRUE(read_file(root / "game" / "main.grf") == main_grf);
    EXPECT_FALSE(fs::exists(root / "game" / "morvane_merge.journal"));
    if (c.in_place) {
        EXPECT_FALSE(fs::exists(root / "game" / "main.grf.merged"));
    }
    EXPECT_EQ(load_applied_seq(root / "launcher"), 0u);
}

PatchEntry entry(std::string name, std::string kind)
{
    PatchEntry e;
    e.seq = 1;
    e.name = std::move(name);
    e.kind = std::move(kind);
    return e;
}

// Copies 3 MiB from offset 1: the archive's bytes move, so the result is
// written beside it.
std::string big_copy_delta()
{
    DeltaFields fields{.target_size = 3u << 20, .copy_offset = 1, .copy_len = 3u << 20};
    return encode_delta_front(fields, {});
}

// Keeps the whole archive where it is and appends a 1.5 MiB tail: written in
// place, and the disk fills up during the tail.
std::string big_tail_delta()
{
    std::string tail = pattern(3 << 19, 't');
    DeltaFields fields{.target_size = (4u << 20) + tail.size(), .copy_offset = 0, .copy_len = 4u << 20};
    return encode_delta_front(fields, {}) + tail;
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFull, ::testing::Values(
    // 4 MiB installed, 3 MiB merged beside it on a 6 MiB disk.
    DiskFullCase{"MergedArchiveDoesNotFit", entry("main.delta", "merge"), big_copy_delta()},
    // 4 MiB installed and 1.5 MiB downloaded: 0.5 MiB left for a 1.5 MiB tail in place.
    DiskFullCase{"TailInPlaceDoesNotFit", entry("main.delta", "merge"), big_tail_delta(), true},
    // 4 MiB installed, and a 3 MiB download of a new version of it.
    DiskFullCase{"DownloadDoesNotFit", entry("main.grf", "overlay"), pattern(3 << 20, 'n')}),
    [](const ::testing::TestParamInfo<DiskFullCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace morvane

#include "patching/archive/archive_repair.hpp"

#include "patching/archive/archive_check.hpp"
#include "patching/archive/full_copy.hpp"
#include "patching/delivery/manifest_fetch.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view disk_write_failed = "Disk write failed: ";

// The download's events retold as the repair of the archive: the bar and
// the retry lines stay, the name and the first line change.
ProgressSink repair_events(const FullCopy& copy, const ProgressSink& sink)
{
    if (!sink)
        return {};
    return [&copy, &sink](const PatchProgress& progress) {
        PatchProgress shown = progress;
        shown.phase = "repair";
        shown.name = copy.archive;
        if (progress.message == "Downloading " + copy.name)
            shown.message = "Repairing " + copy.archive;
        sink(shown);
    };
}

} // namespace

Result<ArchiveRecord> install_full_copy(const FullCopy& copy, CopyPurpose purpose, std::uint64_t index,
                                        std::uint64_t count, PatchSources& sources, const fs::path& game_dir,
                                        const ProgressSink& sink, const DownloadSettings& settings)
{
    PatchEntry entry;
    entry.seq = copy.seq;
    entry.name = copy.name;
    entry.sha256 = copy.sha256;
    entry.size = copy.size;
    const bool repair = purpose == CopyPurpose::repair;
    const std::string repair_prefix = repair ? "Couldn't repair " + copy.archive + ": " : std::string();
    // Both the archive and the part are checked before the part's folder is
    // made: nothing is written through a folder link leading outside.
    auto destination = game_path(game_dir, copy.archive);
    if (auto inside = check_folders_inside(game_dir, destination); !inside)
        return fail((repair ? repair_prefix : "Couldn't install " + copy.name + ": ") + std::move(inside).error());
    auto part_path = download_part_path(game_dir, copy.name);
    if (auto inside = check_folders_inside(game_dir, part_path); !inside)
        return fail(repair_prefix + "Can't write to the game folder: " + std::move(inside).error());
    // A copy kept in a folder of its own on the server is downloaded into the
    // same folder here; the folder goes again once it is empty.
    auto folder = part_path.parent_path();
    if (auto made = fileio::create_folders(folder); !made)
        return fail("Can't write to the game folder: " + std::move(made).error());
    // Only ever removes an empty folder: a part kept to continue stays.
    auto tidy = [&] {
        std::error_code ignored;
        if (folder != download_part_path(game_dir, "x").parent_path())
            fs::remove(folder, ignored);
    };
    // The copy is as large as the archive: one the disk could not take, or
    // that cannot be installed, goes before the line is shown, or the disk
    // stays full. One cut by the network stays, to be continued.
    auto discard = [&] {
        fileio::remove_file(download_meta_path(part_path));
        fileio::remove_file(part_path);
        tidy();
    };
    auto part = download_patch(entry, index, count, sources, game_dir, repair ? repair_events(copy, sink) : sink,
                               settings);
    if (!part) {
        if (part.error().starts_with(disk_write_failed))
            discard();
        else
            tidy();
        return fail(repair_prefix + std::move(part).error());
    }
    if (auto synced = fileio::sync_file(*part); !synced) {
        discard();
        return fail(std::string(disk_write_failed) + std::move(synced).error());
    }
    if (auto renamed = fileio::rename_replace(*part, destination); !renamed) {
        discard();
        return fail("Couldn't install " + copy.name + ": " + std::move(renamed).error());
    }
    tidy();
    return ArchiveRecord{copy.archive, copy.size, ascii_lower(copy.sha256), copy.seq};
}

Result<std::vector<ArchiveRepair>> repair_damaged_archives(const std::string& manifest_url, const fs::path& game_dir,
                                                           const fs::path& launcher_dir, const ProgressSink& sink,
                                                           std::string_view public_key,
                                                           const DownloadSettings& settings)
{
    std::vector<ArchiveCheck> damaged;
    for (ArchiveCheck& check : check_archives(game_dir, launcher_dir, sink)) {
        if (check.condition != ArchiveCondition::intact)
            damaged.push_back(std::move(check));
    }
    std::vector<ArchiveRepair> out;
    if (damaged.empty())
        return out;
    auto manifest = fetch_manifest(manifest_url, public_key);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    const std::uint32_t applied_seq = load_applied_seq(launcher_dir);
    // The sources of a run: each folder once, at most max_mirrors mirrors,
    // asked in the order a run asks them.
    PatchSources sources = patch_sources(manifest_url, manifest->mirrors);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const ArchiveRecord& record = damaged[i].record;
        const FullCopy* copy = nullptr;
        if (damaged[i].condition == ArchiveCondition::ahead_of_state) {
            // A copy the list names as recorded holds the merges up to its
            // seq: the next update counts them, nothing to download. One the
            // list no longer names (a copy published with a wrong seq) may
            // lack merges the state counted: a copy at or above applied_seq
            // holds them all.
            if (list_names_copy(manifest->full, record)) {
                out.push_back({record.name, true,
                               record.name + " holds its full copy of seq " + std::to_string(record.seq)
                                   + "; the next update counts the patches up to it"});
                continue;
            }
            copy = full_copy_at_or_above(manifest->full, record.name, applied_seq);
        } else {
            copy = full_copy_for_record(manifest->full, record, applied_seq);
        }
        if (!copy) {
            out.push_back({record.name, false,
                           archive_check_line(damaged[i]) + "; the patch list offers no full copy to repair it"});
            continue;
        }
        auto installed = install_full_copy(*copy, CopyPurpose::repair, i, damaged.size(), sources, game_dir, sink,
                                           settings);
        if (!installed) {
            out.push_back({record.name, false, installed.error()});
            continue;
        }
        // A record that cannot be written leaves the archive repaired; the
        // next check reports it again and costs one more download.
        (void)record_archive(launcher_dir, std::move(*installed));
        out.push_back({record.name, true, "repaired " + record.name + " from " + copy->name});
    }
    return out;
}

} // namespace morvane

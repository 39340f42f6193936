#include "patching/archive/archive_check.hpp"

#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"

#include <memory>

namespace morvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t check_block_size = 1024 * 1024;

struct Hashed {
    std::string sha256;
    std::string error;
};

// Reads the file to its end, at most `size` bytes and one block more: a file
// that grows while it is read shows as a wrong digest, never an endless read.
Hashed hash_with_progress(const fs::path& path, const std::string& name, std::uint64_t size,
                          const ProgressSink& sink, std::uint64_t index, std::uint64_t count)
{
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return {"", file.error()};
    Sha256 digest;
    auto block = std::make_unique<std::byte[]>(check_block_size);
    std::uint64_t done = 0;
    auto percent = [&] { return size == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(size) * 100.0; };
    if (sink)
        sink({"check", name, index, count, 0, "Checking " + name, 0, size});
    while (done <= size) {
        auto got = file->read_some(std::span(block.get(), check_block_size));
        if (!got)
            return {"", got.error()};
        if (*got == 0)
            break;
        digest.update(std::span<const std::byte>(block.get(), *got));
        done += *got;
        if (sink)
            sink({"check", name, index, count, percent(), "", done, size});
    }
    return {digest.finish_hex(), ""};
}

} // namespace

const ArchiveRecord* find_archive_record(std::span<const ArchiveRecord> records, std::string_view name)
{
    for (const ArchiveRecord& record : records) {
        if (ascii_iequals(record.name, name))
            return &record;
    }
    return nullptr;
}

void put_archive_record(std::vector<ArchiveRecord>& records, ArchiveRecord record)
{
    for (ArchiveRecord& kept : records) {
        if (ascii_iequals(kept.name, record.name)) {
            kept = std::move(record);
            return;
        }
    }
    records.push_back(std::move(record));
}

Result<void> record_archive(const fs::path& launcher_dir, ArchiveRecord record)
{
    PatchState state = load_patch_state(launcher_dir);
    put_archive_record(state.archives, std::move(record));
    return save_patch_state(launcher_dir, state);
}

ArchiveCheck check_archive(const fs::path& game_dir, const ArchiveRecord& record, const ProgressSink& sink,
                           std::uint64_t index, std::uint64_t count)
{
    ArchiveCheck check;
    check.record = record;
    auto path = game_path(game_dir, record.name);
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        check.condition = ArchiveCondition::missing;
        return check;
    }
    check.size = fs::file_size(path, ec);
    if (ec) {
        check.condition = ArchiveCondition::unreadable;
        check.error = ec.message();
        return check;
    }
    if (check.size != record.size) {
        check.condition = ArchiveCondition::wrong_size;
        return check;
    }
    Hashed hashed = hash_with_progress(path, record.name, record.size, sink, index, count);
    if (!hashed.error.empty()) {
        check.condition = ArchiveCondition::unreadable;
        check.error = hashed.error;
        return check;
    }
    if (!digest_matches(record.sha256, hashed.sha256) || record.sha256.empty())
        check.condition = ArchiveCondition::wrong_digest;
    return check;
}

std::vector<ArchiveCheck> check_archives(const fs::path& game_dir, const fs::path& launcher_dir,
                                         const ProgressSink& sink)
{
    PatchState state = load_patch_state(launcher_dir);
    std::vector<ArchiveCheck> checks;
    for (std::size_t i = 0; i < state.archives.size(); ++i) {
        ArchiveCheck check = check_archive(game_dir, state.archives[i], sink, i, state.archives.size());
        if (check.condition == ArchiveCondition::intact && check.record.seq > state.applied_seq) {
            check.condition = ArchiveCondition::ahead_of_state;
            check.applied_seq = state.applied_seq;
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

std::string archive_check_line(const ArchiveCheck& check)
{
    const std::string& name = check.record.name;
    switch (check.condition) {
    case ArchiveCondition::intact: return name + ": intact";
    case ArchiveCondition::missing: return name + ": missing from the game folder";
    case ArchiveCondition::wrong_size:
        return name + ": damaged (" + std::to_string(check.size) + " bytes, expected "
               + std::to_string(check.record.size) + ")";
    case ArchiveCondition::wrong_digest: return name + ": damaged (its contents changed)";
    case ArchiveCondition::unreadable: return name + ": can't be read: " + check.error;
    case ArchiveCondition::ahead_of_state:
        return name + ": its record holds patches up to " + std::to_string(check.record.seq)
               + ", past the last one applied (" + std::to_string(check.applied_seq) + ")";
    }
    return name;
}

bool file_matches(const fs::path& path, std::uint64_t size, std::string_view sha256)
{
    if (sha256.empty())
        return false;
    std::error_code ec;
    auto found = fs::file_size(path, ec);
    if (ec || (size != 0 && found != size))
        return false;
    auto digest = sha256_file(path);
    return digest && digest_matches(sha256, digest->sha256);
}

} // namespace morvane

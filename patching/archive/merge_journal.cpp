#include "patching/archive/merge_journal.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace morvane {
namespace {

using fileio::File;
namespace fs = std::filesystem;

constexpr std::string_view journal_magic = "MVNJ";
constexpr std::uint32_t journal_version = 1;
constexpr std::size_t digest_text_size = 64;
// A relative archive name longer than this is no journal of ours.
constexpr std::uint32_t max_name_size = 4096;

template <class Int>
std::string little_endian(Int value)
{
    std::string out;
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// The journal being written, hashed as it goes.
struct JournalWriter {
    File file;
    Sha256 digest;

    Result<void> put(std::span<const std::byte> bytes)
    {
        digest.update(bytes);
        return file.write_all(bytes);
    }
    Result<void> put(std::string_view text) { return put(std::as_bytes(std::span(text.data(), text.size()))); }
};

Result<void> write_journal_body(JournalWriter& out, const JournalHeader& header, File& archive,
                                const std::vector<ByteRange>& ranges)
{
    std::string front(journal_magic);
    front += little_endian(journal_version) + little_endian(std::uint64_t{header.seq}) +
             little_endian(static_cast<std::uint32_t>(header.archive.size())) + header.archive +
             little_endian(header.old_size) + little_endian(static_cast<std::uint64_t>(ranges.size()));
    if (auto ok = out.put(front); !ok)
        return ok;
    auto block = std::make_unique<std::byte[]>(merge_block_size);
    for (const ByteRange& range : ranges) {
        if (auto ok = out.put(little_endian(range.offset) + little_endian(range.length)); !ok)
            return ok;
        if (auto ok = archive.seek(range.offset); !ok)
            return ok;
        // Bounded by the range, which lies within the archive.
        for (std::uint64_t left = range.length; left > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
            std::span<std::byte> bytes(block.get(), n);
            if (auto ok = archive.read_exact(bytes); !ok)
                return ok;
            if (auto ok = out.put(bytes); !ok)
                return ok;
            left -= n;
        }
    }
    std::string text = out.digest.finish_hex();
    if (auto ok = out.file.write_all(std::as_bytes(std::span(text.data(), text.size()))); !ok)
        return ok;
    if (auto ok = out.file.sync(); !ok)
        return ok;
    return out.file.close();
}

// A journal read back: its header, where its ranges start, and whether its
// closing digest matches (false: cut short, or not ours).
struct ReadJournal {
    JournalHeader header;
    std::uint64_t ranges_at = 0;
    std::uint64_t range_count = 0;
    bool complete = false;
};

template <class Int>
std::optional<Int> take(std::string_view& bytes)
{
    if (bytes.size() < sizeof(Int))
        return std::nullopt;
    Int value = 0;
    for (std::size_t i = sizeof(Int); i-- > 0;)
        value = static_cast<Int>((value << 8) | static_cast<unsigned char>(bytes[i]));
    bytes.remove_prefix(sizeof(Int));
    return value;
}

// Hashes the journal up to its last 64 bytes and compares; then reads the header.
Result<ReadJournal> read_journal(const fs::path& path)
{
    ReadJournal out;
    auto file = File::open(path, fileio::Mode::read);
    if (!file)
        return std::unexpected(std::move(file).error());
    auto size = file->size();
    if (!size)
        return std::unexpected(std::move(size).error());
    if (*size < digest_text_size)
        return out;
    Sha256 digest;
    auto block = std::make_unique<std::byte[]>(merge_block_size);
    std::string front;  // the first block, which holds the header
    // Bounded by the journal's size.
    for (std::uint64_t left = *size - digest_text_size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
        std::span<std::byte> bytes(block.get(), n);
        if (auto ok = file->read_exact(bytes); !ok)
            return std::unexpected(std::move(ok).error());
        digest.update(bytes);
        if (front.empty())
            front.assign(reinterpret_cast<const char*>(bytes.data()), n);
        left -= n;
    }
    std::array<std::byte, digest_text_size> stored{};
    if (auto ok = file->read_exact(stored); !ok)
        return std::unexpected(std::move(ok).error());
    if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != digest.finish_hex())
        return out;
    std::string_view rest = front;
    if (!rest.starts_with(journal_magic))
        return out;
    rest.remove_prefix(journal_magic.size());
    auto version = take<std::uint32_t>(rest);
    auto seq = take<std::uint64_t>(rest);
    auto name_size = take<std::uint32_t>(rest);
    if (!version || *version != journal_version || !seq || !name_size || *name_size > max_name_size ||
        rest.size() < *name_size)
        return out;
    out.header.seq = static_cast<std::uint32_t>(*seq);
    out.header.archive = std::string(rest.substr(0, *name_size));
    rest.remove_prefix(*name_size);
    auto old_size = take<std::uint64_t>(rest);
    auto count = take<std::uint64_t>(rest);
    if (!old_size || !count)
        return out;
    out.header.old_size = *old_size;
    out.range_count = *count;
    out.ranges_at = front.size() - rest.size();
    out.complete = true;
    return out;
}

Result<void> restore(const fs::path& journal_path, const ReadJournal& journal, File* archive)
{
    auto journal_file = File::open(journal_path, fileio::Mode::read);
    if (!journal_file)
        return std::unexpected(std::move(journal_file).error());
    if (auto ok = journal_file->seek(journal.ranges_at); !ok)
        return ok;
    auto block = std::make_unique<std::byte[]>(merge_block_size);
    // Bounded by the count, each range by the journal's size (its digest matched).
    for (std::uint64_t i = 0; i < journal.range_count; ++i) {
        std::array<std::byte, 16> fields{};
        if (auto ok = journal_file->read_exact(fields); !ok)
            return ok;
        std::string_view view(reinterpret_cast<const char*>(fields.data()), fields.size());
        auto offset = take<std::uint64_t>(view);
        auto length = take<std::uint64_t>(view);
        if (auto ok = archive->seek(*offset); !ok)
            return ok;
        for (std::uint64_t left = *length; left > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
            std::span<std::byte> bytes(block.get(), n);
            if (auto ok = journal_file->read_exact(bytes); !ok)
                return ok;
            if (auto ok = archive->write_all(bytes); !ok)
                return ok;
            left -= n;
        }
    }
    if (auto ok = archive->set_size(journal.header.old_size); !ok)
        return ok;
    return archive->sync();
}

} // namespace

Result<void> write_merge_journal(const fs::path& journal, const JournalHeader& header, File& archive,
                                 const std::vector<ByteRange>& ranges)
{
    auto file = File::open(journal, fileio::Mode::write_truncate);
    if (!file)
        return fail("Disk write failed: " + std::move(file).error());
    JournalWriter out{std::move(*file), {}};
    auto ok = write_journal_body(out, header, archive, ranges);
    if (!ok) {
        out.file = File();
        fileio::remove_file(journal);
        return fail("Disk write failed: " + std::move(ok).error());
    }
    // The journal's name must be on the disk before the archive changes.
    fileio::sync_folder_of(journal);
    return {};
}

Result<void> undo_merge(const fs::path& journal, const fs::path& grf, File* open_archive)
{
    auto read = read_journal(journal);
    std::string name = grf.filename().string();
    if (!read)
        return fail("Couldn't restore " + name + " from the merge journal: " + std::move(read).error());
    if (read->complete) {
        File opened;
        if (!open_archive) {
            auto file = File::open(grf, fileio::Mode::write_keep);
            if (!file)
                return fail("Couldn't restore " + name + " from the merge journal: " + std::move(file).error());
            opened = std::move(*file);
            open_archive = &opened;
        }
        if (auto ok = restore(journal, *read, open_archive); !ok)
            return fail("Couldn't restore " + name + " from the merge journal: " + std::move(ok).error());
    }
    fileio::remove_file(journal);
    fileio::sync_folder_of(journal);
    return {};
}

Result<void> recover_merge_journal(const fs::path& game_dir, const fs::path& launcher_dir)
{
    auto journal = game_dir / fileio::path_from_utf8(merge_journal_name);
    if (!fileio::exists(journal))
        return {};
    auto read = read_journal(journal);
    if (!read)
        return fail("Couldn't restore the archive from the merge journal: " + std::move(read).error());
    // The name was checked before the journal was written; one that fails the
    // check now is no journal of ours to follow.
    if (!read->complete || load_applied_seq(launcher_dir) >= read->header.seq ||
        !is_safe_archive_path(read->header.archive)) {
        fileio::remove_file(journal);
        fileio::sync_folder_of(journal);
        return {};
    }
    return undo_merge(journal, game_path(game_dir, read->header.archive));
}

std::uint64_t merge_journal_size(const JournalHeader& header, const std::vector<ByteRange>& ranges)
{
    // Magic, version, seq, name length and name, old length, range count;
    // each range's offset, length and old bytes; the closing digest text.
    std::uint64_t size = 4 + 4 + 8 + 4 + header.archive.size() + 8 + 8 + digest_text_size;
    for (const ByteRange& range : ranges)
        size += 16 + range.length;
    return size;
}

} // namespace morvane

#include "patching/archive/merge_journal.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/manifest/patch_path.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/plain_text.hpp"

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

// What a journal read back turned out to be.
enum class JournalKind {
    good,       // every check passed and the closing digest matches
    cut_short,  // written only in part (a run ended while writing it, before
                // the archive changed): only deleted
    damaged,    // not what a run writes: set aside, the archive left alone
};

struct ReadJournal {
    JournalKind kind = JournalKind::cut_short;
    std::string why;  // damaged: the reason, for the line
    JournalHeader header;
    std::uint64_t ranges_at = 0;
    std::uint64_t range_count = 0;
};

ReadJournal damaged(std::string why)
{
    return {JournalKind::damaged, std::move(why), {}, 0, 0};
}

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

// The most bytes the header takes: magic, version, seq, name length, name,
// old length, range count.
constexpr std::size_t max_header_size = 4 + 4 + 8 + 4 + max_name_size + 8 + 8;
// Each saved range takes its two fields and at least one byte.
constexpr std::uint64_t min_range_size = 17;

// The header from the journal's first bytes. A header that the bytes end
// inside of was cut short; anything a run never writes is damaged.
ReadJournal read_header(std::string_view front)
{
    ReadJournal out;
    std::string_view rest = front;
    if (!rest.starts_with(journal_magic))
        return journal_magic.starts_with(rest) ? out : damaged("it is not a merge journal");
    rest.remove_prefix(journal_magic.size());
    auto version = take<std::uint32_t>(rest);
    if (version && *version != journal_version)
        return damaged("its version " + std::to_string(*version) + " is unknown");
    auto seq = take<std::uint64_t>(rest);
    auto name_size = take<std::uint32_t>(rest);
    if (!version || !seq || !name_size)
        return out;
    if (*seq > UINT32_MAX)
        return damaged("its patch number " + std::to_string(*seq) + " is out of range");
    if (*name_size > max_name_size)
        return damaged("its archive name is " + std::to_string(*name_size) + " bytes long");
    if (rest.size() < *name_size)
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
    out.kind = JournalKind::good;
    return out;
}

std::string describe_range(std::uint64_t offset, std::uint64_t length)
{
    return "a saved range (" + std::to_string(length) + " bytes at " + std::to_string(offset) + ")";
}

// Reads the journal open in `file` and holds everything in it against the
// archive it names, now `archive_size` bytes long: the header, its old length
// and range count, each range's place, and the journal's own size, all before
// a byte of it is hashed; then the closing digest. `archive` names the archive
// in the reasons. A run writes in place only when the result is at least half
// and at most twice the archive's length (lengths_a_journal_bounds), so every
// length the archive passes through, until the journal is spent or undone, is
// within a factor of two of the old length; the ranges lie within the old
// length, ascending, none over another; and when the old length is past the archive's
// end, what lies beyond that end was saved, so the undo leaves no hole.
ReadJournal read_journal(File& file, std::uint64_t archive_size, const std::string& archive)
{
    auto size = file.size();
    if (!size)
        return damaged(std::move(size).error());
    const std::uint64_t journal_size = *size;
    std::string front(static_cast<std::size_t>(std::min<std::uint64_t>(journal_size, max_header_size)), '\0');
    auto front_read = file.seek(0);
    if (front_read)
        front_read = file.read_exact(std::as_writable_bytes(std::span(front)));
    if (!front_read)
        return damaged(std::move(front_read).error());
    ReadJournal out = read_header(front);
    if (out.kind != JournalKind::good)
        return out;
    out.kind = JournalKind::cut_short;
    const JournalHeader& header = out.header;
    if (!lengths_a_journal_bounds(header.old_size, archive_size))
        return damaged("its old length of " + std::to_string(header.old_size) + " bytes does not fit " + archive +
                       " (" + std::to_string(archive_size) + " bytes)");
    if (journal_size < out.ranges_at + digest_text_size)
        return out;
    const std::uint64_t body = journal_size - out.ranges_at - digest_text_size;
    if (out.range_count > body / min_range_size)
        return damaged("its " + std::to_string(out.range_count) + " saved ranges do not fit its " +
                       std::to_string(journal_size) + " bytes");
    // The ranges lie apart within the old length: their bytes are at most the old length.
    if (body - 16 * out.range_count > header.old_size)
        return damaged("it is larger (" + std::to_string(journal_size) + " bytes) than " + archive + " allows");
    // Each range's fields, read where the one before it ends: bounded by the
    // count, itself bounded by the journal's size.
    std::uint64_t at = out.ranges_at;
    std::uint64_t saved_to = 0;                 // where the last range ended
    std::uint64_t covered_to = archive_size;    // the old bytes past the archive's end saved so far
    for (std::uint64_t i = 0; i < out.range_count; ++i) {
        std::array<std::byte, 16> fields{};
        if (at + fields.size() > journal_size - digest_text_size)
            return out;
        if (auto ok = file.seek(at); !ok)
            return damaged(std::move(ok).error());
        if (auto ok = file.read_exact(fields); !ok)
            return damaged(std::move(ok).error());
        std::string_view view(reinterpret_cast<const char*>(fields.data()), fields.size());
        const std::uint64_t offset = *take<std::uint64_t>(view);
        const std::uint64_t length = *take<std::uint64_t>(view);
        if (length == 0 || length > header.old_size || offset > header.old_size - length || offset < saved_to)
            return damaged(describe_range(offset, length) + " lies outside the old length of " +
                           std::to_string(header.old_size) + " bytes");
        saved_to = offset + length;
        if (saved_to > covered_to && offset <= covered_to)
            covered_to = saved_to;
        at += fields.size();
        if (length > journal_size - digest_text_size - at)
            return out;
        at += length;
    }
    if (at != journal_size - digest_text_size)
        return damaged("it holds " + std::to_string(journal_size - digest_text_size - at) +
                       " bytes after its saved ranges");
    if (covered_to < header.old_size)
        return damaged("its old length of " + std::to_string(header.old_size) + " bytes is not saved past " +
                       archive + "'s end");
    // Only now, bounded by the archive: the digest of everything before it.
    if (auto ok = file.seek(0); !ok)
        return damaged(std::move(ok).error());
    Sha256 digest;
    auto block = std::make_unique<std::byte[]>(merge_block_size);
    for (std::uint64_t left = journal_size - digest_text_size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
        std::span<std::byte> bytes(block.get(), n);
        if (auto ok = file.read_exact(bytes); !ok)
            return damaged(std::move(ok).error());
        digest.update(bytes);
        left -= n;
    }
    std::array<std::byte, digest_text_size> stored{};
    if (auto ok = file.read_exact(stored); !ok)
        return damaged(std::move(ok).error());
    if (std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) != digest.finish_hex())
        return out;
    out.kind = JournalKind::good;
    return out;
}

// Puts the saved bytes and the old length back, reading the journal (checked
// by read_journal) from where its ranges start.
Result<void> restore(File& journal_file, const ReadJournal& journal, File& archive)
{
    if (auto ok = journal_file.seek(journal.ranges_at); !ok)
        return ok;
    auto block = std::make_unique<std::byte[]>(merge_block_size);
    // Bounded by the count, each range by the journal's size (both checked).
    for (std::uint64_t i = 0; i < journal.range_count; ++i) {
        std::array<std::byte, 16> fields{};
        if (auto ok = journal_file.read_exact(fields); !ok)
            return ok;
        std::string_view view(reinterpret_cast<const char*>(fields.data()), fields.size());
        auto offset = take<std::uint64_t>(view);
        auto length = take<std::uint64_t>(view);
        if (auto ok = archive.seek(*offset); !ok)
            return ok;
        for (std::uint64_t left = *length; left > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, merge_block_size));
            std::span<std::byte> bytes(block.get(), n);
            if (auto ok = journal_file.read_exact(bytes); !ok)
                return ok;
            if (auto ok = archive.write_all(bytes); !ok)
                return ok;
            left -= n;
        }
    }
    if (auto ok = archive.set_size(journal.header.old_size); !ok)
        return ok;
    return archive.sync();
}

void delete_journal(const fs::path& journal)
{
    fileio::remove_file(journal);
    fileio::sync_folder_of(journal);
}

// Moves a damaged journal out of the way, over an older one set aside, and
// gives the line that reports it. It is no longer there to be reported again.
std::string set_aside(const fs::path& journal, const std::string& why)
{
    auto bad = journal;
    bad += ".bad";
    if (!fileio::rename_replace(journal, bad)) {
        // A folder set aside before (or anything else in the way) is not
        // replaced by a rename: it goes, or else the journal does.
        fileio::remove_file(bad);
        if (!fileio::rename_replace(journal, bad))
            delete_journal(journal);
    }
    return std::string(damaged_journal_line) + escape_controls(why);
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

bool lengths_a_journal_bounds(std::uint64_t old_size, std::uint64_t new_size)
{
    const std::uint64_t low = std::min(old_size, new_size);
    const std::uint64_t high = std::max(old_size, new_size);
    return high - low <= low;
}

Result<fs::path> in_place_archive(const fs::path& game_dir, std::string_view name)
{
    if (!is_safe_archive_path(name))
        return fail("its archive name is not a safe path: " + std::string(name));
    auto grf = game_path(game_dir, name);
    if (!folder_stays_in_game_folder(game_dir, grf))
        return fail("its archive " + std::string(name) + " lies outside the game folder");
    auto target = fileio::real_path(grf);
    if (!target)
        return fail("its archive " + std::string(name) + " cannot be found: " + std::move(target).error());
    return target;
}

Result<void> undo_merge(const fs::path& journal, const fs::path& grf, File& archive)
{
    std::string name = grf.filename().string();
    auto fail_line = [&](std::string why) {
        return fail("Couldn't restore " + name + " from the merge journal: " + std::move(why));
    };
    auto journal_file = File::open(journal, fileio::Mode::read_own);
    if (!journal_file)
        return fail_line(std::move(journal_file).error());
    auto archive_size = archive.size();
    if (!archive_size)
        return fail_line(std::move(archive_size).error());
    auto read = read_journal(*journal_file, *archive_size, name);
    if (read.kind == JournalKind::damaged)
        return fail_line(std::move(read.why));
    if (read.kind == JournalKind::good) {
        if (auto ok = restore(*journal_file, read, archive); !ok)
            return fail_line(std::move(ok).error());
    }
    *journal_file = File();
    delete_journal(journal);
    return {};
}

Result<std::string> recover_merge_journal(const fs::path& game_dir, const fs::path& launcher_dir)
{
    auto journal = game_dir / fileio::path_from_utf8(merge_journal_name);
    // Looked at before it is opened, and opened without following a link or
    // waiting on a pipe: only a regular file is a journal.
    switch (fileio::kind_of(journal)) {
    case fileio::Kind::missing: return std::string();
    case fileio::Kind::other: return set_aside(journal, std::string(fileio::not_a_plain_file));
    case fileio::Kind::regular: break;
    }
    auto file = File::open(journal, fileio::Mode::read_own);
    if (!file)
        return set_aside(journal, std::move(file).error());
    // The header alone says whether the journal is spent and which archive it
    // names; the rest is read once that archive's length bounds it.
    std::string front(max_header_size, '\0');
    std::size_t got = 0;
    for (std::span<std::byte> rest = std::as_writable_bytes(std::span(front)); !rest.empty();) {
        auto n = file->read_some(rest);
        if (!n)
            return set_aside(journal, std::move(n).error());
        if (*n == 0)
            break;
        got += *n;
        rest = rest.subspan(*n);
    }
    front.resize(got);
    auto head = read_header(front);
    if (head.kind == JournalKind::damaged)
        return set_aside(journal, head.why);
    // Cut short before its header was whole, or spent: the archive is as it should be.
    if (head.kind == JournalKind::cut_short || load_applied_seq(launcher_dir) >= head.header.seq) {
        *file = File();
        delete_journal(journal);
        return std::string();
    }
    const std::string& name = head.header.archive;
    auto target = in_place_archive(game_dir, name);
    if (!target)
        return set_aside(journal, std::move(target).error());
    std::string shown = game_path(game_dir, name).filename().string();
    std::error_code ec;
    const std::uint64_t archive_size = fs::file_size(*target, ec);
    if (ec)
        return set_aside(journal, "its archive " + name + " cannot be read: " + ec.message());
    auto read = read_journal(*file, archive_size, name);
    *file = File();
    if (read.kind == JournalKind::damaged)
        return set_aside(journal, read.why);
    if (read.kind == JournalKind::cut_short) {
        delete_journal(journal);
        return std::string();
    }
    // Opened as the write in place opened it, the same file: a link is
    // followed to its target, a second name is the same file, and no game
    // reads it while it is put back.
    auto archive = File::open_exclusive(*target);
    if (!archive)
        return fail("Couldn't restore " + shown + " from the merge journal: " + std::move(archive).error());
    if (auto undone = undo_merge(journal, fileio::path_from_utf8(shown), *archive); !undone)
        return std::unexpected(std::move(undone).error());
    return std::string();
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

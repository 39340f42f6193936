/*
 * Writes, reads, checks and merges version 3 deltas, which describe a new archive as a table of
 * operations followed by the bytes those operations carry. The table object appends copy and
 * carried operations as variable-length numbers, and the encoder puts the fixed fields in front of
 * them. The reader streams such a table back from a file one piece at a time, holding each piece
 * against running totals, and its end-of-table checks run only once next() has been called past
 * the last operation. The merge makes two passes with it: the first proves the delta and the
 * archive fit before the output is created, the second moves the bytes and hashes them on the way
 * out.
 */
#include "patching/delta/delta_v3.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delta/block_ring.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/delta/little_endian.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <span>
#include <string_view>

namespace morvane {
namespace {

using fileio::File;

// The reader's memory stays at this size whatever the table's length: a table of 150 KiB is read
// as 64, 64 and 22 KiB.
constexpr std::size_t table_buffer_size = std::size_t{64} << 10;
// A LEB128 number of 64 bits takes at most ten bytes, the tenth holding one bit.
constexpr std::size_t max_number_bytes = 10;

std::unexpected<std::string> fail_with(std::string_view fixed, std::string error)
{
    return fail(std::string(fixed) + error);
}

std::unexpected<std::string> invalid(const std::string& why)
{
    return fail("Patch data is not a valid delta (" + why + ").");
}

// Emits seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes AC 02, and 0 still takes one byte, 00. This is the shortest spelling of a value, the one
// read_number insists on.
void append_number(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Interleaves the signs so that short steps in either direction stay short numbers: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift spreads the sign bit over the whole word, which flips the
// bits of negative values.
std::uint64_t zigzag(std::int64_t value)
{
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// Inverse of zigzag: the low bit chooses between XOR with 0 and with all ones. 3 gives 1 ^ -1 =
// -2.
std::int64_t unzigzag(std::uint64_t value)
{
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// The magic is checked before the version, and the version before any other
// field, as for version 2: a file that is no delta says so even when it is short.
Result<void> read_magic_and_version(File& delta)
{
    std::array<std::byte, 8> front{};
    if (auto got = delta.read_exact(std::span(front).first(4)); !got)
        return fail_with("Patch data truncated: ", std::move(got).error());
    if (std::string_view(reinterpret_cast<const char*>(front.data()), 4) != delta_magic)
        return fail("Patch data is not a valid delta (bad magic).");
    if (auto got = delta.read_exact(std::span(front).subspan(4, 4)); !got)
        return fail_with("Patch data truncated: ", std::move(got).error());
    auto version = little_endian<std::uint32_t>(std::span(front).subspan(4, 4));
    if (version != delta_version_3)
        return fail("Unsupported delta version " + std::to_string(version) + ".");
    return {};
}

} // namespace

// Appends two numbers: the length with a low bit of 0, then the signed step from the end of the
// previous copy. With m_copy_end at 0, copying 100 bytes from offset 1000 writes C8 01 (200) and
// D0 0F (2000); a copy that goes on at 1100 then has step 0, a single byte.
void DeltaV3Table::add_copy(std::uint64_t offset, std::uint64_t length)
{
    // The length loses its top bit to the operation's kind, hence the limit of 2^63; a zero length
    // is refused by the reader.
    assert(length > 0 && length < (std::uint64_t{1} << 63));
    append_number(m_bytes, length << 1);
    // The difference is taken modulo 2^64; the reader undoes it the same way.
    append_number(m_bytes, zigzag(static_cast<std::int64_t>(offset - m_copy_end)));
    m_copy_end = offset + length;
    m_total += length;
    ++m_count;
}

// Appends one number, the length with a low bit of 1, so 5 carried bytes become 11. No offset is
// stored, because carried bytes lie in the data area in the order of their operations.
void DeltaV3Table::add_carried(std::uint64_t length)
{
    assert(length > 0 && length < (std::uint64_t{1} << 63));
    append_number(m_bytes, (length << 1) | 1);
    m_total += length;
    m_carried += length;
    ++m_count;
}

// Decodes one operation from the table in memory and moves the cursor past it. The numbers are
// read without bounds or form checks, which holds because add_copy and add_carried wrote them
// whole; tables from a file go through DeltaV3Reader instead.
std::optional<Piece> DeltaV3Table::step(Cursor& cursor, SourceId self) const
{
    auto number = [&] {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            auto byte = static_cast<std::uint8_t>(m_bytes[cursor.at++]);
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
    };
    if (cursor.at >= m_bytes.size())
        return std::nullopt;
    std::uint64_t code = number();
    Piece piece{.length = code >> 1};
    if ((code & 1) != 0) {
        piece.source = self;
        // Carried bytes start after the whole table, so this offset depends on the table's final
        // size: adding an operation later moves the offsets of pieces already handed out.
        piece.offset = delta_v3_fixed_size + m_bytes.size() + cursor.carried;
        cursor.carried += piece.length;
        return piece;
    }
    // The step is undone modulo 2^64, as add_copy took it.
    piece.offset = cursor.copy_end + static_cast<std::uint64_t>(unzigzag(number()));
    cursor.copy_end = piece.offset + piece.length;
    return piece;
}

// Gives everything up to the data area; the caller appends the carried bytes after it, in the
// order of the add_carried calls. The field order must match what DeltaV3Reader::open decodes.
std::string encode_delta_v3_front(std::uint64_t target_size, const DeltaV3Table& table, std::uint32_t reserved_a)
{
    std::string out(delta_magic);
    append_little_endian(out, delta_version_3);
    append_little_endian(out, reserved_a);
    append_little_endian(out, target_size);
    append_little_endian(out, table.op_count());
    append_little_endian(out, static_cast<std::uint64_t>(table.bytes().size()));
    out += table.bytes();
    return out;
}

// Reads the fixed part and checks the sizes in it against the file, leaving the file positioned at
// the first byte of the table, from where read_number continues without a seek. The operations
// themselves are not looked at until next().
Result<DeltaV3Reader> DeltaV3Reader::open(const std::filesystem::path& path, SourceId self)
{
    auto file = File::open(path, fileio::Mode::read);
    if (!file)
        return fail_with("Can't open patch data: ", std::move(file).error());
    if (auto ok = read_magic_and_version(*file); !ok)
        return std::unexpected(std::move(ok).error());
    std::array<std::byte, delta_v3_fixed_size - 8> fields{};
    if (auto got = file->read_exact(fields); !got)
        return fail_with("Patch data truncated: ", std::move(got).error());
    auto size = file->size();
    if (!size)
        return fail_with("Patch data truncated: ", std::move(size).error());

    DeltaV3Reader reader;
    DeltaV3Header& h = reader.m_header;
    // Positions here count from byte 8 of the file, after the magic and version, so target_size
    // lies at byte 12, as in version 2.
    h.reserved_a = little_endian<std::uint32_t>(std::span(fields).subspan(0, 4));
    h.target_size = little_endian<std::uint64_t>(std::span(fields).subspan(4, 8));
    h.op_count = little_endian<std::uint64_t>(std::span(fields).subspan(12, 8));
    h.table_size = little_endian<std::uint64_t>(std::span(fields).subspan(20, 8));
    // The fixed part was read whole, so the file is at least that long.
    if (h.table_size > *size - delta_v3_fixed_size)
        return fail_with("Patch data truncated: ", std::string(fileio::unexpected_eof));
    // Every operation takes at least one byte of the table and brings at least
    // one byte of the archive, which bounds the reading loop by both sizes.
    if (h.op_count > h.table_size || h.op_count > h.target_size)
        return invalid(std::to_string(h.op_count) + " operations cannot fit in " +
                       std::to_string(std::min(h.table_size, h.target_size)) + " bytes");
    h.data_offset = delta_v3_fixed_size + h.table_size;
    // Cannot wrap below zero, since table_size was held against the same difference above.
    // Whatever follows the table counts as data, and finish() requires the operations to use all
    // of it.
    h.data_size = *size - h.data_offset;
    reader.m_self = self;
    reader.m_file = std::move(*file);
    reader.m_buffer = std::make_unique<std::byte[]>(table_buffer_size);
    reader.m_table_left = h.table_size;
    return reader;
}

// Counts operations from 1. m_done grows only after an operation is accepted, so the one being
// read is m_done + 1.
std::unexpected<std::string> DeltaV3Reader::malformed() const
{
    return invalid("operation " + std::to_string(m_done + 1) + " is malformed");
}

// One LEB128 number of the table; nothing when the table ends before it does.
Result<std::optional<std::uint64_t>> DeltaV3Reader::read_number()
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_number_bytes; ++i) {
        // The buffer is refilled between any two bytes, so a number may straddle two reads.
        // Capping the read at m_table_left keeps it from running into the data area.
        if (m_at == m_filled) {
            if (m_table_left == 0)
                return std::optional<std::uint64_t>{};
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_table_left, table_buffer_size));
            if (auto got = m_file.read_exact(std::span(m_buffer.get(), want)); !got)
                return fail_with("Patch data read failed: ", std::move(got).error());
            m_table_left -= want;
            m_at = 0;
            m_filled = want;
        }
        auto byte = std::to_integer<std::uint64_t>(m_buffer[m_at++]);
        // The tenth byte may only hold the 64th bit; a last byte of zero past
        // the first would make two spellings of one number.
        if (i == max_number_bytes - 1 && byte > 1)
            return malformed();
        // Without this, 80 00 would be accepted as 0 alongside 00.
        if (i > 0 && byte == 0)
            return malformed();
        value |= (byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0)
            return std::optional<std::uint64_t>{value};
    }
    return malformed();
}

// Yields the next operation as a piece, or nothing after the last one, once finish() has approved
// the totals. Lengths are checked before they are added, so m_total stays within target_size and
// m_carried within data_size, and the subtractions below cannot wrap.
Result<std::optional<Piece>> DeltaV3Reader::next()
{
    if (m_done == m_header.op_count)
        return finish();
    auto code = read_number();
    if (!code)
        return std::unexpected(std::move(code).error());
    if (!*code)
        return malformed();
    // The low bit of the code is the kind, the rest the length: 200 is a copy of 100 bytes, 11 is
    // 5 carried bytes.
    Piece piece{.length = **code >> 1};
    if (piece.length == 0)
        return malformed();
    if (piece.length > m_header.target_size - m_total)
        return invalid("its pieces do not add up to " + std::to_string(m_header.target_size) + " bytes");
    if ((**code & 1) != 0) {
        if (piece.length > m_header.data_size - m_carried)
            return invalid("its operations carry more than its " + std::to_string(m_header.data_size) +
                           " bytes of data");
        piece.source = m_self;
        piece.offset = m_header.data_offset + m_carried;
        m_carried += piece.length;
    } else {
        auto step = read_number();
        if (!step)
            return std::unexpected(std::move(step).error());
        if (!*step)
            return malformed();
        piece.source = installed_archive;
        piece.offset = m_copy_end + static_cast<std::uint64_t>(unzigzag(**step));
        // The difference wraps modulo 2^64 like the writer's; a range that
        // wraps, or ends past 2^64, can be no part of any file.
        std::int64_t delta = unzigzag(**step);
        // A step back must not land higher, nor a step forward lower. From a copy end of 100, a
        // step of -200 gives 2^64 - 100, which is above 100 and so refused.
        bool wrapped = delta < 0 ? piece.offset > m_copy_end : piece.offset < m_copy_end;
        if (wrapped || piece.offset > std::numeric_limits<std::uint64_t>::max() - piece.length)
            return malformed();
        m_copy_end = piece.offset + piece.length;
    }
    m_total += piece.length;
    ++m_done;
    return std::optional<Piece>{piece};
}

// Runs when op_count operations have been read, and catches what next() cannot judge midway: table
// bytes left over, too few bytes for the target, and data that no operation uses. It changes no
// state, so calling next() again after the end gives the same answer.
Result<std::optional<Piece>> DeltaV3Reader::finish()
{
    if (m_at != m_filled || m_table_left != 0)
        return invalid("its operation table does not end at byte " + std::to_string(m_header.data_offset));
    if (m_total != m_header.target_size)
        return invalid("its pieces do not add up to " + std::to_string(m_header.target_size) + " bytes");
    if (m_carried != m_header.data_size)
        return invalid("its operations carry " + std::to_string(m_carried) + " of its " +
                       std::to_string(m_header.data_size) + " bytes of data");
    return std::optional<Piece>{};
}

// Drains the reader, which does the checking, and sums up the copies on the way. The archive is
// not consulted; copy_end tells the caller how long it must be at least.
Result<DeltaV3Summary> check_delta_v3(const std::filesystem::path& delta)
{
    auto reader = DeltaV3Reader::open(delta);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    DeltaV3Summary summary{.header = reader->header()};
    // Bounded by op_count, itself at most the table's size in bytes.
    for (;;) {
        auto piece = reader->next();
        if (!piece)
            return std::unexpected(std::move(piece).error());
        if (!*piece)
            return summary;
        if ((*piece)->source == installed_archive) {
            summary.copied += (*piece)->length;
            // The sum cannot overflow, as next() refuses a range ending past 2^64. Copies may jump
            // backwards, so the maximum is needed rather than the last end.
            summary.copy_end = std::max(summary.copy_end, (*piece)->offset + (*piece)->length);
        }
    }
}

namespace {

// The merged file, written in whole blocks (the last may be shorter) however
// small the pieces are, with the digest of everything written, in write order.
class BlockOutput {
public:
    explicit BlockOutput(File file) : m_file(std::move(file)) {}

    // Free space in the current block; never empty.
    [[nodiscard]] std::span<std::byte> room()
    {
        return std::span(m_memory.get() + m_block * merge_block_size + m_fill, merge_block_size - m_fill);
    }

    // Takes in `n` bytes the caller has put at the start of room(), so `n` must not exceed its
    // size. Flushing at once when the block is full is what keeps room() from being empty.
    [[nodiscard]] Result<void> commit(std::size_t n)
    {
        m_fill += n;
        return m_fill == merge_block_size ? flush() : Result<void>{};
    }

    // Hands the block to the digest before writing it, so hashing can run alongside the disk
    // write. Both use the same memory, so the block is left alone until the ring comes round to it
    // again.
    [[nodiscard]] Result<void> flush()
    {
        if (m_fill == 0)
            return {};
        std::span<const std::byte> block(m_memory.get() + m_block * merge_block_size, m_fill);
        m_digest.update(block);
        if (auto ok = m_file.write_all(block); !ok)
            return fail_with("Disk write failed: ", std::move(ok).error());
        m_written += m_fill;
        m_fill = 0;
        m_block = (m_block + 1) % block_count;
        return {};
    }

    // Pushes out the last, possibly short, block. It must come before written() and finish_hex(),
    // which cover flushed bytes only. A failed close counts as a failed write, since the system
    // may report write errors that late.
    [[nodiscard]] Result<void> close()
    {
        if (auto ok = flush(); !ok)
            return ok;
        if (auto closed = m_file.close(); !closed)
            return fail_with("Disk write failed: ", std::move(closed).error());
        return {};
    }

    [[nodiscard]] std::uint64_t written() const { return m_written; }
    [[nodiscard]] std::string finish_hex() { return m_digest.finish_hex(); }

private:
    // One block more than the digest's queue depth, for the block being filled while earlier ones
    // may still wait to be hashed.
    static constexpr std::size_t block_count = merge_hash_queue_depth + 1;
    File m_file;
    std::unique_ptr<std::byte[]> m_memory = std::make_unique<std::byte[]>(block_count * merge_block_size);
    std::size_t m_block = 0;
    std::size_t m_fill = 0;
    std::uint64_t m_written = 0;
    // Declared after the blocks: its thread may still read one while it stops.
    BackgroundSha256 m_digest{merge_hash_queue_depth};
};

// Moves `length` bytes from `source` (already positioned) into the output.
template <class OnError>
Result<void> transfer(File& source, std::uint64_t length, BlockOutput& out, OnError on_error)
{
    // Reads go straight into the output block, without a buffer between. With half a block already
    // filled, 2.5 MiB move as 0.5, 1 and 1 MiB, and pieces smaller than a block simply gather in
    // it. `on_error` words a read failure for the source at hand; write failures pass through
    // unchanged.
    while (length > 0) {
        auto room = out.room();
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, room.size()));
        if (auto got = source.read_exact(room.first(n)); !got)
            return on_error(std::move(got).error());
        if (auto ok = out.commit(n); !ok)
            return ok;
        length -= n;
    }
    return {};
}

// The installed archive, opened only when some piece comes from it.
struct Archive {
    File file;
    // Where the next read from `file` would start; 0 suits a freshly opened file.
    std::uint64_t position = 0;
};

Result<void> copy_piece(Archive& grf, const Piece& piece, BlockOutput& out)
{
    // Ranges that follow each other need no seek.
    if (piece.offset != grf.position) {
        if (auto sought = grf.file.seek(piece.offset); !sought)
            return fail_with("Seek failed: ", std::move(sought).error());
    }
    // Set before the bytes are moved, so it is wrong if the transfer fails; that failure ends the
    // merge, and the value is not used again.
    grf.position = piece.offset + piece.length;
    return transfer(grf.file, piece.length, out, [](std::string error) {
        return fail_with("Current GRF too short for this patch: ", std::move(error));
    });
}

// Checks the whole delta, and every copied range against the archive, before
// the merged file is created.
Result<std::optional<Archive>> check_before_writing(const std::filesystem::path& delta,
                                                    const std::filesystem::path& current_grf)
{
    // This pass reads the table alone; the carried bytes are not touched. An empty result means no
    // operation copies, so the archive was not opened and need not exist.
    auto reader = DeltaV3Reader::open(delta);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    std::uint64_t copy_end = 0;
    std::uint64_t furthest_op = 0;
    bool copies = false;
    // Bounded by op_count, itself at most the table's size in bytes.
    for (;;) {
        auto piece = reader->next();
        if (!piece)
            return std::unexpected(std::move(piece).error());
        if (!*piece)
            break;
        if ((*piece)->source != installed_archive)
            continue;
        copies = true;
        // A strict comparison keeps the first operation to reach the furthest byte: if operations
        // 1, 3 and 4 end at 500, 900 and 900, the error names operation 3.
        if ((*piece)->offset + (*piece)->length > copy_end) {
            copy_end = (*piece)->offset + (*piece)->length;
            furthest_op = reader->ops_read();
        }
    }
    if (!copies)
        return std::optional<Archive>{};
    auto file = File::open(current_grf, fileio::Mode::read);
    if (!file)
        return fail_with("Can't read current GRF: ", std::move(file).error());
    auto size = file->size();
    if (!size)
        return fail_with("Can't read current GRF: ", std::move(size).error());
    if (*size < copy_end)
        return fail("Current GRF too short for this patch: operation " + std::to_string(furthest_op) +
                    " reads up to byte " + std::to_string(copy_end) + " of " + std::to_string(*size) + ".");
    return std::optional<Archive>{Archive{std::move(*file)}};
}

} // namespace

Result<std::string> merge_delta_v3(const std::filesystem::path& delta_path,
                                   const std::filesystem::path& current_grf,
                                   const std::filesystem::path& merged)
{
    // Must stay ahead of opening `merged`, so that a bad delta or an archive that is too short
    // leaves no output file behind. The archive it opened is reused for the copying.
    auto grf = check_before_writing(delta_path, current_grf);
    if (!grf)
        return std::unexpected(std::move(grf).error());
    // A second reader, because the first pass used up its own. It repeats every check, so a
    // failure here can still occur, and then leaves a partial merged file.
    auto reader = DeltaV3Reader::open(delta_path);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    // The carried bytes are read front to back through a handle of their own.
    auto data = File::open(delta_path, fileio::Mode::read);
    if (!data)
        return fail_with("Can't open patch data: ", std::move(data).error());
    // One seek is enough: the reader lays carried pieces end to end from data_offset, so this
    // handle is always at the start of the next one.
    if (auto sought = data->seek(reader->header().data_offset); !sought)
        return fail_with("Patch data read failed: ", std::move(sought).error());
    auto file = File::open(merged, fileio::Mode::write_truncate);
    if (!file)
        return fail_with("Can't write merged GRF: ", std::move(file).error());
    BlockOutput out(std::move(*file));
    // Bounded by op_count, checked above against the table's size.
    for (;;) {
        auto piece = reader->next();
        if (!piece)
            return std::unexpected(std::move(piece).error());
        if (!*piece)
            break;
        Result<void> moved;
        // The delta is read anew in this pass, so the earlier finding that nothing is copied may
        // no longer hold; without this test, copy_piece would be given an empty optional.
        if ((*piece)->source == installed_archive && !*grf)
            return fail("Patch data read failed: the delta changed during the merge");
        if ((*piece)->source == installed_archive)
            moved = copy_piece(**grf, **piece, out);
        else
            moved = transfer(*data, (*piece)->length, out, [](std::string error) {
                return fail_with("Patch data read failed: ", std::move(error));
            });
        if (!moved)
            return std::unexpected(std::move(moved).error());
    }
    // Flushes the last block, without which the size below would come out short and the digest
    // would miss the end of the file.
    if (auto closed = out.close(); !closed)
        return std::unexpected(std::move(closed).error());
    std::uint64_t target = reader->header().target_size;
    if (out.written() != target)
        return fail("Merged GRF size mismatch (got " + std::to_string(out.written()) + ", expected " +
                    std::to_string(target) + ").");
    return out.finish_hex();
}

} // namespace morvane

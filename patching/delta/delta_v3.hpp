#pragma once
// Delta version 3: the new archive as a list of pieces, each either a byte range
// of the archive already installed (any offset, any order, ranges may repeat) or
// bytes carried in the delta. Integers in the fixed part are unsigned and
// little-endian:
//
//   offset  size  field
//   0       4     magic "MVNX"
//   4       4     version (3)
//   8       4     reserved_a (no meaning)
//   12      8     target_size: length of the merged archive
//   20      8     op_count: number of operations
//   28      8     table_size T: bytes of the operation table
//   36      T     operation table, op_count operations back to back
//   36+T    ...   carried bytes, to the end of the delta
//
// An operation is one or two LEB128 numbers (7 bits a byte, low bits first, at
// most 10 bytes, no needless trailing zero bytes):
//   code = length * 2 + kind, with kind 0 for a copy and 1 for carried bytes;
//          length is at least 1
//   copy only: the start of the copied range, as the zigzag-coded difference
//          from the end of the previous copied range (0 before the first), so
//          ranges that follow each other cost one byte
// The carried bytes of all operations are stored in operation order after the
// table, so the bytes of a carried operation are found at 36 + T plus the
// lengths carried before it. The lengths add up to target_size and the carried
// ones to the bytes after the table. The delta has no checksum of its own.

#include "patching/delta/piece.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvane {

inline constexpr std::uint32_t delta_version_3 = 3;
// The first launcher release that merges version 3 (1.0.0 knew only version
// 2). Operators may publish version 3 deltas only once their players have it.
inline constexpr std::string_view delta_v3_first_launcher = "1.1.0";
// The fixed fields before the operation table.
inline constexpr std::uint64_t delta_v3_fixed_size = 36;

struct DeltaV3Header {
    std::uint32_t reserved_a = 0;
    std::uint64_t target_size = 0;
    std::uint64_t op_count = 0;
    std::uint64_t table_size = 0;
    std::uint64_t data_offset = 0;  // where the carried bytes start: 36 + table_size
    std::uint64_t data_size = 0;    // carried bytes: the rest of the file
};

// Builds the operation table of a version 3 delta, one operation at a time, and
// keeps the totals the header needs. For writers of deltas (mkdelta, tests).
class DeltaV3Table {
public:
    // Lengths of 0 and lengths of 2^63 or more are programmer errors.
    void add_copy(std::uint64_t offset, std::uint64_t length);
    void add_carried(std::uint64_t length);

    // How far step() has read the table.
    struct Cursor {
        std::size_t at = 0;          // the next operation's first byte in bytes()
        std::uint64_t copy_end = 0;  // the end of the last copied range
        std::uint64_t carried = 0;   // the bytes carried so far
    };

    // The operation at `cursor` as the piece a reader of the written delta
    // yields for it (a copy from installed_archive, carried bytes from `self`
    // at their place in the delta), with `cursor` moved past it; nothing at
    // the end. Only for tables built here, which are well formed.
    [[nodiscard]] std::optional<Piece> step(Cursor& cursor, SourceId self = first_delta) const;

    [[nodiscard]] const std::string& bytes() const { return m_bytes; }
    [[nodiscard]] std::uint64_t op_count() const { return m_count; }
    [[nodiscard]] std::uint64_t total() const { return m_total; }
    [[nodiscard]] std::uint64_t carried() const { return m_carried; }
    // The size of the whole delta: fixed part, table and carried bytes.
    [[nodiscard]] std::uint64_t delta_size() const { return delta_v3_fixed_size + m_bytes.size() + m_carried; }

private:
    std::string m_bytes;
    std::uint64_t m_count = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_carried = 0;
    std::uint64_t m_copy_end = 0;
};

// The fixed part of a version 3 delta for `table`, declaring `target_size`.
[[nodiscard]] std::string encode_delta_v3_front(std::uint64_t target_size, const DeltaV3Table& table,
                                                std::uint32_t reserved_a = 0);

// Reads a version 3 delta one piece at a time, holding one 64 KiB buffer of the
// table whatever the number of operations. A copy is a piece of
// installed_archive; carried bytes are a piece of the delta itself, source
// `self` as given to open(), its offset counted from the delta's start.
// Strict: every piece it yields lies inside the delta's data section or is a
// copy whose range does not overflow; after the last piece it checks that the
// lengths add up to target_size, the carried ones to the data section, and
// that the table ends where it says. Nothing is yielded from an operation that
// fails these checks.
//
// open() error lines, for a delta that cannot be read or is not version 3:
//   "Can't open patch data: " ERROR
//   "Patch data truncated: " ERROR     (also a table_size beyond the delta)
//   "Patch data is not a valid delta (bad magic)."
//   "Unsupported delta version " V "."
//   "Patch data is not a valid delta (" N " operations cannot fit in " T " bytes)."
// next() error lines ("operation " K counts from 1):
//   "Patch data read failed: " ERROR
//   "Patch data is not a valid delta (operation " K " is malformed)."
//   "Patch data is not a valid delta (its pieces do not add up to " T " bytes)."
//   "Patch data is not a valid delta (its operations carry more than its " D " bytes of data)."
//   "Patch data is not a valid delta (its operations carry " C " of its " D " bytes of data)."
//   "Patch data is not a valid delta (its operation table does not end at byte " T ")."
class DeltaV3Reader {
public:
    [[nodiscard]] static Result<DeltaV3Reader> open(const std::filesystem::path& delta, SourceId self = first_delta);

    [[nodiscard]] const DeltaV3Header& header() const { return m_header; }
    // The next piece, or nothing once every operation has been read and the
    // totals have been checked. After an error or the end, do not call again.
    [[nodiscard]] Result<std::optional<Piece>> next();
    // Number of operations yielded so far; the last one yielded is number ops_read().
    [[nodiscard]] std::uint64_t ops_read() const { return m_done; }

private:
    DeltaV3Reader() = default;
    [[nodiscard]] Result<std::optional<std::uint64_t>> read_number();
    [[nodiscard]] Result<std::optional<Piece>> finish();
    [[nodiscard]] std::unexpected<std::string> malformed() const;

    fileio::File m_file;
    DeltaV3Header m_header;
    SourceId m_self = first_delta;
    std::unique_ptr<std::byte[]> m_buffer;
    std::size_t m_at = 0;
    std::size_t m_filled = 0;
    std::uint64_t m_table_left = 0;  // table bytes not yet taken into the buffer
    std::uint64_t m_done = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_carried = 0;
    std::uint64_t m_copy_end = 0;
};

// What a delta of version 3 declares, once checked without the archive.
struct DeltaV3Summary {
    DeltaV3Header header;
    std::uint64_t copied = 0;    // bytes taken from the installed archive
    std::uint64_t copy_end = 0;  // the archive must be at least this long
};

// Reads every operation (the carried bytes are not read) and checks what can be
// checked without the archive. Error lines: those of DeltaV3Reader.
[[nodiscard]] Result<DeltaV3Summary> check_delta_v3(const std::filesystem::path& delta);

// The merge of a version 3 delta, called by merge_delta for that version. First
// the whole table is checked and every copied range is held against the size
// of the installed archive, so a bad delta creates no merged file; then the
// merged file is written once, front to back, through a fixed set of 1 MiB
// blocks, and hashed while it is written. Error lines: those of DeltaV3Reader and
//   "Can't read current GRF: " ERROR
//   "Current GRF too short for this patch: operation " K " reads up to byte " E " of " S "."
//   "Can't write merged GRF: " ERROR
//   "Disk write failed: " ERROR
//   "Seek failed: " ERROR
//   "Current GRF too short for this patch: " ERROR  (the archive shrank meanwhile)
//   "Patch data read failed: " ERROR
//   "Merged GRF size mismatch (got " W ", expected " T ")."
[[nodiscard]] Result<std::string> merge_delta_v3(const std::filesystem::path& delta,
                                                 const std::filesystem::path& current_grf,
                                                 const std::filesystem::path& merged);

} // namespace morvane

#include "patching/delta/delta_pieces.hpp"

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/platform/file_io.hpp"

#include <array>

namespace morvane {

namespace {

// The delta has been checked whole; the reader checks it again as it goes.
// Bounded by `max_pieces`: one more piece than that and the list is dropped.
Result<DeltaPieces> read_v3_pieces(const std::filesystem::path& path, SourceId self, std::size_t max_pieces)
{
    auto reader = DeltaV3Reader::open(path, self);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    DeltaPieces out;
    out.target_size = reader->header().target_size;
    // One pass per operation; the reader stops after op_count of them.
    for (;;) {
        auto piece = reader->next();
        if (!piece)
            return std::unexpected(std::move(piece).error());
        if (!*piece)
            return out;
        append_piece(out.pieces, **piece);
        if (out.pieces.size() > max_pieces) {
            out.pieces = {};
            out.too_many = true;
            return out;
        }
    }
}

} // namespace

Result<DeltaPieces> read_delta_pieces(const std::filesystem::path& path, SourceId self, std::size_t max_pieces)
{
    auto fields = check_delta(path);
    if (!fields)
        return std::unexpected(std::move(fields).error());
    if (fields->version == delta_version_3)
        return read_v3_pieces(path, self, max_pieces);
    // check_delta has read the whole fixed part, so the size and head_len
    // (offset 20) are there; they are read again here rather than widening
    // its result.
    auto delta = fileio::File::open(path, fileio::Mode::read);
    if (!delta)
        return fail("Can't open patch data: " + std::move(delta).error());
    auto size = delta->size();
    if (!size)
        return fail("Patch data truncated: " + std::move(size).error());
    std::array<std::byte, 8> bytes{};
    auto got = delta->seek(20);
    if (got)
        got = delta->read_exact(bytes);
    if (!got)
        return fail("Patch data truncated: " + std::move(got).error());
    std::uint64_t head_len = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        head_len = (head_len << 8) | static_cast<std::uint64_t>(bytes[i]);
    const std::uint64_t tail_offset = delta_fixed_size + head_len;

    DeltaPieces out;
    out.target_size = fields->target_size;
    append_piece(out.pieces, {self, delta_front_size, head_len});
    // copy_offset means nothing when nothing is copied.
    if (fields->copy_len > 0)
        out.pieces.push_back({installed_archive, fields->copy_offset, fields->copy_len});
    out.pieces.push_back({self, tail_offset, *size - tail_offset});
    std::erase_if(out.pieces, [](const Piece& p) { return p.length == 0; });
    return out;
}

} // namespace morvane

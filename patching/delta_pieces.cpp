#include "patching/delta_pieces.hpp"

#include "patching/delta_merge.hpp"
#include "patching/platform/file_io.hpp"

#include <array>

namespace morvane {

Result<DeltaPieces> read_delta_pieces(const std::filesystem::path& path, SourceId self)
{
    auto fields = check_delta(path);
    if (!fields)
        return std::unexpected(std::move(fields).error());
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

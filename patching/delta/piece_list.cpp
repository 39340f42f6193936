#include "patching/delta/piece_list.hpp"

#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <cstdint>

namespace morvane {

std::uint64_t total_length(const PieceList& list)
{
    std::uint64_t total = 0;
    for (const Piece& p : list)
        total += p.length;
    return total;
}

void append_piece(PieceList& list, Piece piece)
{
    if (piece.length == 0)
        return;
    if (!list.empty()) {
        Piece& last = list.back();
        if (last.source == piece.source && last.offset + last.length == piece.offset) {
            last.length += piece.length;
            return;
        }
    }
    list.push_back(piece);
}

Result<PieceList> slice(const PieceList& list, std::uint64_t offset, std::uint64_t length)
{
    PieceList out;
    if (length == 0)
        return out;
    // The end is compared without forming offset + length, which a delta can overflow.
    const std::uint64_t total = total_length(list);
    if (offset > total || length > total - offset)
        return fail("Current GRF too short for this patch: " + std::string(fileio::unexpected_eof));
    std::uint64_t position = 0;  // where the current piece starts in the archive
    for (const Piece& p : list) {
        const std::uint64_t piece_end = position + p.length;
        if (piece_end > offset) {
            const std::uint64_t skip = offset > position ? offset - position : 0;
            const std::uint64_t take = std::min(p.length - skip, length);
            append_piece(out, {p.source, p.offset + skip, take});
            offset += take;
            length -= take;
            if (length == 0)
                break;
        }
        position = piece_end;
    }
    return out;
}

Result<PieceList> compose(const PieceList& current, const DeltaPieces& delta)
{
    auto out = compose_bounded(current, delta, SIZE_MAX);
    if (!out)
        return std::unexpected(std::move(out).error());
    return std::move(**out);
}

Result<std::optional<PieceList>> compose_bounded(const PieceList& current, const DeltaPieces& delta,
                                                 std::size_t max_pieces)
{
    // Where each piece of `current` starts, so that a copied range finds its
    // first piece by binary search: a delta with many copied ranges composes
    // in O(pieces * log pieces), not O(pieces^2).
    std::vector<std::uint64_t> starts;
    starts.reserve(current.size());
    std::uint64_t total = 0;
    for (const Piece& p : current) {
        starts.push_back(total);
        total += p.length;
    }
    PieceList out;
    for (const Piece& p : delta.pieces) {
        if (out.size() > max_pieces)
            return std::nullopt;
        if (p.source != installed_archive) {
            append_piece(out, p);
            continue;
        }
        // The end is compared without forming offset + length, which a delta can overflow.
        if (p.offset > total || p.length > total - p.offset)
            return fail("Current GRF too short for this patch: " + std::string(fileio::unexpected_eof));
        std::uint64_t offset = p.offset;
        std::uint64_t length = p.length;
        auto at = std::upper_bound(starts.begin(), starts.end(), offset);
        // Pieces are never empty and offset < total, so the piece holding `offset` exists.
        for (std::size_t i = static_cast<std::size_t>(at - starts.begin()) - 1; length > 0; ++i) {
            const Piece& q = current[i];
            const std::uint64_t skip = offset - starts[i];
            const std::uint64_t take = std::min(q.length - skip, length);
            append_piece(out, {q.source, q.offset + skip, take});
            if (out.size() > max_pieces)
                return std::nullopt;
            offset += take;
            length -= take;
        }
    }
    if (out.size() > max_pieces)
        return std::nullopt;
    return out;
}

bool archive_pieces_in_place(const PieceList& list)
{
    std::uint64_t position = 0;
    for (const Piece& p : list) {
        if (p.source == installed_archive && p.offset != position)
            return false;
        position += p.length;
    }
    return true;
}

std::string describe(const PieceList& list)
{
    std::string out;
    for (const Piece& p : list) {
        if (!out.empty())
            out += ",";
        out += std::to_string(p.source) + ":" + std::to_string(p.offset) + "+" + std::to_string(p.length);
    }
    return out;
}

} // namespace morvane

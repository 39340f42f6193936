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

namespace {

// Where each piece of `list` starts in the archive it describes, and last the
// archive's length: a range finds its first piece by binary search, so a delta
// with many copied ranges composes in O(pieces * log pieces), not O(pieces^2).
std::vector<std::uint64_t> piece_starts(const PieceList& list)
{
    std::vector<std::uint64_t> starts;
    starts.reserve(list.size() + 1);
    std::uint64_t total = 0;
    for (const Piece& p : list) {
        starts.push_back(total);
        total += p.length;
    }
    starts.push_back(total);
    return starts;
}

// Appends to `out` the pieces of `list` that make bytes [offset, offset +
// length) of its archive; `starts` is piece_starts(list). Stops early once
// `out` holds more than `max_pieces`. Error: that of slice.
Result<void> append_slice(PieceList& out, const PieceList& list, const std::vector<std::uint64_t>& starts,
                          std::uint64_t offset, std::uint64_t length, std::size_t max_pieces)
{
    // The end is compared without forming offset + length, which a delta can overflow.
    const std::uint64_t total = starts.back();
    if (offset > total || length > total - offset)
        return fail("Current GRF too short for this patch: " + std::string(fileio::unexpected_eof));
    if (length == 0)
        return {};
    auto at = std::upper_bound(starts.begin(), starts.end(), offset);
    // Pieces are never empty and offset < total, so the piece holding `offset` exists.
    for (std::size_t i = static_cast<std::size_t>(at - starts.begin()) - 1; length > 0; ++i) {
        const Piece& q = list[i];
        const std::uint64_t skip = offset - starts[i];
        const std::uint64_t take = std::min(q.length - skip, length);
        append_piece(out, {q.source, q.offset + skip, take});
        if (out.size() > max_pieces)
            return {};
        offset += take;
        length -= take;
    }
    return {};
}

} // namespace

Result<PieceList> slice(const PieceList& list, std::uint64_t offset, std::uint64_t length)
{
    PieceList out;
    if (length == 0)
        return out;
    if (auto cut = append_slice(out, list, piece_starts(list), offset, length, SIZE_MAX); !cut)
        return std::unexpected(std::move(cut).error());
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
    const std::vector<std::uint64_t> starts = piece_starts(current);
    PieceList out;
    // Each copied range of `delta` becomes the slice of `current` it names.
    for (const Piece& p : delta.pieces) {
        if (out.size() > max_pieces)
            return std::nullopt;
        if (p.source != installed_archive) {
            append_piece(out, p);
            continue;
        }
        if (auto cut = append_slice(out, current, starts, p.offset, p.length, max_pieces); !cut)
            return std::unexpected(std::move(cut).error());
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

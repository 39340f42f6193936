#pragma once
// An archive described as a list of pieces, each a byte range of a source
// file: the archive installed before a run, or one of the run's deltas. A
// chain of deltas is composed into one such list, so the result can be
// written once, whatever the number of deltas, without holding any of their
// bytes in memory.

#include "patching/delta/piece.hpp"
#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// The pieces in output order. Empty pieces are never kept.
using PieceList = std::vector<Piece>;

// What one delta says about the archive it builds: pieces in output order,
// each either a range of the archive the delta applies to (source
// installed_archive, offset into that archive) or a range of the delta file
// itself (source: the delta's own id).
struct DeltaPieces {
    PieceList pieces;
    std::uint64_t target_size = 0;
    // Set when the delta has more pieces than its reader was allowed to hold;
    // `pieces` is then empty and the delta is merged on its own, streamed.
    bool too_many = false;
};

// The most pieces a composed run holds in one list (24 bytes each, so 12 MiB
// a list; a composition holds the current list, the next one, their start
// offsets and one delta's pieces: under 64 MiB in all). A delta with many
// copied ranges, or a run whose composed list would pass this, is merged one
// delta at a time instead, each streamed through fixed buffers.
inline constexpr std::size_t max_run_pieces = std::size_t{1} << 19;

[[nodiscard]] std::uint64_t total_length(const PieceList& list);

// Appends a piece, merging it into the last one when it continues the same
// range of the same source; an empty piece is dropped.
void append_piece(PieceList& list, Piece piece);

// The pieces that make up bytes [offset, offset + length) of the archive
// `list` describes. Error, when the range runs past its end:
//   "Current GRF too short for this patch: " unexpected_eof
[[nodiscard]] Result<PieceList> slice(const PieceList& list, std::uint64_t offset, std::uint64_t length);

// The archive that `delta` builds when applied to the archive `current`
// describes: its carried pieces as they are, each copied range replaced by
// the slice of `current` it names. Errors: those of slice, for a copied range
// beyond `current`.
[[nodiscard]] Result<PieceList> compose(const PieceList& current, const DeltaPieces& delta);

// compose(), stopping as soon as the result holds more than `max_pieces`
// pieces: then nothing (and the list built so far is dropped).
[[nodiscard]] Result<std::optional<PieceList>> compose_bounded(const PieceList& current, const DeltaPieces& delta,
                                                               std::size_t max_pieces);

// True when every piece from the installed archive sits at its own offset:
// the result can then be written over the archive in place, only the other
// pieces changing bytes.
[[nodiscard]] bool archive_pieces_in_place(const PieceList& list);

// "src:offset+length" per piece, comma-separated, for tests and logs.
[[nodiscard]] std::string describe(const PieceList& list);

} // namespace morvane

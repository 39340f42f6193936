#pragma once
// Writing the archive a piece list describes: into a new file (the composed
// rewrite), or over the installed archive itself (in place, under a journal).

#include "patching/delta/piece_list.hpp"
#include "patching/result.hpp"

#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace morvane {

// The files a piece list refers to: [0] the installed archive, [k] delta k.
using PieceSources = std::vector<std::filesystem::path>;

// Reads the bytes of `pieces` in order, in blocks of at most merge_block_size,
// and hands each block to `visit` with its offset in the result. The archive
// is opened only when a piece needs it. A source ends early or fails to read:
//   "Current GRF too short for this patch: " ERROR   (the archive)
//   "Can't read current GRF: " ERROR                 (the archive cannot be opened)
//   "Can't open patch data: " ERROR / "Patch data read failed: " ERROR (a delta)
// or the line that `visit` returns.
using BlockVisitor = std::function<Result<void>(std::uint64_t position, std::span<const std::byte> block)>;
[[nodiscard]] Result<void> read_pieces(const PieceSources& sources, const PieceList& pieces,
                                       const BlockVisitor& visit);

// Writes the result to `output` (created or truncated), hashed while written,
// and returns the SHA-256 text. The output is left behind after a failure.
// Errors: those of read_pieces and
//   "Can't write merged GRF: " ERROR   "Disk write failed: " ERROR
[[nodiscard]] Result<std::string> write_pieces(const PieceSources& sources, const PieceList& pieces,
                                               const std::filesystem::path& output);

} // namespace morvane

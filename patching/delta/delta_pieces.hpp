#pragma once
// A delta file read as pieces (piece_list.hpp), the form in which deltas are
// composed. Only the fields are read; the carried bytes stay in the file and
// are referred to by range.

#include "patching/delta/piece_list.hpp"
#include "patching/result.hpp"

#include <cstddef>
#include <filesystem>

namespace morvane {

// The pieces of the delta at `path`, whose own bytes are source `self`. A
// version 2 delta gives at most three: the head (at offset 28 of the delta),
// the copied range of the archive, the tail (from 52 + head_len to the end).
// A version 3 delta gives one piece per operation (adjacent ones joined),
// read through the streaming reader: copies are ranges of the archive it
// applies to, which compose() holds against that archive's length, carried
// bytes are ranges of the delta file. Past `max_pieces` pieces it stops and
// returns `too_many` with no pieces. Checks the delta as check_delta does,
// with its error lines.
[[nodiscard]] Result<DeltaPieces> read_delta_pieces(const std::filesystem::path& path, SourceId self,
                                                    std::size_t max_pieces = max_run_pieces);

} // namespace morvane

#pragma once
// A delta file read as pieces (piece_list.hpp), the form in which deltas are
// composed. Only the fields are read; the carried bytes stay in the file and
// are referred to by range.

#include "patching/piece_list.hpp"
#include "patching/result.hpp"

#include <filesystem>

namespace morvane {

// The pieces of the delta at `path`, whose own bytes are source `self`. A
// version 2 delta gives at most three: the head (at offset 28 of the delta),
// the copied range of the archive, the tail (from 52 + head_len to the end).
// A later format with many copied ranges plugs in here by producing its
// pieces. Checks the delta as check_delta does, with its error lines.
[[nodiscard]] Result<DeltaPieces> read_delta_pieces(const std::filesystem::path& path, SourceId self);

} // namespace morvane

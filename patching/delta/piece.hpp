#pragma once
// One piece of an archive: a byte range of a file it is built from. The reader
// of a version 3 delta yields its operations as pieces, and a run's deltas are
// composed into a list of them (piece_list.hpp).

#include <cstdint>

namespace morvane {

// Which file a piece comes from: 0 is the archive installed before the run,
// 1..n the run's deltas in order.
using SourceId = std::uint32_t;
inline constexpr SourceId installed_archive = 0;
// A delta read on its own (merged alone, or just built) is the first of its run.
inline constexpr SourceId first_delta = 1;

struct Piece {
    SourceId source = installed_archive;
    std::uint64_t offset = 0;  // where the range starts in its source
    std::uint64_t length = 0;
    bool operator==(const Piece&) const = default;
};

} // namespace morvane

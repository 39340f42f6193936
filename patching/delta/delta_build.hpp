#pragma once
// Building a delta: the operator's side of a "merge" patch. A delta rebuilds NEW
// from OLD as a head carried in the delta, one byte range copied from OLD and a
// tail carried in the delta. The builder looks for the longest range of NEW that
// also appears, byte for byte, somewhere in OLD, and makes that the copied range.
//
// Both archives are streamed. OLD is indexed by a hash of every block_size-th
// block (a bounded number of entries, so the block grows with the archive), NEW is
// scanned with a rolling hash of the same width, and every hit is checked against
// the real bytes and then extended in both directions by reading both files. The
// memory in use is the index plus a few fixed buffers, whatever the sizes.
//
// The version 2 search is delta_build_v2.cpp, the version 3 one
// delta_build_v3.cpp; the index and the window they share are block_search.hpp.

#include "patching/delta/delta_merge.hpp"
#include "patching/delta/delta_v3.hpp"
#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane {

// The delta version mkdelta writes. Version 2 (one copied range) is what every
// launcher reads; version 3 (any number of copied ranges) needs a launcher that
// reads it. `automatic` writes version 2 unless version 3 is more than 1 %
// smaller.
enum class DeltaFormat { v2, v3, automatic };

// Knobs of the match search. The defaults suit archives of any size; tests make
// the blocks small so that small fixtures show the search's edges.
struct DeltaOptions {
    // Width of the indexed blocks and of the rolling window. 0 picks the smallest
    // power of two, at least 64, that keeps the index of OLD within
    // max_index_entries blocks. A common range is always found once it is at least
    // 2 * block_size - 1 bytes long; shorter ones may be missed. Only one range
    // is copied, and it is worth having only when it is long, so the default
    // trades the short ones for an index small enough to stay in the processor's
    // cache (a 1 GiB archive gets 16 KiB blocks). An explicit block size sets
    // the index's size instead: old size / block_size entries of 16 bytes.
    std::size_t block_size = 0;
    std::size_t max_index_entries = std::size_t{1} << 16;
    // Launchers before 1.1.0 hold the whole head in memory while they merge
    // (later ones stream it), so a copy range that would start later than
    // this in NEW is not taken.
    std::uint64_t max_head = std::uint64_t{64} << 20;
    // Which version of delta to write; see DeltaFormat.
    DeltaFormat format = DeltaFormat::v2;
    // The index of OLD for version 3, when block_size is 0: the smallest power
    // of two, at least 64, that keeps it within this many blocks. Version 3 copies
    // every shared range it finds, so it wants small blocks: 2^21 entries give
    // 256-byte blocks for a 512 MiB archive and 2 KiB blocks for 4 GiB, and
    // the index then takes 56 MiB (16 bytes an entry, a 4-byte filter and an
    // 8-byte bucket start per entry) whatever the archive's size.
    std::size_t max_v3_index_entries = std::size_t{1} << 21;
};

// Where the pieces of NEW come from.
struct DeltaPlan {
    std::uint64_t target_size = 0;  // size of NEW
    std::uint64_t head_len = 0;     // NEW[0, head_len) is carried in the delta
    std::uint64_t copy_offset = 0;  // OLD[copy_offset, copy_offset + copy_len)
    std::uint64_t copy_len = 0;     // follows the head in NEW
    std::uint64_t tail_len = 0;     // the rest of NEW, carried in the delta
};

struct DeltaSummary {
    std::uint32_t version = delta_version;  // of the written delta
    DeltaPlan plan;                         // version 2: its pieces
    // Version 3: its operations, the bytes they copy and carry in all.
    std::uint64_t op_count = 0;
    std::uint64_t copied = 0;
    std::uint64_t carried = 0;
    std::uint64_t target_size = 0;  // size of NEW
    std::uint64_t delta_size = 0;   // bytes of the written delta file
    std::string result_sha256;      // digest of NEW, the merge's expected result
};

// Finds the copy range for rebuilding `new_path` from `old_path`. When nothing
// usable is shared, copy_len is 0 and all of NEW goes to the tail (which every
// launcher streams; those before 1.1.0 keep the head in memory).
// Errors: "Can't read old archive " or "Can't read new archive " with the path,
// ": " and the system's description.
[[nodiscard]] Result<DeltaPlan> plan_delta(const std::filesystem::path& old_path,
                                           const std::filesystem::path& new_path,
                                           const DeltaOptions& options = {});

// Finds every range of NEW, at least about two blocks long, that also appears
// anywhere in OLD, walking NEW once: a window of one block rolls over NEW and is
// looked up in the index of OLD's blocks; a hit is checked against the bytes
// and extended both ways (backwards no further than the end of the previous
// range), copied, and the walk resumes at its end. What lies between ranges is
// carried. Memory: the index (see max_v3_index_entries), a few 1 MiB buffers,
// and the encoded table, a few bytes per operation. Errors: those of plan_delta.
[[nodiscard]] Result<DeltaV3Table> plan_delta_v3(const std::filesystem::path& old_path,
                                                 const std::filesystem::path& new_path,
                                                 const DeltaOptions& options = {});

// Plans and writes the delta of options.format to `out_path`, hashing NEW on
// the way. With DeltaFormat::automatic both versions are planned. The file is
// written beside `out_path` under a temporary name and renamed into place, so a
// failure (a full disk, say) leaves no partial delta behind.
// Errors: those of plan_delta; "Can't write delta " with the path, ": " and the
// system's description; "The delta would overwrite its own input: " with the path;
// "The new archive changed while the delta was written: " with its path when it
// no longer has the size it had when it was planned.
[[nodiscard]] Result<DeltaSummary> write_delta(const std::filesystem::path& old_path,
                                               const std::filesystem::path& new_path,
                                               const std::filesystem::path& out_path,
                                               const DeltaOptions& options = {});

} // namespace morvane

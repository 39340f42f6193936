#pragma once
// The blocks a merge reads and writes through, used in turn: while earlier
// ones are being hashed, the next is read and written.

#include "patching/delta/delta_merge.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace morvane {

// How many written blocks the merged file's digest may hold queued.
inline constexpr std::size_t merge_hash_queue_depth = 3;

// One block more than the digest may hold queued, of merge_block_size bytes
// each: a merge's memory, whatever the archive's size.
struct BlockRing {
    static constexpr std::size_t count = merge_hash_queue_depth + 1;
    std::unique_ptr<std::byte[]> memory = std::make_unique<std::byte[]>(count * merge_block_size);
    std::size_t next = 0;

    // The next block, its first `n` bytes (n <= merge_block_size).
    std::span<std::byte> take(std::size_t n)
    {
        std::span<std::byte> block(memory.get() + next * merge_block_size, n);
        next = (next + 1) % count;
        return block;
    }
};

} // namespace morvane

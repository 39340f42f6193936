#pragma once
// The match search that both delta builders walk NEW with: delta_build_v2.cpp
// keeps the longest range of NEW that OLD also holds, delta_build_v3.cpp
// covers NEW with every such range it finds. OLD is indexed by a hash of every
// block_size-th block, a window of one block rolls over NEW and is looked up
// in that index, and a hit is checked against the real bytes and then grown in
// both directions by reading both files. What a walk does with the ranges it
// finds is the builder's own. Only the builder's files include this header.

#include "patching/platform/file_io.hpp"
#include "patching/result.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvane {

// The builder reads and writes through buffers of this size.
inline constexpr std::size_t build_io_chunk = std::size_t{1} << 20;

// One input archive, opened for reading, with the words its errors use.
struct ArchiveInput {
    fileio::File file;
    std::filesystem::path path;
    const char* label = "";
    std::uint64_t size = 0;

    // "Can't read " label " " path ": " what.
    [[nodiscard]] std::unexpected<std::string> error(const std::string& what) const;
    // Fills `out` from `offset`; the caller keeps the range inside the file.
    [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::byte> out);
};

// Opens `path` and takes its size; `label` ("old archive", "new archive")
// names it in its error lines. Errors: those of ArchiveInput::error.
[[nodiscard]] Result<ArchiveInput> open_archive_input(const std::filesystem::path& path, const char* label);

// Reads until `out` is full or the file ends; returns the bytes read.
[[nodiscard]] Result<std::size_t> read_full(fileio::File& file, std::span<std::byte> out);

// splitmix64 words from a fixed seed: every run chooses the same ranges.
constexpr std::array<std::uint64_t, 256> make_rolling_hash_table()
{
    std::array<std::uint64_t, 256> t{};
    std::uint64_t state = 0x6d6f7276616e6500ULL;
    for (auto& word : t) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return t;
}

// A polynomial rolling hash over a window of `width` bytes, computed modulo 2^64.
// Each byte is first mapped through a fixed table of random words so that
// windows of small values (zeros, text) still spread over all 64 bits.
class RollingHash {
public:
    explicit RollingHash(std::size_t width)
    {
        std::uint64_t top = 1;  // prime^(width - 1), the weight of the window's first byte
        for (std::size_t i = 1; i < width; ++i)
            top *= prime;
        for (std::size_t b = 0; b < table.size(); ++b)
            m_leaving[b] = table[b] * top;
    }

    [[nodiscard]] std::uint64_t of(std::span<const std::byte> window) const
    {
        std::uint64_t h = 0;
        for (std::byte b : window)
            h = h * prime + table[std::to_integer<std::uint8_t>(b)];
        return h;
    }

    // Drops `out` from the front of the window and appends `in`.
    [[nodiscard]] std::uint64_t roll(std::uint64_t h, std::byte out, std::byte in) const
    {
        return (h - m_leaving[std::to_integer<std::uint8_t>(out)]) * prime + table[std::to_integer<std::uint8_t>(in)];
    }

private:
    static constexpr std::uint64_t prime = 0x9e3779b97f4a7c15ULL;  // odd, so every byte counts

    static constexpr std::array<std::uint64_t, 256> table = make_rolling_hash_table();

    std::array<std::uint64_t, 256> m_leaving{};  // what each byte adds as the window's first
};

// The hash of every whole block of OLD at a multiple of the block size, sorted by
// hash, with a bit filter in front so that most windows of NEW are rejected
// without a search.
class BlockIndex {
public:
    struct Entry {
        std::uint64_t hash = 0;
        std::uint64_t offset = 0;
    };

    // Reads all of `old` from its start. Errors: its read errors.
    [[nodiscard]] static Result<BlockIndex> build(ArchiveInput& old, std::size_t block, const RollingHash& hasher);

    // The blocks whose hash is `hash`, lowest offset first. Called for every
    // byte of NEW, so the common miss costs one probe of a small bit array.
    [[nodiscard]] std::span<const Entry> find(std::uint64_t hash) const
    {
        std::uint64_t bit = hash >> m_filter_shift;
        if (((m_filter[bit >> 6] >> (bit & 63)) & 1) == 0)
            return {};
        std::uint64_t bucket = hash >> m_bucket_shift;
        std::size_t first = m_bucket_start[bucket];
        std::size_t last = m_bucket_start[bucket + 1];
        while (first < last && m_entries[first].hash != hash)
            ++first;
        std::size_t end = first;
        while (end < last && m_entries[end].hash == hash)
            ++end;
        return std::span(m_entries).subspan(first, end - first);
    }

    [[nodiscard]] bool empty() const { return m_entries.empty(); }

private:
    void build_lookup();

    std::vector<Entry> m_entries;  // sorted by hash, then offset
    std::vector<std::uint64_t> m_filter;
    std::vector<std::size_t> m_bucket_start;
    int m_filter_shift = 58;
    int m_bucket_shift = 58;
};

// A range of NEW that equals a range of OLD.
struct BlockMatch {
    std::uint64_t new_start = 0;
    std::uint64_t old_start = 0;
    std::uint64_t length = 0;
};

// Both archives, the index of OLD and the window over NEW. The walk moves the
// window with load() and advance(), looks at its candidates() and asks
// match_at() for the range behind each one it wants. NEW is opened twice: one
// handle feeds the window front to back, the other serves the extensions'
// reads, so neither moves the other.
class BlockSearch {
public:
    // Opens OLD and NEW and indexes OLD. A `block_size` of 0 picks the smallest
    // power of two, at least 64, that keeps the index within
    // `max_index_entries` blocks. The window is not loaded yet. Errors: those
    // of open_archive_input, then OLD's read errors.
    [[nodiscard]] static Result<BlockSearch> open(const std::filesystem::path& old_path,
                                                  const std::filesystem::path& new_path, std::size_t block_size,
                                                  std::size_t max_index_entries);

    [[nodiscard]] std::uint64_t old_size() const { return m_old.size; }
    [[nodiscard]] std::uint64_t new_size() const { return m_scan.size; }
    [[nodiscard]] std::size_t block() const { return m_block; }
    // True when OLD holds no whole block: no window can have a candidate.
    [[nodiscard]] bool nothing_indexed() const { return m_index.empty(); }

    // The window is NEW[position(), position() + block()).
    [[nodiscard]] std::uint64_t position() const { return m_base + m_at; }

    // Starts a fresh window at `offset` of NEW; false when no whole window fits.
    [[nodiscard]] Result<bool> load(std::uint64_t offset);

    // Slides the window one byte; false at the end of NEW. Called for every
    // byte of NEW, so only the end of the buffer leaves this function.
    [[nodiscard]] Result<bool> advance()
    {
        if (m_at + m_block == m_filled) {
            auto more = refill();
            if (!more || !*more)
                return more;
        }
        m_hash = m_hasher.roll(m_hash, m_buffer[m_at], m_buffer[m_at + m_block]);
        ++m_at;
        return true;
    }

    // The blocks of OLD whose hash is the window's, lowest offset first.
    // Blocks of OLD with the same hash (runs of zeros, repeated records) are
    // tried at most this many times per position of NEW, which keeps the
    // search linear.
    static constexpr std::size_t max_candidates = 8;
    [[nodiscard]] std::span<const BlockIndex::Entry> candidates() const
    {
        auto found = m_index.find(m_hash);
        return found.first(std::min(found.size(), max_candidates));
    }

    // When the block of OLD at `old_offset` equals the window, the range they
    // share, grown forwards as far as the bytes agree and backwards at most
    // `max_back` bytes before the window; nothing when the two blocks only
    // share a hash. Errors: read errors of either archive.
    [[nodiscard]] Result<std::optional<BlockMatch>> match_at(
        std::uint64_t old_offset, std::uint64_t max_back = std::numeric_limits<std::uint64_t>::max());

    // Bytes match_at() has read from each archive so far.
    [[nodiscard]] std::uint64_t compared() const { return m_compared; }

private:
    BlockSearch(ArchiveInput old, ArchiveInput fresh, ArchiveInput scan, std::size_t block, BlockIndex index);

    [[nodiscard]] Result<bool> refill();
    [[nodiscard]] Result<std::uint64_t> common_forward(std::uint64_t n, std::uint64_t o);
    [[nodiscard]] Result<std::uint64_t> common_backward(std::uint64_t n, std::uint64_t o, std::uint64_t max_back);
    [[nodiscard]] Result<void> compare(std::uint64_t n, std::uint64_t o, std::size_t len);

    ArchiveInput m_old;
    ArchiveInput m_new;   // read by the extensions
    ArchiveInput m_scan;  // read by the window, front to back
    std::size_t m_block;
    RollingHash m_hasher;
    BlockIndex m_index;

    std::vector<std::byte> m_buffer;     // NEW around the window
    std::vector<std::byte> m_old_block;  // a candidate's block of OLD
    std::uint64_t m_base = 0;            // offset in NEW of m_buffer[0]
    std::size_t m_at = 0;                // start of the window in m_buffer
    std::size_t m_filled = 0;
    std::uint64_t m_hash = 0;  // of the window

    std::vector<std::byte> m_new_bytes;  // what the extensions compare
    std::vector<std::byte> m_old_bytes;
    std::uint64_t m_compared = 0;
};

} // namespace morvane

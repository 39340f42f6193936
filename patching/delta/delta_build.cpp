#include "patching/delta/delta_build.hpp"

#include "patching/background_sha256.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace morvane {
namespace {

using fileio::File;
namespace fs = std::filesystem;

constexpr std::size_t io_chunk = std::size_t{1} << 20;
// Extensions read small first, since most matches end soon, and then in growing
// steps up to this size.
constexpr std::size_t first_compare = std::size_t{4} << 10;
constexpr std::size_t compare_chunk = std::size_t{256} << 10;
// Blocks of OLD with the same hash (runs of zeros, repeated records) are tried
// at most this many times per position of NEW, which keeps the search linear.
constexpr std::size_t max_candidates = 8;

// One input archive, opened for reading, with the words its errors use.
struct Source {
    File file;
    fs::path path;
    const char* label = "";
    std::uint64_t size = 0;

    [[nodiscard]] std::unexpected<std::string> error(const std::string& what) const
    {
        return fail(std::string("Can't read ") + label + " " + path.string() + ": " + what);
    }

    // Fills `out` from `offset`; the caller keeps the range inside the file.
    [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::byte> out)
    {
        auto sought = file.seek(offset);
        if (!sought)
            return error(sought.error());
        if (auto read = file.read_exact(out); !read)
            return error(read.error());
        return {};
    }
};

[[nodiscard]] Result<Source> open_source(const fs::path& path, const char* label)
{
    Source source;
    source.path = path;
    source.label = label;
    auto file = File::open(path, fileio::Mode::read);
    if (!file)
        return source.error(file.error());
    auto size = file->size();
    if (!size)
        return source.error(size.error());
    source.file = std::move(*file);
    source.size = *size;
    return source;
}

// Reads until `out` is full or the file ends; returns the bytes read.
[[nodiscard]] Result<std::size_t> read_full(File& file, std::span<std::byte> out)
{
    std::size_t total = 0;
    while (total < out.size()) {
        auto got = file.read_some(out.subspan(total));
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            break;
        total += *got;
    }
    return total;
}

// splitmix64 words from a fixed seed: every run chooses the same ranges.
constexpr std::array<std::uint64_t, 256> make_byte_table()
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

    static constexpr std::array<std::uint64_t, 256> table = make_byte_table();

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

    [[nodiscard]] static Result<BlockIndex> build(Source& old, std::size_t block, const RollingHash& hasher)
    {
        BlockIndex index;
        index.m_entries.reserve(static_cast<std::size_t>(old.size / block));
        std::vector<std::byte> buffer(std::max(block, io_chunk / block * block));
        if (auto sought = old.file.seek(0); !sought)
            return old.error(sought.error());
        std::uint64_t offset = 0;
        std::uint64_t previous = 0;
        for (;;) {
            auto got = read_full(old.file, buffer);
            if (!got)
                return old.error(got.error());
            for (std::size_t at = 0; at + block <= *got; at += block, offset += block) {
                std::uint64_t hash = hasher.of(std::span(buffer).subspan(at, block));
                // Of a run of equal blocks (zero padding, say) only the first
                // is kept: a match found there extends through the run anyway.
                bool repeats = offset > 0 && hash == previous;
                previous = hash;
                if (!repeats)
                    index.m_entries.push_back({hash, offset});
            }
            if (*got < buffer.size())
                break;
        }
        std::sort(index.m_entries.begin(), index.m_entries.end(), [](const Entry& a, const Entry& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset;
        });
        index.build_lookup();
        return index;
    }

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
    // The top bits of a hash pick its bucket in the sorted entries and its bit
    // in the filter. Thirty-two filter bits per block keep false hits near one
    // in thirty; the buckets average one entry.
    void build_lookup()
    {
        int filter_bits = bits_for(m_entries.size() * 32);
        m_filter_shift = 64 - filter_bits;
        m_filter.assign((std::size_t{1} << filter_bits) / 64, 0);
        for (const Entry& e : m_entries) {
            std::uint64_t bit = e.hash >> m_filter_shift;
            m_filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
        int bucket_bits = bits_for(m_entries.size());
        m_bucket_shift = 64 - bucket_bits;
        m_bucket_start.assign((std::size_t{1} << bucket_bits) + 1, 0);
        std::size_t at = 0;
        for (std::size_t bucket = 0; bucket + 1 < m_bucket_start.size(); ++bucket) {
            m_bucket_start[bucket] = at;
            while (at < m_entries.size() && (m_entries[at].hash >> m_bucket_shift) == bucket)
                ++at;
        }
        m_bucket_start.back() = at;
    }

    // log2 of the smallest power of two, at least 2^6, that holds `count`.
    static int bits_for(std::uint64_t count)
    {
        int bits = 6;
        while (bits < 40 && (std::uint64_t{1} << bits) < count)
            ++bits;
        return bits;
    }

    std::vector<Entry> m_entries;  // sorted by hash, then offset
    std::vector<std::uint64_t> m_filter;
    std::vector<std::size_t> m_bucket_start;
    int m_filter_shift = 58;
    int m_bucket_shift = 58;
};

// A range of NEW that equals a range of OLD.
struct Match {
    std::uint64_t new_start = 0;
    std::uint64_t old_start = 0;
    std::uint64_t length = 0;
};

// Grows a known match in both directions by reading both files in chunks.
class Extender {
public:
    Extender(Source& old, Source& fresh) : m_old(old), m_new(fresh), m_a(compare_chunk), m_b(compare_chunk) {}

    // `max_back`: how far before the known match it may grow.
    [[nodiscard]] Result<Match> extend(Match m, std::uint64_t max_back = std::numeric_limits<std::uint64_t>::max())
    {
        auto forward = common_forward(m.new_start + m.length, m.old_start + m.length);
        if (!forward)
            return std::unexpected(std::move(forward).error());
        auto backward = common_backward(m.new_start, m.old_start, max_back);
        if (!backward)
            return std::unexpected(std::move(backward).error());
        return Match{m.new_start - *backward, m.old_start - *backward, m.length + *forward + *backward};
    }

    // Bytes read from each file so far.
    [[nodiscard]] std::uint64_t compared() const { return m_compared; }

private:
    // The number of equal bytes from NEW[n] and OLD[o] onwards.
    [[nodiscard]] Result<std::uint64_t> common_forward(std::uint64_t n, std::uint64_t o)
    {
        std::uint64_t limit = std::min(m_new.size - n, m_old.size - o);
        std::uint64_t done = 0;
        for (std::size_t step = first_compare; done < limit; step = std::min(2 * step, compare_chunk)) {
            auto len = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - done));
            auto same = compare(n + done, o + done, len);
            if (!same)
                return std::unexpected(std::move(same).error());
            auto a = std::span(m_a).first(len);
            auto diff = std::mismatch(a.begin(), a.end(), m_b.begin());  // m_b holds len bytes too
            done += static_cast<std::uint64_t>(diff.first - a.begin());
            if (diff.first != a.end())
                break;
        }
        return done;
    }

    // The number of equal bytes just before NEW[n] and OLD[o].
    [[nodiscard]] Result<std::uint64_t> common_backward(std::uint64_t n, std::uint64_t o, std::uint64_t max_back)
    {
        std::uint64_t limit = std::min({n, o, max_back});
        std::uint64_t done = 0;
        for (std::size_t step = first_compare; done < limit; step = std::min(2 * step, compare_chunk)) {
            auto len = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - done));
            auto same = compare(n - done - len, o - done - len, len);
            if (!same)
                return std::unexpected(std::move(same).error());
            auto a = std::span(m_a).first(len);
            auto b = std::span(m_b).first(len);
            auto diff = std::mismatch(a.rbegin(), a.rend(), b.rbegin());
            done += static_cast<std::uint64_t>(diff.first - a.rbegin());
            if (diff.first != a.rend())
                break;
        }
        return done;
    }

    [[nodiscard]] Result<void> compare(std::uint64_t n, std::uint64_t o, std::size_t len)
    {
        m_compared += len;
        if (auto read = m_new.read_at(n, std::span(m_a).first(len)); !read)
            return read;
        return m_old.read_at(o, std::span(m_b).first(len));
    }

    Source& m_old;
    Source& m_new;
    std::vector<std::byte> m_a;
    std::vector<std::byte> m_b;
    std::uint64_t m_compared = 0;
};

std::size_t pick_block_size(std::uint64_t old_size, const DeltaOptions& options)
{
    if (options.block_size > 0)
        return options.block_size;
    std::size_t block = 64;
    while (old_size / block > std::max<std::size_t>(options.max_index_entries, 1))
        block *= 2;
    return block;
}

// Walks NEW with the rolling window and keeps the longest usable match.
//
// A hit starts a group: the window goes on, one byte at a time, for one block
// more, so every long match that covers the hit's position shows up through one
// of its own blocks, whatever its offset in OLD (repeated content lets a
// shorter match on another offset come first). Then the walk jumps to the end of
// the longest match of the group. A longer match that starts inside the skipped
// stretch also reaches past its end, so it is found there and extended
// backwards. Two limits keep the walk close to linear on repetitive data: a
// candidate that cannot beat the best match even if it extended to both file
// edges is not extended, and the extensions of one group stop after reading a
// few times the length of its first match.
class Scanner {
public:
    Scanner(Source& scan, const BlockIndex& index, const RollingHash& hasher, std::size_t block,
            Source& old, Extender& extender)
        : m_scan(scan), m_index(index), m_hasher(hasher), m_block(block), m_old(old), m_extender(extender),
          m_buffer(std::max(io_chunk, 2 * block)), m_old_block(block)
    {
    }

    [[nodiscard]] Result<Match> run(std::uint64_t max_head)
    {
        m_max_head = max_head;
        auto loaded = load(0);
        if (!loaded)
            return std::unexpected(std::move(loaded).error());
        bool more = *loaded;
        const std::uint64_t most = std::min(m_scan.size, m_old.size);
        while (more && m_best.length < most) {
            if (auto tried = try_window(); !tried)
                return std::unexpected(std::move(tried).error());
            bool group_over = m_group && (position() >= m_group_last || m_extender.compared() > m_group_budget);
            auto step = group_over ? end_group() : advance();
            if (!step)
                return std::unexpected(std::move(step).error());
            more = *step;
        }
        return m_best;
    }

private:
    [[nodiscard]] std::uint64_t position() const { return m_base + m_at; }

    // Whether extending OLD[offset] at the window could give anything new.
    [[nodiscard]] bool worth_extending(std::uint64_t offset) const
    {
        std::uint64_t q = position();
        std::uint64_t reach = std::min(q, offset) + std::min(m_scan.size - q, m_old.size - offset);
        if (reach <= m_best.length)
            return false;
        for (const Match& m : m_group_matches) {
            bool same_offset = m.new_start - m.old_start == q - offset;
            if (same_offset && m.new_start <= q && q < m.new_start + m.length)
                return false;
        }
        return true;
    }

    // Verifies and extends the window's candidates, updating the best match and
    // the current group.
    [[nodiscard]] Result<void> try_window()
    {
        auto candidates = m_index.find(m_hash);
        candidates = candidates.first(std::min(candidates.size(), max_candidates));
        auto window = std::span(m_buffer).subspan(m_at, m_block);
        for (const auto& candidate : candidates) {
            if (!worth_extending(candidate.offset))
                continue;
            if (auto read = m_old.read_at(candidate.offset, m_old_block); !read)
                return read;
            if (!std::equal(window.begin(), window.end(), m_old_block.begin()))
                continue;  // two blocks with the same hash
            auto match = m_extender.extend({position(), candidate.offset, m_block});
            if (!match)
                return std::unexpected(std::move(match).error());
            if (match->length > m_best.length && match->new_start <= m_max_head)
                m_best = *match;
            note_in_group(*match);
        }
        return {};
    }

    void note_in_group(const Match& match)
    {
        if (!m_group) {
            m_group = true;
            m_group_last = position() + m_block - 1;
            m_group_budget = m_extender.compared() + 4 * match.length + 4 * io_chunk;
            m_jump_to = 0;
            m_group_matches.clear();
        }
        m_jump_to = std::max(m_jump_to, match.new_start + match.length);
        m_group_matches.push_back(match);
    }

    [[nodiscard]] Result<bool> end_group()
    {
        m_group = false;
        return load(m_jump_to);
    }

    // Starts a fresh window at `offset` of NEW; false when no whole window fits.
    [[nodiscard]] Result<bool> load(std::uint64_t offset)
    {
        if (offset > m_scan.size || m_scan.size - offset < m_block)
            return false;
        if (offset >= m_base && offset - m_base + m_block <= m_filled) {
            // Still in the buffer: a short jump needs no read.
            m_at = static_cast<std::size_t>(offset - m_base);
            m_hash = m_hasher.of(std::span(m_buffer).subspan(m_at, m_block));
            return true;
        }
        if (auto sought = m_scan.file.seek(offset); !sought)
            return m_scan.error(sought.error());
        auto got = read_full(m_scan.file, m_buffer);
        if (!got)
            return m_scan.error(got.error());
        if (*got < m_block)
            return m_scan.error(std::string(fileio::unexpected_eof));
        m_base = offset;
        m_at = 0;
        m_filled = *got;
        m_hash = m_hasher.of(std::span(m_buffer).first(m_block));
        return true;
    }

    // Slides the window one byte; false at the end of NEW.
    [[nodiscard]] Result<bool> advance()
    {
        if (m_at + m_block == m_filled) {
            // Keep the current window, move it to the front and read behind it.
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_block);
            m_base += m_at;
            m_at = 0;
            auto got = read_full(m_scan.file, std::span(m_buffer).subspan(m_block));
            if (!got)
                return m_scan.error(got.error());
            m_filled = m_block + *got;
            if (*got == 0)
                return false;
        }
        m_hash = m_hasher.roll(m_hash, m_buffer[m_at], m_buffer[m_at + m_block]);
        ++m_at;
        return true;
    }

    Source& m_scan;
    const BlockIndex& m_index;
    const RollingHash& m_hasher;
    std::size_t m_block;
    Source& m_old;
    Extender& m_extender;
    std::vector<std::byte> m_buffer;
    std::vector<std::byte> m_old_block;
    std::uint64_t m_base = 0;  // offset in NEW of m_buffer[0]
    std::size_t m_at = 0;      // start of the window in m_buffer
    std::size_t m_filled = 0;
    std::uint64_t m_hash = 0;
    std::uint64_t m_max_head = 0;
    Match m_best;

    bool m_group = false;
    std::uint64_t m_group_last = 0;    // the group's last window position
    std::uint64_t m_group_budget = 0;  // extension reads allowed before it ends early
    std::uint64_t m_jump_to = 0;       // where the walk resumes after it
    std::vector<Match> m_group_matches;
};

// Walks NEW once and covers it with copied ranges of OLD and carried stretches
// between them. At each position the window's candidates are checked and
// extended; the longest wins (of equal ones, the one that follows the previous
// copied range, which costs the fewest table bytes), is copied, and the walk
// resumes at its end. A position without a match moves the window one byte.
// Candidates are capped per position (max_candidates) and every extension past
// the window ends in a jump beyond it, so the walk reads NEW about twice.
class CoverScanner {
public:
    CoverScanner(Source& scan, const BlockIndex& index, const RollingHash& hasher, std::size_t block,
                 Source& old, Extender& extender)
        : m_scan(scan), m_index(index), m_hasher(hasher), m_block(block), m_old(old), m_extender(extender),
          m_buffer(std::max(io_chunk, 2 * block)), m_old_block(block)
    {
    }

    [[nodiscard]] Result<DeltaV3Table> run()
    {
        DeltaV3Table table;
        std::uint64_t covered = 0;  // NEW[0, covered) is in the table
        std::uint64_t copy_end = 0;
        auto loaded = load(0);
        if (!loaded)
            return std::unexpected(std::move(loaded).error());
        // Each turn moves the window forward by at least one byte: bounded by NEW's size.
        for (bool more = *loaded; more;) {
            auto best = best_match(covered, copy_end, Match{});
            if (!best)
                return std::unexpected(std::move(best).error());
            Result<bool> step = false;
            if (best->length == 0) {
                step = advance();
            } else {
                if (auto ahead = look_ahead(covered, copy_end, *best); !ahead)
                    return std::unexpected(std::move(ahead).error());
                if (best->new_start > covered)
                    table.add_carried(best->new_start - covered);
                table.add_copy(best->old_start, best->length);
                covered = best->new_start + best->length;
                copy_end = best->old_start + best->length;
                step = load(covered);
            }
            if (!step)
                return std::unexpected(std::move(step).error());
            more = *step;
        }
        if (covered < m_scan.size)
            table.add_carried(m_scan.size - covered);
        return table;
    }

private:
    [[nodiscard]] std::uint64_t position() const { return m_base + m_at; }

    // Repeated content lets a short match on another offset of OLD come first:
    // before taking `best`, the window goes on for one block more, where every
    // longer match that reaches back as far shows up through a block of its own.
    [[nodiscard]] Result<void> look_ahead(std::uint64_t covered, std::uint64_t copy_end, Match& best)
    {
        for (std::size_t k = 1; k < m_block; ++k) {
            auto step = advance();
            if (!step)
                return std::unexpected(std::move(step).error());
            if (!*step)
                return {};
            auto other = best_match(covered, copy_end, best);
            if (!other)
                return std::unexpected(std::move(other).error());
            if (other->length > best.length)
                best = *other;
        }
        return {};
    }

    // The longest match through the window, grown back no further than
    // `covered`; length 0 when there is none. A candidate that only lies on
    // `known` again is not extended.
    [[nodiscard]] Result<Match> best_match(std::uint64_t covered, std::uint64_t copy_end, const Match& known)
    {
        Match best;
        auto candidates = m_index.find(m_hash);
        candidates = candidates.first(std::min(candidates.size(), max_candidates));
        auto window = std::span(m_buffer).subspan(m_at, m_block);
        const std::uint64_t q = position();
        for (const auto& candidate : candidates) {
            bool on_known = known.length > 0 && q - candidate.offset == known.new_start - known.old_start &&
                            known.new_start <= q && q + m_block <= known.new_start + known.length;
            if (on_known)
                continue;
            if (auto read = m_old.read_at(candidate.offset, m_old_block); !read)
                return std::unexpected(std::move(read).error());
            if (!std::equal(window.begin(), window.end(), m_old_block.begin()))
                continue;  // two blocks with the same hash
            auto match = m_extender.extend({position(), candidate.offset, m_block}, position() - covered);
            if (!match)
                return std::unexpected(std::move(match).error());
            bool longer = match->length > best.length;
            bool follows = match->length == best.length && match->old_start == copy_end;
            if (longer || follows)
                best = *match;
        }
        return best;
    }

    // Starts a fresh window at `offset` of NEW; false when no whole window fits.
    [[nodiscard]] Result<bool> load(std::uint64_t offset)
    {
        if (offset > m_scan.size || m_scan.size - offset < m_block)
            return false;
        if (offset >= m_base && offset - m_base + m_block <= m_filled) {
            m_at = static_cast<std::size_t>(offset - m_base);
            m_hash = m_hasher.of(std::span(m_buffer).subspan(m_at, m_block));
            return true;
        }
        if (auto sought = m_scan.file.seek(offset); !sought)
            return m_scan.error(sought.error());
        auto got = read_full(m_scan.file, m_buffer);
        if (!got)
            return m_scan.error(got.error());
        if (*got < m_block)
            return m_scan.error(std::string(fileio::unexpected_eof));
        m_base = offset;
        m_at = 0;
        m_filled = *got;
        m_hash = m_hasher.of(std::span(m_buffer).first(m_block));
        return true;
    }

    // Slides the window one byte; false at the end of NEW.
    [[nodiscard]] Result<bool> advance()
    {
        if (m_at + m_block == m_filled) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_block);
            m_base += m_at;
            m_at = 0;
            if (auto sought = m_scan.file.seek(m_base + m_block); !sought)
                return m_scan.error(sought.error());
            auto got = read_full(m_scan.file, std::span(m_buffer).subspan(m_block));
            if (!got)
                return m_scan.error(got.error());
            m_filled = m_block + *got;
            if (*got == 0)
                return false;
        }
        m_hash = m_hasher.roll(m_hash, m_buffer[m_at], m_buffer[m_at + m_block]);
        ++m_at;
        return true;
    }

    Source& m_scan;
    const BlockIndex& m_index;
    const RollingHash& m_hasher;
    std::size_t m_block;
    Source& m_old;
    Extender& m_extender;
    std::vector<std::byte> m_buffer;
    std::vector<std::byte> m_old_block;
    std::uint64_t m_base = 0;  // offset in NEW of m_buffer[0]
    std::size_t m_at = 0;      // start of the window in m_buffer
    std::size_t m_filled = 0;
    std::uint64_t m_hash = 0;
};

void put_u32(std::byte* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::byte>(value >> (8 * i));
}

void put_u64(std::byte* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::byte>(value >> (8 * i));
}

} // namespace

Result<DeltaPlan> plan_delta(const fs::path& old_path, const fs::path& new_path, const DeltaOptions& options)
{
    auto old = open_source(old_path, "old archive");
    if (!old)
        return std::unexpected(std::move(old).error());
    auto fresh = open_source(new_path, "new archive");
    if (!fresh)
        return std::unexpected(std::move(fresh).error());
    auto scan = open_source(new_path, "new archive");
    if (!scan)
        return std::unexpected(std::move(scan).error());

    DeltaPlan plan{.target_size = fresh->size, .tail_len = fresh->size};
    std::size_t block = pick_block_size(old->size, options);
    RollingHash hasher(block);
    auto index = BlockIndex::build(*old, block, hasher);
    if (!index)
        return std::unexpected(std::move(index).error());
    if (index->empty())
        return plan;

    Extender extender(*old, *fresh);
    Scanner scanner(*scan, *index, hasher, block, *old, extender);
    auto best = scanner.run(options.max_head);
    if (!best)
        return std::unexpected(std::move(best).error());
    if (best->length == 0)
        return plan;
    plan.head_len = best->new_start;
    plan.copy_offset = best->old_start;
    plan.copy_len = best->length;
    plan.tail_len = plan.target_size - plan.head_len - plan.copy_len;
    return plan;
}

Result<DeltaV3Table> plan_delta_v3(const fs::path& old_path, const fs::path& new_path, const DeltaOptions& options)
{
    auto old = open_source(old_path, "old archive");
    if (!old)
        return std::unexpected(std::move(old).error());
    auto fresh = open_source(new_path, "new archive");
    if (!fresh)
        return std::unexpected(std::move(fresh).error());
    auto scan = open_source(new_path, "new archive");
    if (!scan)
        return std::unexpected(std::move(scan).error());

    DeltaOptions v3 = options;
    v3.max_index_entries = options.max_v3_index_entries;
    std::size_t block = pick_block_size(old->size, v3);
    RollingHash hasher(block);
    auto index = BlockIndex::build(*old, block, hasher);
    if (!index)
        return std::unexpected(std::move(index).error());
    if (index->empty()) {
        DeltaV3Table table;
        if (fresh->size > 0)
            table.add_carried(fresh->size);
        return table;
    }
    Extender extender(*old, *fresh);
    CoverScanner scanner(*scan, *index, hasher, block, *old, extender);
    return scanner.run();
}

namespace {

// Writes the delta for `plan` from NEW into `out`, hashing every byte of NEW on
// the way: the head and the tail are written, the copied range only hashed.
// Two buffers take turns, so that one is hashed on the digest's own thread while
// the next is read and written.
class DeltaWriter {
public:
    DeltaWriter(Source& fresh, File& out, const fs::path& out_path)
        : m_new(fresh), m_out(out), m_out_path(out_path), m_buffers{std::vector<std::byte>(io_chunk),
                                                                   std::vector<std::byte>(io_chunk)}
    {
    }

    [[nodiscard]] Result<std::string> write(const DeltaPlan& plan)
    {
        std::array<std::byte, delta_front_size> fixed{};
        std::memcpy(fixed.data(), delta_magic.data(), delta_magic.size());
        put_u32(fixed.data() + 4, delta_version);
        put_u32(fixed.data() + 8, 0);  // reserved_a
        put_u64(fixed.data() + 12, plan.target_size);
        put_u64(fixed.data() + 20, plan.head_len);
        if (auto r = emit(fixed); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.head_len, Keep::write); !r)
            return std::unexpected(std::move(r).error());

        std::array<std::byte, 24> copy{};
        put_u64(copy.data(), plan.copy_offset);
        put_u64(copy.data() + 8, plan.copy_len);
        put_u64(copy.data() + 16, 0);  // reserved_b
        if (auto r = emit(copy); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.copy_len, Keep::hash_only); !r)
            return std::unexpected(std::move(r).error());
        if (auto r = pass(plan.tail_len, Keep::write); !r)
            return std::unexpected(std::move(r).error());

        return finish();
    }

    // Version 3: the fixed part and the table, then NEW read front to back, the
    // carried pieces written and the copied ones only hashed.
    [[nodiscard]] Result<std::string> write(const DeltaV3Table& table)
    {
        std::string front = encode_delta_v3_front(table.total(), table);
        if (auto r = emit(std::as_bytes(std::span(front))); !r)
            return std::unexpected(std::move(r).error());
        std::size_t at = 0;
        // Bounded by the table's operations.
        while (auto op = table.step(at)) {
            auto keep = op->first == PieceSource::delta ? Keep::write : Keep::hash_only;
            if (auto r = pass(op->second, keep); !r)
                return std::unexpected(std::move(r).error());
        }
        return finish();
    }

private:
    // NEW must end exactly where the plan said it would.
    [[nodiscard]] Result<std::string> finish()
    {
        std::array<std::byte, 1> probe{};
        auto extra = m_new.file.read_some(probe);
        if (!extra)
            return m_new.error(extra.error());
        if (*extra != 0)
            return changed();
        return m_digest.finish_hex();
    }

    enum class Keep { write, hash_only };

    [[nodiscard]] Result<void> emit(std::span<const std::byte> bytes)
    {
        if (auto written = m_out.write_all(bytes); !written)
            return fail("Can't write delta " + m_out_path.string() + ": " + written.error());
        return {};
    }

    // Moves the next `count` bytes of NEW through the digest and, for the head
    // and the tail, into the delta.
    [[nodiscard]] Result<void> pass(std::uint64_t count, Keep keep)
    {
        while (count > 0) {
            // The other buffer may still be hashing; this one is free.
            auto& buffer = m_buffers[m_turn];
            m_turn ^= 1;
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
            auto got = read_full(m_new.file, std::span(buffer).first(want));
            if (!got)
                return m_new.error(got.error());
            if (*got < want)
                return changed();
            auto bytes = std::span<const std::byte>(buffer).first(want);
            m_digest.update(bytes);
            if (keep == Keep::write) {
                if (auto r = emit(bytes); !r)
                    return r;
            }
            count -= want;
        }
        return {};
    }

    [[nodiscard]] std::unexpected<std::string> changed() const
    {
        return fail("The new archive changed while the delta was written: " + m_new.path.string());
    }

    Source& m_new;
    File& m_out;
    const fs::path& m_out_path;
    std::array<std::vector<std::byte>, 2> m_buffers;
    std::size_t m_turn = 0;
    // Declared after the buffers, so it stops hashing before they go.
    BackgroundSha256 m_digest;
};

[[nodiscard]] bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The plan of the version to write: exactly one of the two is set.
struct Chosen {
    std::optional<DeltaPlan> v2;
    std::optional<DeltaV3Table> v3;
};

[[nodiscard]] Result<Chosen> choose(const fs::path& old_path, const fs::path& new_path, const DeltaOptions& options)
{
    Chosen chosen;
    if (options.format != DeltaFormat::v3) {
        auto plan = plan_delta(old_path, new_path, options);
        if (!plan)
            return std::unexpected(std::move(plan).error());
        chosen.v2 = *plan;
    }
    if (options.format == DeltaFormat::v2)
        return chosen;
    auto table = plan_delta_v3(old_path, new_path, options);
    if (!table)
        return std::unexpected(std::move(table).error());
    if (options.format == DeltaFormat::automatic) {
        // Version 2 reads on every launcher: it wins unless version 3 saves more than 1 %.
        std::uint64_t v2_size = delta_fixed_size + chosen.v2->head_len + chosen.v2->tail_len;
        if (v2_size <= table->delta_size() + table->delta_size() / 100)
            return chosen;
        chosen.v2.reset();
    }
    chosen.v3 = std::move(*table);
    return chosen;
}

DeltaSummary summarize(const Chosen& chosen)
{
    DeltaSummary summary;
    if (chosen.v2) {
        const DeltaPlan& plan = *chosen.v2;
        summary.plan = plan;
        summary.op_count = (plan.head_len > 0) + (plan.copy_len > 0) + (plan.tail_len > 0);
        summary.copied = plan.copy_len;
        summary.carried = plan.head_len + plan.tail_len;
        summary.target_size = plan.target_size;
        summary.delta_size = delta_fixed_size + plan.head_len + plan.tail_len;
        return summary;
    }
    const DeltaV3Table& table = *chosen.v3;
    summary.version = delta_version_3;
    summary.plan.target_size = table.total();
    summary.op_count = table.op_count();
    summary.copied = table.total() - table.carried();
    summary.carried = table.carried();
    summary.target_size = table.total();
    summary.delta_size = table.delta_size();
    return summary;
}

} // namespace

Result<DeltaSummary> write_delta(const fs::path& old_path, const fs::path& new_path, const fs::path& out_path,
                                 const DeltaOptions& options)
{
    if (same_file(out_path, old_path) || same_file(out_path, new_path))
        return fail("The delta would overwrite its own input: " + out_path.string());
    auto chosen = choose(old_path, new_path, options);
    if (!chosen)
        return std::unexpected(std::move(chosen).error());
    DeltaSummary summary = summarize(*chosen);
    auto fresh = open_source(new_path, "new archive");
    if (!fresh)
        return std::unexpected(std::move(fresh).error());
    if (fresh->size != summary.target_size)
        return fail("The new archive changed while the delta was written: " + new_path.string());

    // Written under a temporary name and renamed, so that a failure never leaves
    // a delta that looks complete.
    fs::path temp = out_path;
    temp += ".tmp";
    auto out = File::open(temp, fileio::Mode::write_truncate);
    if (!out)
        return fail("Can't write delta " + temp.string() + ": " + out.error());
    DeltaWriter writer(*fresh, *out, temp);
    auto digest = chosen->v2 ? writer.write(*chosen->v2) : writer.write(*chosen->v3);
    Result<void> finished;
    if (digest)
        finished = out->sync();
    if (digest && finished)
        finished = out->close();
    if (digest && finished)
        finished = fileio::rename_replace(temp, out_path);
    if (!digest || !finished) {
        (void)out->close();
        (void)fileio::remove_file(temp);
        if (!digest)
            return std::unexpected(std::move(digest).error());
        return fail("Can't write delta " + out_path.string() + ": " + finished.error());
    }
    summary.result_sha256 = std::move(*digest);
    return summary;
}

} // namespace morvane

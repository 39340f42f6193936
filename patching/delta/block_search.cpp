#include "patching/delta/block_search.hpp"

#include <cstring>
#include <utility>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Extensions read small first, since most matches end soon, and then in growing
// steps up to this size.
constexpr std::size_t first_compare = std::size_t{4} << 10;
constexpr std::size_t compare_chunk = std::size_t{256} << 10;

// log2 of the smallest power of two, at least 2^6, that holds `count`.
int bits_for(std::uint64_t count)
{
    int bits = 6;
    while (bits < 40 && (std::uint64_t{1} << bits) < count)
        ++bits;
    return bits;
}

std::size_t pick_block_size(std::uint64_t old_size, std::size_t block_size, std::size_t max_index_entries)
{
    if (block_size > 0)
        return block_size;
    std::size_t block = 64;
    while (old_size / block > std::max<std::size_t>(max_index_entries, 1))
        block *= 2;
    return block;
}

} // namespace

std::unexpected<std::string> ArchiveInput::error(const std::string& what) const
{
    return fail(std::string("Can't read ") + label + " " + path.string() + ": " + what);
}

Result<void> ArchiveInput::read_at(std::uint64_t offset, std::span<std::byte> out)
{
    auto sought = file.seek(offset);
    if (!sought)
        return error(sought.error());
    if (auto read = file.read_exact(out); !read)
        return error(read.error());
    return {};
}

Result<ArchiveInput> open_archive_input(const fs::path& path, const char* label)
{
    ArchiveInput input;
    input.path = path;
    input.label = label;
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return input.error(file.error());
    auto size = file->size();
    if (!size)
        return input.error(size.error());
    input.file = std::move(*file);
    input.size = *size;
    return input;
}

Result<std::size_t> read_full(fileio::File& file, std::span<std::byte> out)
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

Result<BlockIndex> BlockIndex::build(ArchiveInput& old, std::size_t block, const RollingHash& hasher)
{
    BlockIndex index;
    index.m_entries.reserve(static_cast<std::size_t>(old.size / block));
    std::vector<std::byte> buffer(std::max(block, build_io_chunk / block * block));
    if (auto sought = old.file.seek(0); !sought)
        return old.error(sought.error());
    std::uint64_t offset = 0;
    std::uint64_t previous = 0;
    // Bounded by OLD's size: every turn but the last fills the buffer.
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

// The top bits of a hash pick its bucket in the sorted entries and its bit
// in the filter. Thirty-two filter bits per block keep false hits near one
// in thirty; the buckets average one entry.
void BlockIndex::build_lookup()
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

Result<BlockSearch> BlockSearch::open(const fs::path& old_path, const fs::path& new_path, std::size_t block_size,
                                      std::size_t max_index_entries)
{
    auto old = open_archive_input(old_path, "old archive");
    if (!old)
        return std::unexpected(std::move(old).error());
    auto fresh = open_archive_input(new_path, "new archive");
    if (!fresh)
        return std::unexpected(std::move(fresh).error());
    auto scan = open_archive_input(new_path, "new archive");
    if (!scan)
        return std::unexpected(std::move(scan).error());
    std::size_t block = pick_block_size(old->size, block_size, max_index_entries);
    auto index = BlockIndex::build(*old, block, RollingHash(block));
    if (!index)
        return std::unexpected(std::move(index).error());
    return BlockSearch(std::move(*old), std::move(*fresh), std::move(*scan), block, std::move(*index));
}

BlockSearch::BlockSearch(ArchiveInput old, ArchiveInput fresh, ArchiveInput scan, std::size_t block,
                         BlockIndex index)
    : m_old(std::move(old)), m_new(std::move(fresh)), m_scan(std::move(scan)), m_block(block), m_hasher(block),
      m_index(std::move(index)), m_buffer(std::max(build_io_chunk, 2 * block)), m_old_block(block),
      m_new_bytes(compare_chunk), m_old_bytes(compare_chunk)
{
}

Result<bool> BlockSearch::load(std::uint64_t offset)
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

// The window has reached the end of the buffer: it moves to the front and the
// buffer is filled behind it. False at the end of NEW.
Result<bool> BlockSearch::refill()
{
    std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_block);
    m_base += m_at;
    m_at = 0;
    // Only the window reads this handle, so it already stands there; the seek
    // keeps that true should anything else ever read through it.
    if (auto sought = m_scan.file.seek(m_base + m_block); !sought)
        return m_scan.error(sought.error());
    auto got = read_full(m_scan.file, std::span(m_buffer).subspan(m_block));
    if (!got)
        return m_scan.error(got.error());
    m_filled = m_block + *got;
    return *got > 0;
}

Result<std::optional<BlockMatch>> BlockSearch::match_at(std::uint64_t old_offset, std::uint64_t max_back)
{
    if (auto read = m_old.read_at(old_offset, m_old_block); !read)
        return std::unexpected(std::move(read).error());
    auto window = std::span(m_buffer).subspan(m_at, m_block);
    if (!std::equal(window.begin(), window.end(), m_old_block.begin()))
        return std::nullopt;  // two blocks with the same hash
    const std::uint64_t at = position();
    auto forward = common_forward(at + m_block, old_offset + m_block);
    if (!forward)
        return std::unexpected(std::move(forward).error());
    auto backward = common_backward(at, old_offset, max_back);
    if (!backward)
        return std::unexpected(std::move(backward).error());
    return BlockMatch{at - *backward, old_offset - *backward, m_block + *forward + *backward};
}

// The number of equal bytes from NEW[n] and OLD[o] onwards.
Result<std::uint64_t> BlockSearch::common_forward(std::uint64_t n, std::uint64_t o)
{
    std::uint64_t limit = std::min(m_new.size - n, m_old.size - o);
    std::uint64_t done = 0;
    for (std::size_t step = first_compare; done < limit; step = std::min(2 * step, compare_chunk)) {
        auto len = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - done));
        auto same = compare(n + done, o + done, len);
        if (!same)
            return std::unexpected(std::move(same).error());
        auto a = std::span(m_new_bytes).first(len);
        auto diff = std::mismatch(a.begin(), a.end(), m_old_bytes.begin());  // m_old_bytes holds len bytes too
        done += static_cast<std::uint64_t>(diff.first - a.begin());
        if (diff.first != a.end())
            break;
    }
    return done;
}

// The number of equal bytes just before NEW[n] and OLD[o].
Result<std::uint64_t> BlockSearch::common_backward(std::uint64_t n, std::uint64_t o, std::uint64_t max_back)
{
    std::uint64_t limit = std::min({n, o, max_back});
    std::uint64_t done = 0;
    for (std::size_t step = first_compare; done < limit; step = std::min(2 * step, compare_chunk)) {
        auto len = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - done));
        auto same = compare(n - done - len, o - done - len, len);
        if (!same)
            return std::unexpected(std::move(same).error());
        auto a = std::span(m_new_bytes).first(len);
        auto b = std::span(m_old_bytes).first(len);
        auto diff = std::mismatch(a.rbegin(), a.rend(), b.rbegin());
        done += static_cast<std::uint64_t>(diff.first - a.rbegin());
        if (diff.first != a.rend())
            break;
    }
    return done;
}

Result<void> BlockSearch::compare(std::uint64_t n, std::uint64_t o, std::size_t len)
{
    m_compared += len;
    if (auto read = m_new.read_at(n, std::span(m_new_bytes).first(len)); !read)
        return read;
    return m_old.read_at(o, std::span(m_old_bytes).first(len));
}

} // namespace morvane

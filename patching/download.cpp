/*
 * Fetches one patch over HTTP into a ".part" file, hashing it on the way, and returns that path
 * only if the digest matches the entry. The response head opens the file, body chunks of any size
 * are gathered into fixed blocks, and each full block goes to the digest and the disk. finish()
 * must follow a successful transfer, because the last partial block is written only there.
 */
#include "patching/download.hpp"

#include "patching/background_sha256.hpp"
#include "patching/digest.hpp"
#include "patching/http.hpp"
#include "patching/platform/file_io.hpp"

#include <memory>
#include <optional>

namespace morvane {
namespace {

// One download: the temporary file, the block being gathered, and the digest
// that runs on its own thread while the previous block is written.
class PatchDownload {
public:
    // The entry and the sink are held by reference, so both must outlive this object.
    PatchDownload(const PatchEntry& entry, std::uint64_t index, std::uint64_t count, std::filesystem::path part,
                  const ProgressSink& sink, std::size_t block_size)
        : m_entry(entry), m_index(index), m_count(count), m_part(std::move(part)), m_sink(sink),
          m_block_size(block_size), m_blocks(std::make_unique<std::byte[]>(block_count * block_size))
    {
    }

    void emit(double file_pct, std::string message) const
    {
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count, file_pct, std::move(message)});
    }

    Result<void> on_head(long status, std::optional<std::uint64_t> length)
    {
        // The status is checked before the file is opened, so an error response neither creates
        // nor truncates the part file.
        if (status < 200 || status > 299)
            return fail("Download failed for " + m_entry.name + " (" + http::status_text(status) + ")");
        // The response's own length wins over the entry's size; with neither known, 1 keeps the
        // divisor of the percentage above zero.
        m_total = length ? *length : (m_entry.size > 0 ? m_entry.size : 1);
        auto file = fileio::File::open(m_part, fileio::Mode::write_truncate);
        if (!file)
            return fail("Can't write to the game folder: " + std::move(file).error());
        m_file = std::move(*file);
        return {};
    }

    Result<void> on_body(std::span<const std::byte> bytes)
    {
        // A chunk may end one block and start the next: with blocks of 8 bytes, 6 of them filled,
        // a chunk of 5 gives 2 bytes to complete the block, which is written, and 3 to begin the
        // following one.
        while (!bytes.empty()) {
            std::size_t n = std::min(bytes.size(), m_block_size - m_filled);
            std::copy_n(bytes.data(), n, current_block() + m_filled);
            m_filled += n;
            bytes = bytes.subspan(n);
            if (m_filled == m_block_size) {
                if (auto ok = write_block(); !ok)
                    return ok;
            }
        }
        return {};
    }

    // The end of the body: the last, shorter block, then the close that may
    // report a deferred write failure, then the digest.
    Result<std::string> finish()
    {
        // After an empty body, or one that ended exactly on a block boundary, nothing is pending
        // here.
        if (m_filled > 0) {
            if (auto ok = write_block(); !ok)
                return std::unexpected(std::move(ok).error());
        }
        if (auto closed = m_file.close(); !closed)
            return fail("Disk write failed: " + std::move(closed).error());
        return m_digest.finish_hex();
    }

private:
    std::byte* current_block() { return m_blocks.get() + m_current * m_block_size; }

    Result<void> write_block()
    {
        std::span<const std::byte> block(current_block(), m_filled);
        // The digest may still be reading this block after the write returns, so gathering moves
        // on to the next slot (0, 1, 2, 3, then 0 again) instead of refilling this one.
        m_digest.update(block);
        if (auto ok = m_file.write_all(block); !ok)
            return fail("Disk write failed: " + std::move(ok).error());
        m_downloaded += block.size();
        m_current = (m_current + 1) % block_count;
        m_filled = 0;
        // With a total of 4,000,000 bytes, 1,000,000 written reports 25. Progress counts bytes
        // written to the file, not bytes received.
        emit(static_cast<double>(m_downloaded) / static_cast<double>(m_total) * 100.0, "");
        return {};
    }

    const PatchEntry& m_entry;
    std::uint64_t m_index;
    std::uint64_t m_count;
    std::filesystem::path m_part;
    const ProgressSink& m_sink;
    std::size_t m_block_size;
    std::uint64_t m_total = 1;
    std::uint64_t m_downloaded = 0;
    fileio::File m_file;
    // Blocks used in turn, one more than the digest may hold queued; declared
    // before the digest, whose thread may still read one of them while it stops.
    static constexpr std::size_t hash_queue_depth = 3;
    static constexpr std::size_t block_count = hash_queue_depth + 1;
    std::unique_ptr<std::byte[]> m_blocks;
    std::size_t m_current = 0;
    std::size_t m_filled = 0;
    BackgroundSha256 m_digest{hash_queue_depth};
};

std::string transfer_error_line(const PatchEntry& entry, http::Error error)
{
    switch (error.stage) {
    case http::Stage::no_response:
        return "Download failed for " + entry.name + ": " + error.message;
    case http::Stage::body:
        return "Connection dropped: " + error.message;
    // This message passes through without a prefix; the errors of on_head and on_body are already
    // complete lines.
    case http::Stage::rejected:
        break;
    }
    return std::move(error.message);
}

} // namespace

std::filesystem::path download_part_path(const std::filesystem::path& game_dir, const std::string& name)
{
    return game_dir / fileio::path_from_utf8(name + ".part");
}

Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index, std::uint64_t count,
                                             const std::string& base_url, const std::filesystem::path& game_dir,
                                             const ProgressSink& sink, std::size_t block_size)
{
    auto part = download_part_path(game_dir, entry.name);
    PatchDownload download(entry, index, count, part, sink, block_size);
    download.emit(0, "Downloading " + entry.name);

    http::Callbacks callbacks;
    callbacks.on_head = [&](long status, std::optional<std::uint64_t> length) {
        return download.on_head(status, length);
    };
    callbacks.on_body = [&](std::span<const std::byte> bytes) { return download.on_body(bytes); };
    http::Options options;
    // This size need not equal block_size, since on_body regroups whatever chunks arrive.
    options.buffer_size = static_cast<long>(download_block_size);
    auto got = http::get(base_url + "/" + entry.name, callbacks, options);
    if (!got)
        return fail(transfer_error_line(entry, std::move(got).error()));

    auto digest = download.finish();
    if (!digest)
        return std::unexpected(std::move(digest).error());
    // finish() has already closed the file, so it can be removed here. Failures before this point
    // return without removing it, and the next attempt truncates it on opening.
    if (!digest_matches(entry.sha256, *digest)) {
        fileio::remove_file(part);
        return fail(entry.name + " failed its integrity check — download was corrupt, nothing was applied.");
    }
    return part;
}

} // namespace morvane

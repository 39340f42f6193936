#include "patching/download.hpp"

#include "patching/background_sha256.hpp"
#include "patching/digest.hpp"
#include "patching/game_path.hpp"
#include "patching/http.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update_check.hpp"

#include <algorithm>

#include <memory>
#include <optional>

namespace morvane {
namespace {

// One download: the temporary file, the block being gathered, and the digest
// that runs on its own thread while the previous block is written.
class PatchDownload {
public:
    PatchDownload(const PatchEntry& entry, std::uint64_t index, std::uint64_t count, std::filesystem::path part,
                  const ProgressSink& sink, std::size_t block_size, const ProgressClock& clock)
        : m_entry(entry), m_index(index), m_count(count), m_part(std::move(part)), m_sink(sink),
          m_block_size(block_size), m_clock(clock), m_blocks(std::make_unique<std::byte[]>(block_count * block_size))
    {
    }

    // The first event, before the request.
    void start()
    {
        m_last_event = now();
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count, 0, "Downloading " + m_entry.name});
    }

    Result<void> on_head(long status, std::optional<std::uint64_t> length)
    {
        if (status < 200 || status > 299)
            return fail("Download failed for " + m_entry.name + " (" + http::status_text(status) + ")");
        m_total_known = length.has_value() || m_entry.size > 0;
        m_total = length ? *length : (m_entry.size > 0 ? m_entry.size : 1);
        auto file = fileio::File::open(m_part, fileio::Mode::write_truncate);
        if (!file)
            return fail("Can't write to the game folder: " + std::move(file).error());
        m_file = std::move(*file);
        return {};
    }

    Result<void> on_body(std::span<const std::byte> bytes)
    {
        m_received += bytes.size();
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
        report_time_passed();
        return {};
    }

    // The end of the body: the last, shorter block, then the close that may
    // report a deferred write failure, then the digest.
    Result<std::string> finish()
    {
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

    std::chrono::steady_clock::time_point now() const
    {
        return m_clock ? m_clock() : std::chrono::steady_clock::now();
    }

    // Never below what an earlier event showed: a time event counts bytes
    // received, the next block's event only those written.
    void emit_progress(std::uint64_t bytes)
    {
        m_shown = std::max(m_shown, bytes);
        m_last_event = now();
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count,
                    static_cast<double>(m_shown) / static_cast<double>(m_total) * 100.0, ""});
    }

    // On a slow link a block takes long to fill; the bar moves meanwhile.
    void report_time_passed()
    {
        // A body that is complete ends with its last block's event at once.
        if (m_received <= m_shown || (m_total_known && m_received >= m_total))
            return;
        if (now() - m_last_event < download_progress_interval)
            return;
        emit_progress(m_received);
    }

    Result<void> write_block()
    {
        std::span<const std::byte> block(current_block(), m_filled);
        m_digest.update(block);
        if (auto ok = m_file.write_all(block); !ok)
            return fail("Disk write failed: " + std::move(ok).error());
        m_downloaded += block.size();
        m_current = (m_current + 1) % block_count;
        m_filled = 0;
        emit_progress(m_downloaded);
        return {};
    }

    const PatchEntry& m_entry;
    std::uint64_t m_index;
    std::uint64_t m_count;
    std::filesystem::path m_part;
    const ProgressSink& m_sink;
    std::size_t m_block_size;
    const ProgressClock& m_clock;
    std::uint64_t m_total = 1;
    bool m_total_known = false;      // a declared length or the entry's size
    std::uint64_t m_received = 0;    // bytes of the body that arrived
    std::uint64_t m_downloaded = 0;  // bytes written to the file
    std::uint64_t m_shown = 0;       // bytes the last event showed
    std::chrono::steady_clock::time_point m_last_event;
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
    case http::Stage::rejected:
        break;
    }
    return std::move(error.message);
}

} // namespace

std::filesystem::path download_part_path(const std::filesystem::path& game_dir, const std::string& name)
{
    // Only the folders are looked up: the name itself gets ".part", and a name
    // such as "." must not turn into a file beside the game folder.
    std::size_t slash = name.find_last_of("/\\");
    std::string_view folders = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
    std::string file = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".part";
    return game_path(game_dir, folders) / fileio::path_from_utf8(file);
}

Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index, std::uint64_t count,
                                             const std::string& base_url, const std::filesystem::path& game_dir,
                                             const ProgressSink& sink, std::size_t block_size,
                                             const ProgressClock& clock)
{
    auto part = download_part_path(game_dir, entry.name);
    PatchDownload download(entry, index, count, part, sink, block_size, clock);
    download.start();

    http::Callbacks callbacks;
    callbacks.on_head = [&](long status, std::optional<std::uint64_t> length) {
        return download.on_head(status, length);
    };
    callbacks.on_body = [&](std::span<const std::byte> bytes) { return download.on_body(bytes); };
    http::Options options;
    options.buffer_size = static_cast<long>(download_block_size);
    auto got = http::get(patch_url(base_url, entry.name), callbacks, options);
    if (!got)
        return fail(transfer_error_line(entry, std::move(got).error()));

    auto digest = download.finish();
    if (!digest)
        return std::unexpected(std::move(digest).error());
    if (!digest_matches(entry.sha256, *digest)) {
        fileio::remove_file(part);
        return fail(entry.name + " failed its integrity check — download was corrupt, nothing was applied.");
    }
    return part;
}

} // namespace morvane

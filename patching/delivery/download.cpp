#include "patching/delivery/download.hpp"

#include "patching/background_sha256.hpp"
#include "patching/delivery/http.hpp"
#include "patching/delivery/part_note.hpp"
#include "patching/delivery/retry_policy.hpp"
#include "patching/digest.hpp"
#include "patching/free_space.hpp"
#include "patching/manifest/game_path.hpp"
#include "patching/platform/file_io.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The validator If-Range may carry: a well-formed strong ETag, else, when
// there is no ETag at all, the Last-Modified date; empty when there is none.
// A weak ETag ("W/...") never matches a range request, and a client that has
// an ETag may not guard a range with the date instead.
std::string validator_of(const http::Head& head)
{
    if (!head.etag.empty())
        return http::is_validator(head.etag) ? head.etag : std::string();
    return http::is_validator(head.last_modified) ? head.last_modified : std::string();
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), when it reads.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> read_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text)
{
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = read_number(text.substr(0, dash));
    auto last = read_number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    std::string_view total = text.substr(slash + 1);
    if (total != "*") {
        range.total = read_number(total);
        if (!range.total || *range.total <= *last)
            return std::nullopt;
    }
    return range;
}

// Retry-After in seconds; a date or anything else is not honoured.
std::optional<std::chrono::seconds> retry_after_of(std::string_view text)
{
    auto value = read_number(text);
    if (!value)
        return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(*value, 24 * 3600));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return a > most - b ? most : a + b;
}

// How one attempt ended.
enum class Outcome {
    complete,       // the body arrived whole
    retry,          // may pass if sent again
    start_over,     // the kept part cannot be continued: drop it and ask for the whole file
    source_failed,  // this source will not serve it: try the next one
    fatal,          // a local failure, or a stall once the run's budget is spent: the download ends
};

struct Attempt {
    Outcome outcome = Outcome::complete;
    std::string line;
    std::optional<std::chrono::seconds> retry_after;
    bool unreachable = false;  // no response at all: refused, not resolved, timed out
    bool stalled = false;      // under the minimum rate for a whole window
};

Attempt ended(Outcome outcome, std::string line, bool unreachable = false)
{
    Attempt attempt;
    attempt.outcome = outcome;
    attempt.line = std::move(line);
    attempt.unreachable = unreachable;
    return attempt;
}

// One patch's download: the part file, the block being gathered, and the
// digest that runs on its own thread while the previous block is written.
// It lives across the attempts and sources of the patch, so a part continued
// in the same run is not hashed again.
class PatchDownload {
public:
    PatchDownload(const PatchEntry& entry, std::uint64_t index, std::uint64_t count, fs::path part,
                  const ProgressSink& sink, const DownloadSettings& settings)
        : m_entry(entry), m_index(index), m_count(count), m_part(std::move(part)),
          m_meta_path(download_meta_path(m_part)), m_limit(patch_size_limit(entry)), m_sink(sink), m_settings(settings),
          m_block_size(settings.block_size), m_blocks(std::make_unique<std::byte[]>(block_count * m_block_size))
    {
    }

    // The first event, before the request.
    void start()
    {
        m_last_event = now();
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count, 0, "Downloading " + m_entry.name, 0, 0});
    }

    // An event with a message between the blocks' events: a retry, a move to
    // another source. The bar stays where it is.
    void announce(std::string message)
    {
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count, percent(), std::move(message), m_shown,
                    m_total_known ? m_total : 0});
    }

    // One request to `url`, continuing the part when it can.
    Attempt attempt(http::Client& client, const std::string& url)
    {
        m_verdict.reset();
        m_url = url;
        http::Options options;
        options.buffer_size = static_cast<long>(download_block_size);
        options.min_rate = m_settings.min_rate;
        options.window = m_settings.stall_window;
        if (auto kept = continuable(url)) {
            options.range_from = m_written;
            options.if_range = kept->validator;
            m_asked_from = m_written;
            m_meta = std::move(*kept);
        } else {
            m_asked_from.reset();
        }
        http::Callbacks callbacks;
        callbacks.on_response = [&](const http::Head& head) { return on_response(head); };
        callbacks.on_body = [&](std::span<const std::byte> bytes) { return on_body(bytes); };
        auto got = client.get(url, callbacks, options);
        if (!got)
            return failed(std::move(got).error());
        return finish_body();
    }

    // The digest of the part as it stands, once the body is complete.
    std::string digest() { return m_digest ? m_digest->finish_hex() : sha256_hex(""); }

    // True when the part holds bytes of an earlier response than the last.
    bool continued() const { return m_continued; }

    std::uint64_t written() const { return m_written; }

    // Deletes the part and what was kept to continue it.
    void drop()
    {
        m_discard = false;
        m_file = fileio::File();
        fileio::remove_file(m_meta_path);
        fileio::remove_file(m_part);
        m_written = 0;
        m_digest.reset();
        m_continued = false;
    }

    // The part is complete and verified: nothing is left to continue.
    void keep_complete() { fileio::remove_file(m_meta_path); }

    std::uint64_t limit() const { return m_limit; }

private:
    std::byte* current_block() { return m_blocks.get() + m_current * m_block_size; }

    std::chrono::steady_clock::time_point now() const
    {
        return m_settings.clock ? m_settings.clock() : std::chrono::steady_clock::now();
    }

    double percent() const { return static_cast<double>(m_shown) / static_cast<double>(m_total) * 100.0; }

    // The kept part's meta when the part can be continued from `url`: it
    // belongs to this entry, it is not longer than the file, and its bytes
    // came from this address, or from another one while the digest checks
    // the splice. The digest is brought to the part's end.
    std::optional<PartMeta> continuable(const std::string& url)
    {
        // A part or a note that is not a regular file was never ours: the
        // name is freed (a link itself removed, never its target) and the
        // download starts over.
        if (fileio::kind_of(m_part) == fileio::Kind::other || fileio::kind_of(m_meta_path) == fileio::Kind::other) {
            drop();
            return std::nullopt;
        }
        std::error_code ec;
        auto kept = fs::file_size(m_part, ec);
        if (ec || kept == 0 || kept >= m_limit)
            return std::nullopt;
        auto meta = load_part_meta(m_meta_path);
        if (!meta || ascii_lower(meta->sha256) != ascii_lower(m_entry.sha256))
            return std::nullopt;
        if (meta->size != 0 && kept >= meta->size)
            return std::nullopt;
        if (meta->url != url && m_entry.sha256.empty())
            return std::nullopt;
        if (!m_digest || m_written != kept) {
            if (!hash_kept(kept))
                return std::nullopt;
        }
        return meta;
    }

    // Feeds the first `kept` bytes of the part to a new digest.
    bool hash_kept(std::uint64_t kept)
    {
        m_digest = std::make_unique<BackgroundSha256>(hash_queue_depth);
        m_written = 0;
        auto file = fileio::File::open(m_part, fileio::Mode::read_own);
        if (!file)
            return false;
        while (m_written < kept) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_block_size, kept - m_written));
            std::span<std::byte> block(current_block(), n);
            if (!file->read_exact(block)) {
                m_digest.reset();
                return false;
            }
            m_digest->update(block);
            m_current = (m_current + 1) % block_count;
            m_written += n;
        }
        m_continued = true;
        return true;
    }

    // "the 300000 bytes the patch list gives"
    std::string limit_text() const
    {
        if (m_entry.size > 0)
            return "the " + std::to_string(m_limit) + " bytes the patch list gives";
        return "the " + std::to_string(m_limit) + " bytes a patch without a listed size may have";
    }

    std::string too_large_at_head(std::uint64_t announced) const
    {
        return "Download failed for " + m_entry.name + ": the server announces " + std::to_string(announced)
               + " bytes, more than " + limit_text();
    }

    Result<void> refuse(Outcome outcome, std::string line, std::optional<std::chrono::seconds> retry_after = {})
    {
        m_verdict = ended(outcome, line);
        m_verdict->retry_after = retry_after;
        return fail(std::move(line));
    }

    Result<void> on_response(const http::Head& head)
    {
        std::string status = "Download failed for " + m_entry.name + " (" + http::status_text(head.status) + ")";
        if (m_asked_from && head.status == 416)
            return refuse(Outcome::start_over, status);
        if (head.status < 200 || head.status > 299) {
            if (is_transient_status(head.status))
                return refuse(Outcome::retry, status, retry_after_of(head.retry_after));
            return refuse(Outcome::source_failed, status);
        }
        if (head.status == 206)
            return continue_part(head, status);
        return start_part(head);
    }

    // A 206 continues the part only for exactly the range asked, and only
    // while the file is the one the part was started from.
    Result<void> continue_part(const http::Head& head, const std::string& status)
    {
        if (!m_asked_from)
            return refuse(Outcome::source_failed, status);
        auto range = parse_content_range(head.content_range);
        std::string validator = validator_of(head);
        bool changed = validator.empty() ? !head.etag.empty() : validator != m_meta.validator;
        if (!range || range->first != *m_asked_from || changed)
            return refuse(Outcome::start_over, status);
        // A file larger than the limit, or a range or length that reaches
        // past it, is refused before a byte is written.
        std::uint64_t announced = std::max({range->total.value_or(0), saturating_add(range->last, 1),
                                            head.length ? saturating_add(*m_asked_from, *head.length) : 0});
        if (announced > m_limit)
            return refuse(Outcome::source_failed, too_large_at_head(announced));
        m_total_known = range->total.has_value() || head.length.has_value() || m_entry.size > 0;
        m_total = range->total ? *range->total
                               : (head.length ? *m_asked_from + *head.length : std::max<std::uint64_t>(m_entry.size, 1));
        auto file = fileio::File::open(m_part, fileio::Mode::write_keep);
        if (!file)
            return refuse(Outcome::fatal, "Can't write to the game folder: " + std::move(file).error());
        if (auto at = file->seek(m_written); !at)
            return refuse(Outcome::fatal, "Disk write failed: " + std::move(at).error());
        m_file = std::move(*file);
        m_continued = true;
        emit_progress(m_written);
        return {};
    }

    // A whole body: the part starts over, and what is needed to continue it
    // is kept when the server gave a validator.
    Result<void> start_part(const http::Head& head)
    {
        if (head.length && *head.length > m_limit)
            return refuse(Outcome::source_failed, too_large_at_head(*head.length));
        fileio::remove_file(m_meta_path);
        m_total_known = head.length.has_value() || m_entry.size > 0;
        m_total = head.length ? *head.length : (m_entry.size > 0 ? m_entry.size : 1);
        auto file = fileio::File::open(m_part, fileio::Mode::write_truncate);
        if (!file)
            return refuse(Outcome::fatal, "Can't write to the game folder: " + std::move(file).error());
        m_file = std::move(*file);
        m_digest = std::make_unique<BackgroundSha256>(hash_queue_depth);
        m_written = 0;
        m_continued = false;
        std::string validator = validator_of(head);
        if (!validator.empty()) {
            m_meta = PartMeta{m_url, validator, m_entry.sha256, head.length.value_or(0)};
            save_part_meta(m_meta_path, m_meta);
        }
        return {};
    }

    // Never more than the limit reaches the part: a body that would pass it
    // is cut before its first byte past the limit, and the part dropped.
    Result<void> on_body(std::span<const std::byte> bytes)
    {
        if (bytes.size() > m_limit - (m_written + m_filled)) {
            m_discard = true;
            return refuse(Outcome::source_failed, "Download failed for " + m_entry.name + ": the server sent more than "
                                                      + limit_text());
        }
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

    // The body broke or was refused: what arrived is written, so the next
    // attempt continues after it.
    Attempt failed(http::Error error)
    {
        Attempt attempt;
        if (error.stage == http::Stage::rejected && m_verdict)
            attempt = std::move(*m_verdict);
        else if (error.stage == http::Stage::rejected)
            attempt = ended(Outcome::fatal, std::move(error.message));
        else if (error.stage == http::Stage::body)
            attempt = ended(error.transient ? Outcome::retry : Outcome::source_failed,
                            "Connection dropped: " + error.message);
        else
            attempt = ended(error.transient ? Outcome::retry : Outcome::source_failed,
                            "Download failed for " + m_entry.name + ": " + error.message, !error.stalled);
        attempt.stalled = error.stalled;
        if (attempt.outcome == Outcome::fatal) {
            m_file = fileio::File();
            return attempt;
        }
        if (auto kept = close_part(); !kept)
            return ended(Outcome::fatal, std::move(kept).error());
        if (m_discard)
            drop();
        return attempt;
    }

    // Writes the last, shorter block and closes the file, which may report a
    // deferred write failure.
    Result<void> close_part()
    {
        if (!m_file.is_open())
            return {};
        if (m_filled > 0) {
            if (auto ok = write_block(); !ok)
                return ok;
        }
        if (auto closed = m_file.close(); !closed)
            return fail("Disk write failed: " + std::move(closed).error());
        return {};
    }

    Attempt finish_body()
    {
        if (auto closed = close_part(); !closed)
            return ended(Outcome::fatal, std::move(closed).error());
        return ended(Outcome::complete, "");
    }

    // Never below what an earlier event showed: a time event counts bytes
    // received, the next block's event only those written, and a part that
    // starts over is below the bar until it passes it again.
    void emit_progress(std::uint64_t bytes)
    {
        if (bytes <= m_shown && m_shown > 0)
            return;
        m_shown = std::max(m_shown, bytes);
        m_last_event = now();
        if (m_sink)
            m_sink({"download", m_entry.name, m_index, m_count, percent(), "", m_shown, m_total_known ? m_total : 0});
    }

    // On a slow link a block takes long to fill; the bar moves meanwhile.
    void report_time_passed()
    {
        std::uint64_t arrived = m_written + m_filled;
        // A body that is complete ends with its last block's event at once.
        if (arrived <= m_shown || (m_total_known && arrived >= m_total))
            return;
        if (now() - m_last_event < download_progress_interval)
            return;
        emit_progress(arrived);
    }

    Result<void> write_block()
    {
        std::span<const std::byte> block(current_block(), m_filled);
        m_digest->update(block);
        if (auto ok = m_file.write_all(block); !ok) {
            m_file = fileio::File();
            return refuse(Outcome::fatal, "Disk write failed: " + std::move(ok).error());
        }
        m_written += block.size();
        m_current = (m_current + 1) % block_count;
        m_filled = 0;
        emit_progress(m_written);
        return {};
    }

    const PatchEntry& m_entry;
    std::uint64_t m_index;
    std::uint64_t m_count;
    fs::path m_part;
    fs::path m_meta_path;
    std::uint64_t m_limit;           // the most bytes the part may hold
    const ProgressSink& m_sink;
    const DownloadSettings& m_settings;
    std::size_t m_block_size;
    std::string m_url;
    PartMeta m_meta;
    std::optional<std::uint64_t> m_asked_from;  // the range asked for in this attempt
    std::optional<Attempt> m_verdict;           // why a callback stopped the request
    std::uint64_t m_total = 1;
    bool m_total_known = false;      // a declared length or the entry's size
    std::uint64_t m_written = 0;     // bytes in the part file, all of them hashed
    std::uint64_t m_shown = 0;       // bytes the last event showed
    bool m_continued = false;        // the part holds bytes of an earlier response
    bool m_discard = false;          // the attempt's bytes are not to be kept
    std::chrono::steady_clock::time_point m_last_event;
    fileio::File m_file;
    // Blocks used in turn, one more than the digest may hold queued; declared
    // before the digest, whose thread may still read one of them while it stops.
    static constexpr std::size_t hash_queue_depth = 3;
    static constexpr std::size_t block_count = hash_queue_depth + 1;
    std::unique_ptr<std::byte[]> m_blocks;
    std::size_t m_current = 0;
    std::size_t m_filled = 0;
    std::unique_ptr<BackgroundSha256> m_digest;
};

// The bytes a window must bring for a transfer not to be a stall.
std::uint64_t stall_bytes(const DownloadSettings& settings)
{
    return std::max<std::uint64_t>(1, settings.min_rate * static_cast<std::uint64_t>(settings.stall_window.count()) / 1000);
}

struct SourceResult {
    Outcome outcome = Outcome::complete;  // complete, source_failed or fatal
    std::string line;
};

// Fetches the patch from one source until it is complete and verified, the
// source has failed, or a local failure ends everything.
// Progress is bytes the part never held before, and the part never holds
// more than the patch's limit, so a server cannot buy attempts with bytes
// past it; `retry.attempts_per_source` ends the rest.
SourceResult fetch_from(PatchDownload& download, http::Client& client, const std::string& url,
                        const PatchEntry& entry, const DownloadSettings& settings, bool others_left,
                        std::chrono::milliseconds& waited)
{
    const RetryPolicy& retry = settings.retry;
    SourceTries tries;
    bool fetched_whole_again = false;
    std::uint64_t furthest = download.written();
    std::string last_line;
    for (;;) {  // at most retry.attempts_per_source
        if (!may_attempt(retry, tries))
            return {Outcome::source_failed, std::move(last_line)};
        ++tries.attempts;
        Attempt attempt = download.attempt(client, url);
        last_line = attempt.line;
        // A stall that brought a byte or two must not buy another window: it
        // counts as progress only past what a window must bring.
        std::uint64_t step = attempt.stalled ? stall_bytes(settings) : 1;
        bool progress = download.written() >= saturating_add(furthest, step);
        furthest = std::max(furthest, download.written());
        switch (attempt.outcome) {
        case Outcome::fatal:
        case Outcome::source_failed:
            return {attempt.outcome, std::move(attempt.line)};
        case Outcome::complete: {
            bool continued = download.continued();
            if (digest_matches(entry.sha256, download.digest())) {
                download.keep_complete();
                return {Outcome::complete, ""};
            }
            download.drop();
            std::string line = entry.name + " failed its integrity check — download was corrupt, nothing was applied.";
            last_line = line;
            // A crash can leave garbage at the end of a kept part: once, the whole file again.
            if (!continued || fetched_whole_again)
                return {Outcome::source_failed, std::move(line)};
            fetched_whole_again = true;
            download.announce("Fetching " + entry.name + " again from the start (" + line + ")");
            furthest = 0;
            continue;
        }
        case Outcome::start_over:
            download.drop();
            furthest = 0;
            if (!may_start_over(retry, tries))
                return {Outcome::source_failed, std::move(attempt.line)};
            continue;
        case Outcome::retry:
            break;
        }
        TransientFailure failure;
        failure.progress = progress;
        failure.unreachable = attempt.unreachable;
        failure.others_left = others_left;
        failure.retry_after = attempt.retry_after;
        if (attempt.stalled)
            failure.stalled = settings.stall_window;
        auto wait = wait_before_retry(retry, tries, failure, waited);
        // Once the run's budget is spent a stall ends the download: asking
        // every mirror for another window each would hold the run for as many.
        if (!wait && attempt.stalled && waited >= retry.wait_budget)
            return {Outcome::fatal, std::move(attempt.line)};
        if (!wait)
            return {Outcome::source_failed, std::move(attempt.line)};
        download.announce("Retrying " + entry.name + (wait->count() > 0 ? " in " + wait_text(*wait) : "") + " ("
                          + attempt.line + ")");
        if (wait->count() > 0)
            wait_for(settings.sleep, *wait);
    }
}

} // namespace

std::uint64_t patch_size_limit(const PatchEntry& entry)
{
    return entry.size > 0 ? entry.size : unsized_patch_limit;
}

std::filesystem::path download_part_path(const std::filesystem::path& game_dir, const std::string& name)
{
    // Only the folders are looked up: the name itself gets ".part", and a name
    // such as "." must not turn into a file beside the game folder.
    std::size_t slash = name.find_last_of("/\\");
    std::string_view folders = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash);
    std::string file = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".part";
    return game_path(game_dir, folders) / fileio::path_from_utf8(file);
}

std::filesystem::path download_meta_path(const std::filesystem::path& part)
{
    auto meta = part;
    meta += ".meta";
    return meta;
}

Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index, std::uint64_t count,
                                             PatchSources& sources, const std::filesystem::path& game_dir,
                                             const ProgressSink& sink, const DownloadSettings& settings)
{
    assert(!sources.base_urls.empty());
    auto part = download_part_path(game_dir, entry.name);
    // The part and its note are written, continued and removed in their
    // folder: never one that a link takes outside the game folder.
    if (auto inside = check_folders_inside(game_dir, part); !inside)
        return fail("Can't write to the game folder: " + std::move(inside).error());
    // What the listed size needs beyond the bytes a kept part holds is free
    // before the first request, or nothing is asked for: a part that cannot
    // fit would fill the disk and fail only at its end. A part that starts
    // over frees its bytes as it is cut.
    std::error_code ec;
    std::uint64_t held = fileio::kind_of(part) == fileio::Kind::regular ? fs::file_size(part, ec) : 0;
    if (auto room = check_free_space(part, {WriteKind::download, entry.size, ec ? 0 : held}); !room)
        return std::unexpected(std::move(room).error());
    std::optional<http::Client> own_client;
    http::Client* client = settings.client;
    if (!client)
        client = &own_client.emplace();
    PatchDownload download(entry, index, count, part, sink, settings);
    download.start();

    // The source that served the last patch first, then the others in order.
    const std::vector<std::size_t> order = source_order(sources);
    std::string first_line;
    std::string last_line;
    for (std::size_t source : order) {
        std::string url = source_patch_url(sources, source, entry.name);
        if (source != order.front())
            download.announce("Fetching " + entry.name + " from " + http::address_for_display(url) + " (" + last_line
                              + ")");
        SourceResult result = fetch_from(download, *client, url, entry, settings, source != order.back(), sources.waited);
        if (result.outcome == Outcome::complete) {
            sources.preferred = source;
            return part;
        }
        if (result.outcome == Outcome::fatal)
            return fail(std::move(result.line));
        last_line = result.line;
        if (first_line.empty())
            first_line = std::move(result.line);
    }
    return fail(std::move(first_line));
}

Result<std::filesystem::path> download_patch(const PatchEntry& entry, std::uint64_t index, std::uint64_t count,
                                             const std::string& base_url, const std::filesystem::path& game_dir,
                                             const ProgressSink& sink, std::size_t block_size,
                                             const ProgressClock& clock)
{
    PatchSources sources{{base_url}, 0};
    DownloadSettings settings;
    settings.block_size = block_size;
    settings.clock = clock;
    return download_patch(entry, index, count, sources, game_dir, sink, settings);
}

} // namespace morvane

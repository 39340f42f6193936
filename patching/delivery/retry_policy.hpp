#pragma once
// The retry policy of downloads: which failures are worth another request,
// how often one source is asked again for one patch, how long the run waits
// between attempts, and in which order the patch server and its mirrors are
// asked. download.cpp carries out one attempt and asks these functions what
// comes next; a scheduler of several downloads changes the policy here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// How long to wait before sending a request again inside one run.
struct RetryPolicy {
    // The waits after the first, second, ... attempt in a row that made no
    // progress (the last one repeats). After an attempt that added bytes to
    // the part, the next one starts at once.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)};
    // A source is given up after this many attempts in a row without progress.
    unsigned attempts_without_progress = 3;
    // ... and after this many attempts for one patch, progress or not: a
    // server that cuts every body after a few bytes must not keep a run
    // going for as many attempts as the patch has bytes.
    unsigned attempts_per_source = 32;
    // A server's Retry-After (in seconds) is honoured up to this wait.
    std::chrono::milliseconds retry_after_limit = std::chrono::seconds(30);
    // The waits of one run, all patches and sources together, stay within
    // this; once it is spent, a failure that would wait gives its source up.
    // A stall's window counts too, whatever the stalled attempt brought, and
    // a stall once it is spent ends the download (download_patch). So a run's
    // waits and stalls together take at most this plus one stall window
    // (2 min + 30 s with the defaults), each stall seen within about a second
    // of its window's end (libcurl; two windows at most for WinHTTP).
    std::chrono::milliseconds wait_budget = std::chrono::minutes(2);
};

// Waits; empty means the thread sleeps. Tests pass their own.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The folders a patch can be fetched from: the manifest's own first, then
// the mirrors. `preferred` is the one that served the last patch; the next
// patch is asked from it first, and it moves when another source serves.
struct PatchSources {
    std::vector<std::string> base_urls;
    std::size_t preferred = 0;
    // What this run has waited between attempts so far (RetryPolicy::wait_budget).
    std::chrono::milliseconds waited{0};
};

// At most this many mirrors are used: a list of thousands would take hours
// to fail.
inline constexpr std::size_t max_mirrors = 16;

// The run's sources: the manifest's folder (patch_base_url), then the
// mirrors in their order, each folder once (a trailing "/" aside, and the
// manifest's own folder counting as seen), and no more than max_mirrors.
[[nodiscard]] PatchSources patch_sources(const std::string& manifest_url, const std::vector<std::string>& mirrors);

// The order one patch asks its sources in: the preferred one (the first when
// `preferred` is out of range), then the others in their order.
[[nodiscard]] std::vector<std::size_t> source_order(const PatchSources& sources);

// The address of patch `name` on source `source`: the manifest's folder as
// it stands, a mirror without the "/" it may end in.
[[nodiscard]] std::string source_patch_url(const PatchSources& sources, std::size_t source, std::string_view name);

// True for the statuses that may pass when the request is sent again: 408,
// 429 and every 5xx.
[[nodiscard]] bool is_transient_status(long status);

// What one source has done so far for one patch.
struct SourceTries {
    unsigned attempts = 0;          // every request sent
    unsigned without_progress = 0;  // in a row, none making the part longer than it ever was
};

// True while the source may be sent one more request for the patch: fewer
// than `policy.attempts_per_source` (at least one) have been sent.
[[nodiscard]] bool may_attempt(const RetryPolicy& policy, const SourceTries& tries);

// A kept part that cannot be continued was dropped: the whole file is asked
// for again at once, which counts as an attempt without progress. False when
// the source has had `attempts_without_progress` of those in a row.
[[nodiscard]] bool may_start_over(const RetryPolicy& policy, SourceTries& tries);

// How an attempt that may pass if sent again (a transport failure, 408, 429,
// 5xx) ended.
struct TransientFailure {
    bool progress = false;      // the part became longer than it ever was
    bool unreachable = false;   // no response at all: refused, not resolved, timed out
    bool others_left = false;   // another source may still serve the patch
    std::optional<std::chrono::seconds> retry_after;  // the server's Retry-After
    // The window of a stall (zero for any other failure): the time it cost,
    // counted in the run's budget.
    std::chrono::milliseconds stalled{0};
};

// After a transient failure: the wait before the next request to the same
// source (0: at once), or nothing when the source is given up. A host that
// cannot be reached at all is left at once while another source may serve;
// `policy.attempts_without_progress` failures in a row end the source; the
// wait is the back-off for the failures in a row, or the server's
// Retry-After up to `policy.retry_after_limit`; the run's waits, counted in
// `waited`, stay within `policy.wait_budget`, and once it is spent a failure
// that would wait ends the source instead. A stall adds its window to
// `waited` first, and ends the source when that spends the budget.
[[nodiscard]] std::optional<std::chrono::milliseconds> wait_before_retry(const RetryPolicy& policy,
                                                                        SourceTries& tries,
                                                                        const TransientFailure& failure,
                                                                        std::chrono::milliseconds& waited);

// Waits `wait` with `sleep`, or on this thread when it is empty.
void wait_for(const Sleep& sleep, std::chrono::milliseconds wait);

// A wait as the retry line shows it: "2 s", "1.5 s".
[[nodiscard]] std::string wait_text(std::chrono::milliseconds wait);

} // namespace morvane

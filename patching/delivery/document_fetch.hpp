#pragma once
// A small document read whole (the patch list, the news) fetched like a
// patch: a transient failure (transport, 408, 429, 5xx) or a stall is sent
// again under the download's RetryPolicy, and the fetch, its retries and
// waits included, is bounded in time.

#include "patching/delivery/http.hpp"
#include "patching/delivery/retry_policy.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace morvane {

// The longest a document's fetch may take, every attempt and wait included.
// A patch list is at most 16 MiB and is usually a few KiB: even the largest
// passes in this time at 140 KiB a second, and a server slower than that for
// a document this small is broken or hostile.
inline constexpr std::chrono::milliseconds document_time_limit = std::chrono::minutes(2);

struct DocumentFetch {
    RetryPolicy retry;
    Sleep sleep;
    http::Options request;  // its stall rule
    std::chrono::milliseconds time_limit = document_time_limit;
};

// get_whole of `url` until it succeeds or fails for good. A document cannot
// be continued, so every failure counts as an attempt without progress: at
// most `retry.attempts_without_progress` attempts (3), with the policy's
// back-off or the server's Retry-After between them, and never past
// `time_limit`: a body that arrives after the limit ends the request as a
// stall, and a retry whose wait would end past it is not sent. Worst case:
// time_limit plus one stall window (the attempt under way when it passes). The error is the last attempt's: a status that is not
// 2xx is on_status's line (Stage::rejected), a stall has `stalled` set
// ("Transfer stalled: ..." or "Transfer took longer than 120 s (ADDRESS)").
[[nodiscard]] std::expected<std::string, http::Error> fetch_document(const std::string& url,
                                                                     const http::WholeBody& body,
                                                                     const DocumentFetch& fetch);

} // namespace morvane

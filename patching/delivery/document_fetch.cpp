/*
 * Fetches a small document into memory, repeating the request while the failure may pass and time
 * remains. Each attempt collects the body through callbacks and notes in Seen what it learned of
 * the response; the loop uses that to choose between returning the error and waiting for another
 * try. One deadline, set before the first request, covers all attempts and waits.
 */
#include "patching/delivery/document_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

// "120 s", "0.3 s": as the stall line shows its window.
std::string seconds_text(std::chrono::milliseconds time)
{
    // Rounds to the nearest tenth: 250 ms becomes 3 tenths, "0.3 s", and 120000 ms becomes 1200
    // tenths, shown as "120 s" without a fraction.
    auto tenths = (time.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

http::Error too_slow(const DocumentFetch& fetch, const std::string& url)
{
    http::Error error{http::Stage::body,
                      "Transfer took longer than " + seconds_text(fetch.time_limit) + " (" + http::address_for_display(url) + ")",
                      true};
    error.stalled = true;
    return error;
}

// Takes a plain count of seconds only; a date, empty text or a number too large for 64 bits gives
// no value. A longer wait is capped at a day: 100000 becomes 86400.
std::optional<std::chrono::seconds> retry_after_of(const std::string& text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(value, 24 * 3600));
}

// What one attempt saw of the head, to judge whether another may pass.
struct Seen {
    long status = 0;
    std::optional<std::chrono::seconds> retry_after;
    bool late = false;  // the time limit passed while the body arrived
};

std::expected<std::string, http::Error> attempt(http::Client& client, const std::string& url,
                                                const http::WholeBody& whole, const DocumentFetch& fetch,
                                                Clock::time_point deadline, Seen& seen)
{
    std::string body;
    http::Callbacks callbacks;
    callbacks.on_response = [&](const http::Head& head) -> Result<void> {
        seen.status = head.status;
        seen.retry_after = retry_after_of(head.retry_after);
        if (whole.on_status) {
            // The status is judged before the length, so an error page that is also too long is
            // reported by its status.
            if (auto go_on = whole.on_status(head.status); !go_on)
                return go_on;
        }
        if (head.length && *head.length > whole.limit)
            return fail(whole.too_large);
        return {};
    };
    callbacks.on_body = [&](std::span<const std::byte> bytes) -> Result<void> {
        // Subtracting cannot wrap, because the body never grows past the limit: with a limit of
        // 100 and 90 bytes held, 11 more are refused.
        if (bytes.size() > whole.limit - body.size())
            return fail(whole.too_large);
        // A server above the stall rate still sends now and then: the limit
        // is checked as its bytes come.
        if (Clock::now() > deadline) {
            seen.late = true;
            return fail("late");
        }
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    auto got = client.get(url, callbacks, fetch.request);
    if (!got && seen.late)
        return std::unexpected(too_slow(fetch, url));
    if (!got)
        return std::unexpected(std::move(got).error());
    return body;
}

} // namespace

std::expected<std::string, http::Error> fetch_document(const std::string& url, const http::WholeBody& whole,
                                                       const DocumentFetch& fetch)
{
    const Clock::time_point deadline = Clock::now() + fetch.time_limit;
    http::Client client;
    SourceTries tries;
    std::chrono::milliseconds waited{0};
    for (;;) {  // at most retry.attempts_without_progress attempts, and within the time limit
        ++tries.attempts;
        // Fresh for each attempt, so that an earlier status or Retry-After does not steer this
        // retry.
        Seen seen;
        auto got = attempt(client, url, whole, fetch, deadline, seen);
        if (got)
            return got;
        const http::Error& error = got.error();
        // A request stopped by a callback is judged by its status, not by the error's own flag.
        bool transient = error.stage == http::Stage::rejected ? is_transient_status(seen.status) && !seen.late
                                                              : error.transient;
        if (!transient)
            return got;
        TransientFailure failure;
        failure.unreachable = error.stage == http::Stage::no_response && !error.stalled;
        failure.retry_after = seen.retry_after;
        auto wait = wait_before_retry(fetch.retry, tries, failure, waited);
        if (!wait)
            return got;
        // A wait that would reach the deadline is not begun; the caller gets the last error at
        // once. After a late body the deadline has already passed, so no wait, not even zero,
        // leads to another attempt.
        if (Clock::now() + *wait >= deadline)
            return got;
        wait_for(fetch.sleep, *wait);
    }
}

} // namespace morvane

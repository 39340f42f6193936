#pragma once
// HTTP GET: a fresh client per request unless a Client is kept for several,
// redirects followed (at most 10: only
// the statuses 301, 302, 303, 307 and 308 with a Location; any other status,
// 304 Not Modified or 300 with a Location included, is the final answer), only
// http and https (also for redirects), TLS verification on, and no request
// headers of our own except a range request's. A connect time-out (30 s) and
// a stall end a request like any other transport failure. A stall is a
// transfer slower than a minimum rate over a window: from the moment the
// request is sent, each window of `stall_window` (30 s) must bring at least
// `stall_rate` (1 KiB) a second of body on average, 30 KiB in all, or the
// request ends as a transient Error with `stalled` set. A server that goes
// silent, or trickles a few bytes a second, thus holds a request for about one
// window, never for days. There is no overall time limit: a download that
// keeps above the rate is never cut, however large the patch.

#include "patching/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::http {

// Call once at program start, before any thread is started.
void global_init();

// The standard reason phrase of a status code, or "<unknown status code>" for a
// code without one. Never the server's own text.
[[nodiscard]] std::string_view reason_phrase(long status);

// "404 Not Found": the code, a space and its standard reason phrase.
[[nodiscard]] std::string status_text(long status);

// True for a validator that If-Range may carry and a part's note may keep: a
// strong entity-tag (a quoted run of printable ASCII without quotes or
// spaces, at most `validator_limit` bytes in all) or an HTTP date in its one
// preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"). A weak tag, a control
// character, a line break or anything longer is not one: a server's header
// or a planted note must never become a header of our own request.
[[nodiscard]] bool is_validator(std::string_view text);

inline constexpr std::size_t validator_limit = 256;

// True when a header value holds no control character (a tab aside): the
// last check before a value is put into a request.
[[nodiscard]] bool is_safe_field_value(std::string_view text);

// An address as progress and error lines show it: without the
// "user:password@" a mirror's address may carry. Anything else stays as it is.
[[nodiscard]] std::string address_for_display(std::string_view url);

enum class Stage {
    no_response,  // nothing usable arrived: address, resolution, connection, TLS, redirects, a cut head
    rejected,     // a callback refused to go on; the message is the callback's own line
    body,         // the body broke after the head had arrived
};

struct Error {
    Stage stage = Stage::no_response;
    // The client's one-line description with the address in parentheses
    // unless the text names its host already (never "()" for an empty
    // address), or the callback's line.
    std::string message;
    // A failure that may pass if the request is sent again: the connection
    // refused, reset or cut, a time-out, a stall. Name resolution, TLS, an
    // address that cannot be parsed and too many redirects are not.
    bool transient = false;
    // The transfer fell below the minimum rate for a whole window (always
    // transient); the message is stall_text's.
    bool stalled = false;
};

// The stall rule's defaults: under 1 KiB a second, over a window of 30 s.
// A working link, even a poor one, does not stay below this for half a
// minute; a server that does is broken or hostile, and waiting longer on it
// only holds the update back.
inline constexpr std::uint64_t stall_rate = 1024;  // bytes a second
inline constexpr std::chrono::milliseconds stall_window{30'000};

// The fields of the final response head that a resumed download needs. Empty
// text means the field was absent.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> length;  // the declared body length
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::string retry_after;
};

struct Callbacks {
    // Called once, when the final response head has arrived. `length` is the
    // declared body length, when there is one. An error line stops the request.
    std::function<Result<void>(long status, std::optional<std::uint64_t> length)> on_head;
    // Called with the body's bytes in arrival order. An error line stops the request.
    std::function<Result<void>(std::span<const std::byte> bytes)> on_body;
    // Called after on_head with the whole head, when set. An error line stops the request.
    std::function<Result<void>(const Head& head)> on_response;
};

struct Options {
    // libcurl's receive buffer; 0 keeps its default.
    long buffer_size = 0;
    // Asks for the body from this byte on ("Range: bytes=N-"), and only if
    // the file still matches `if_range` (an ETag or a Last-Modified date, sent
    // as If-Range when not empty). These are the only request headers ever
    // added; without range_from none is. An if_range that is not
    // is_safe_field_value fails the request before anything is sent.
    std::optional<std::uint64_t> range_from;
    std::string if_range;
    // The stall rule (see the top of this file): fewer than min_rate bytes a
    // second over a whole window ends the request. Tests set small values.
    std::uint64_t min_rate = stall_rate;
    std::chrono::milliseconds window = stall_window;
};

// The stall rule as both back-ends apply it. The transfer is seen in windows
// of `options.window` one after the other, the first starting when the
// request is sent: a window that ends with fewer than
// min_rate × window bytes received in it is a stall. The back-end calls
// stalled() whenever bytes arrive and whenever it can while none do (libcurl
// about once a second; WinHTTP when a read returns, its receive time-out
// being the window), so a stall ends the request within a window and a
// second (libcurl) or two windows (WinHTTP, a trickle) at most.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    StallWatch(const Options& options, Clock::time_point start);
    // `received`: the bytes that arrived so far. True once a window has
    // ended short; stays true.
    [[nodiscard]] bool stalled(std::uint64_t received, Clock::time_point now);

private:
    std::uint64_t m_needed;          // bytes a window must bring
    Clock::duration m_window;
    Clock::time_point m_window_start;
    std::uint64_t m_at_window_start = 0;
    bool m_stalled = false;
};

// The line of a stall: "Transfer stalled: less than 1024 bytes a second for
// 30 s (ADDRESS)".
[[nodiscard]] std::string stall_text(const Options& options, const std::string& url);

// An HTTP client kept for several requests: requests to the same host reuse
// its connection (and TLS session) when the server keeps it open.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] std::expected<void, Error> get(const std::string& url, const Callbacks& callbacks,
                                                 const Options& options = {});

private:
    // The platform's handles (http_curl.cpp, http_winhttp.cpp).
    struct State;
    std::unique_ptr<State> m_state;
};

// One request on a client of its own.
[[nodiscard]] std::expected<void, Error> get(const std::string& url, const Callbacks& callbacks,
                                             const Options& options = {});

// A body that is read whole into memory, and so must have a ceiling: a hostile
// or broken server could otherwise send gigabytes.
struct WholeBody {
    // The most bytes the body may hold.
    std::size_t limit = 0;
    // The error line for a body larger than `limit`.
    std::string too_large;
    // Sees the final status first, as on_head does; an error line stops the request.
    std::function<Result<void>(long status)> on_status;
};

// GET of a body read whole. A declared length above the limit ends the request
// when the head arrives, before any of the body is read; a body without one is
// cut as soon as it passes the limit. Both end as Stage::rejected with
// `too_large` as the message.
[[nodiscard]] std::expected<std::string, Error> get_whole(const std::string& url, const WholeBody& body,
                                                        const Options& options = {});

} // namespace morvane::http

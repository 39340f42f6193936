#pragma once
// HTTP GET: a fresh client per request unless a Client is kept for several,
// redirects followed (at most 10: only
// the statuses 301, 302, 303, 307 and 308 with a Location; any other status,
// 304 Not Modified or 300 with a Location included, is the final answer), only
// http and https (also for redirects), TLS verification on, and no request
// headers of our own except a range request's. A connect time-out and a stall time-out (no bytes
// for a minute) end a request like any other transport failure; there is no
// overall time limit, so a slow download of a large patch is never cut.

#include "patching/result.hpp"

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
    // refused, reset or cut, a time-out. Name resolution, TLS, an address
    // that cannot be parsed and too many redirects are not.
    bool transient = false;
};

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
};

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
[[nodiscard]] std::expected<std::string, Error> get_whole(const std::string& url, const WholeBody& body);

} // namespace morvane::http

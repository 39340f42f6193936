#pragma once
// HTTP GET: a fresh client per request, redirects followed (at most 10: only
// the statuses 301, 302, 303, 307 and 308 with a Location; any other status,
// 304 Not Modified or 300 with a Location included, is the final answer), only
// http and https (also for redirects), TLS verification on, and no request
// headers of our own. A connect time-out and a stall time-out (no bytes
// for a minute) end a request like any other transport failure; there is no
// overall time limit, so a slow download of a large patch is never cut.

#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
};

struct Callbacks {
    // Called once, when the final response head has arrived. `length` is the
    // declared body length, when there is one. An error line stops the request.
    std::function<Result<void>(long status, std::optional<std::uint64_t> length)> on_head;
    // Called with the body's bytes in arrival order. An error line stops the request.
    std::function<Result<void>(std::span<const std::byte> bytes)> on_body;
};

struct Options {
    // libcurl's receive buffer; 0 keeps its default.
    long buffer_size = 0;
};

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

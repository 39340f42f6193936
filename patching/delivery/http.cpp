/*
 * Holds the parts of the HTTP layer that need no connection of their own: status wording, checks
 * on header text, addresses made fit for messages, the stall rule and a GET that gathers a small
 * body in memory. The text helpers are pure functions of their arguments. StallWatch alone carries
 * state between calls, so it has to see the running byte total and the time in the order they
 * occur. get_whole hands its limits to get() as callbacks, which check the head first and then
 * each piece of the body.
 */
#include "patching/delivery/http.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace morvane::http {

// The views point at string literals, so they stay valid for the whole run. A status without an
// entry still yields text, never an empty view.
std::string_view reason_phrase(long status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

// 404 gives "404 Not Found"; a status missing from the table, such as 299, gives "299 <unknown
// status code>".
std::string status_text(long status)
{
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

namespace {

// True for an empty view as well; is_http_date passes pieces of a fixed length, so that case does
// not arise there.
bool is_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares whole strings and minds case: "Sun" matches, "sun" does not.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names)
{
    return std::find(names.begin(), names.end(), text) != names.end();
}

// "Sun, 06 Nov 1994 08:49:37 GMT": the form every server is to send.
bool is_http_date(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Only the length of this pattern, 29, is used. Comparing it first keeps the fixed offsets
    // below within the text, since substr throws when it starts past the end and operator[] does
    // not check at all.
    constexpr std::string_view shape = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    if (text.size() != shape.size())
        return false;
    return is_one_of(text.substr(0, 3), days) && text.substr(3, 2) == ", " && is_digits(text.substr(5, 2))
           && text[7] == ' ' && is_one_of(text.substr(8, 3), months) && text[11] == ' ' && is_digits(text.substr(12, 4))
           && text[16] == ' ' && is_digits(text.substr(17, 2)) && text[19] == ':' && is_digits(text.substr(20, 2))
           && text[22] == ':' && is_digits(text.substr(23, 2)) && text.substr(25) == " GMT";
}

// A strong entity-tag: '"', then printable ASCII other than '"' and space, then '"'.
bool is_strong_etag(std::string_view text)
{
    // The size test also turns away a lone quote, which is both front and back and would make
    // size() - 2 wrap around. A weak tag, W/"abc", fails on its first character.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    text = text.substr(1, text.size() - 2);
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7F). The empty tag, two quotes with nothing between, passes.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '"'; });
}

} // namespace

// Weak tags are left out because If-Range needs a strong comparison. The length is tested first,
// so overlong text is refused without being scanned.
bool is_validator(std::string_view text)
{
    return text.size() <= validator_limit && (is_strong_etag(text) || is_http_date(text));
}

// Refuses control characters, CR, LF and NUL among them, since a line break would end the header
// field and begin another. Tab is allowed, and empty text passes.
bool is_safe_field_value(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

std::string address_for_display(std::string_view url)
{
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    std::size_t authority = scheme + 3;
    // The search for "@" stops where the authority ends, so one in the path or query is not taken
    // for the end of a user name.
    std::size_t end = url.find_first_of("/?#", authority);
    if (end == std::string_view::npos)
        end = url.size();
    // The last "@" of the authority ends the userinfo: a password may hold one.
    auto at = url.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// Multiplying before dividing keeps windows of less than a second meaningful: 1000 bytes a second
// over 500 ms needs 500 bytes. The result is rounded down, and a need of 0 means no window counts
// as a stall.
StallWatch::StallWatch(const Options& options, Clock::time_point start)
    : m_needed(static_cast<std::uint64_t>(options.min_rate * static_cast<std::uint64_t>(options.window.count()) / 1000)),
      m_window(options.window), m_window_start(start)
{
}

// `received` is the total so far, not the bytes since the last call, and must not shrink, or the
// unsigned subtraction wraps. Once a stall is found the answer stays true, whatever arrives later.
bool StallWatch::stalled(std::uint64_t received, Clock::time_point now)
{
    // A window that is over either brought enough, and the next one starts
    // where it ended, or it is a stall. Rolled one window at a time, so a
    // long gap between two calls is judged window by window.
    while (!m_stalled && now - m_window_start >= m_window) {
        // All bytes since the last roll count toward the first window that is over. With a 10 s
        // window and 1000 bytes needed, a first call at 25 s with 5000 bytes passes the first
        // window, then finds 0 new bytes in the second and reports a stall.
        if (received - m_at_window_start < m_needed)
            m_stalled = true;
        m_window_start += m_window;
        m_at_window_start = received;
    }
    return m_stalled;
}

std::string stall_text(const Options& options, const std::string& url)
{
    // Rounds milliseconds to the nearest tenth of a second, and a zero tenth is not printed: 1250
    // gives "1.3 s", 30000 gives "30 s".
    auto tenths = (options.window.count() + 50) / 100;
    std::string window = std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
    return "Transfer stalled: less than " + std::to_string(options.min_rate) + " bytes a second for " + window + " ("
           + address_for_display(url) + ")";
}

// Returns the complete body or an error, never a partial body. The callbacks refer to `whole` and
// the local `body`, so they may run only while this call lasts.
std::expected<std::string, Error> get_whole(const std::string& url, const WholeBody& whole, const Options& options)
{
    std::string body;
    Callbacks callbacks;
    callbacks.on_head = [&whole](long status, std::optional<std::uint64_t> length) -> Result<void> {
        // The caller's verdict on the status comes before the length check, so its error wins when
        // both would fail.
        if (whole.on_status) {
            if (auto go_on = whole.on_status(status); !go_on)
                return go_on;
        }
        // A declared length over the limit ends the request before any of the body is stored.
        // Without a declared length, the check in on_body is what bounds it.
        if (length && *length > whole.limit)
            return fail(whole.too_large);
        return {};
    };
    callbacks.on_body = [&whole, &body](std::span<const std::byte> bytes) -> Result<void> {
        // The body never grows past the limit, so the subtraction cannot wrap, whereas adding the
        // two sizes could overflow. With a limit of 10 and 8 bytes held, 2 more fit and 3 fail
        // with nothing appended.
        if (bytes.size() > whole.limit - body.size())
            return fail(whole.too_large);
        body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    };
    auto got = get(url, callbacks, options);
    if (!got)
        return std::unexpected(std::move(got).error());
    return body;
}

} // namespace morvane::http

// HTTP GET over WinHTTP: the Windows side of the HTTP seam, with the contract
// of the libcurl side. WinHTTP brings the system's certificate store, its
// proxy settings and its own error texts; the redirects are followed here
// rather than by WinHTTP, so that the limit (10) and the schemes allowed
// (http and https, also from https to http) are the same on every system.
#include "patching/delivery/http.hpp"

#include "patching/platform/win32_text.hpp"

#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace morvane::http {
namespace {

constexpr int max_redirects = 10;
constexpr int connect_timeout_ms = 30'000;
constexpr std::size_t default_buffer = 64 * 1024;

// A WinHTTP handle, closed on every path.
struct HandleCloser {
    void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The meaning of WinHTTP's common errors, for a system whose winhttp.dll has
// no message table (Wine's has none).
const char* winhttp_meaning(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL specified a scheme other than \"http:\" or \"https:\"";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    default: return nullptr;
    }
}

// WinHTTP's own description of an error (its texts live in winhttp.dll),
// with the address it concerns.
std::string describe(DWORD code, const std::string& url)
{
    std::string text;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        text = win32::describe(code, ::GetModuleHandleW(L"winhttp.dll"));
        if (text.starts_with("error ") && winhttp_meaning(code))
            text = winhttp_meaning(code);
    } else {
        text = win32::describe(code);
    }
    if (url.empty())
        return text;
    return text + " (" + address_for_display(url) + ")";
}

// The failures that may pass on a second try: the server could not be
// reached, answered nothing usable, or the transfer broke or stalled.
bool is_transient(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return true;
    default:
        return false;
    }
}

Error failure(Stage stage, DWORD code, const std::string& url)
{
    return Error{stage, describe(code, url), is_transient(code)};
}

// The parts of an address that WinHTTP asks for one by one.
struct Address {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
    bool secure = false;
};

std::expected<Address, Error> crack(const std::string& url)
{
    std::wstring wide = win32::to_utf16(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
        return std::unexpected(failure(Stage::no_response, ::GetLastError(), url));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::unexpected(Error{Stage::no_response, "Unsupported protocol (" + address_for_display(url) + ")"});
    Address address;
    address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    address.port = parts.nPort;
    address.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo)
        address.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (address.path.empty())
        address.path = L"/";
    address.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return address;
}

bool has_scheme(std::string_view text, std::string_view scheme)
{
    if (text.size() <= scheme.size() + 3)
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return text.substr(scheme.size(), 3) == "://";
}

// The absolute address a Location header points to, seen from `base`.
std::string resolve(const std::string& base, const std::string& location)
{
    auto colon = location.find(':');
    auto slash = location.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return location;  // it has a scheme of its own
    auto scheme_end = base.find("://");
    std::string scheme = base.substr(0, scheme_end + 1);
    if (location.starts_with("//"))
        return scheme + location;
    auto path_start = base.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (location.starts_with("/"))
        return origin + location;
    std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what)
{
    DWORD bytes = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
        return std::nullopt;
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    text.resize(bytes / sizeof(wchar_t));
    return text;
}

// The declared body length: digits only, else none.
std::optional<std::uint64_t> content_length(HINTERNET request)
{
    auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text || text->empty() || text->size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (wchar_t c : *text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

bool is_followed_redirect(DWORD status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request; the session is the client's, and WinHTTP keeps the session's
// connections open for the next request to the same host.
struct Exchange {
    Handle connection;
    Handle request;
};

std::expected<Handle, Error> open_session()
{
    // No user agent, the system's proxy settings (WinHTTP's and the user's).
    Handle session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return std::unexpected(failure(Stage::no_response, ::GetLastError(), ""));
    // Name resolution counts as part of connecting, as it does for libcurl;
    // each request sets its send and receive limits to its stall window.
    ::WinHttpSetTimeouts(session.get(), connect_timeout_ms, connect_timeout_ms, static_cast<int>(stall_window.count()),
                         static_cast<int>(stall_window.count()));
    return session;
}

// The request headers of a range request; none otherwise.
std::wstring range_headers(const Options& options)
{
    if (!options.range_from)
        return {};
    std::wstring headers = L"Range: bytes=" + std::to_wstring(*options.range_from) + L"-";
    if (!options.if_range.empty())
        headers += L"\r\nIf-Range: " + win32::to_utf16(options.if_range);
    return headers;
}

// A receive time-out of one window: a server silent for a whole window has
// stalled, whatever it sent before.
int window_ms(const Options& options)
{
    auto ms = options.window.count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 1, 0x7FFFFFFF));
}

// A receive that waited out its time-out. Windows reports it as
// ERROR_WINHTTP_TIMEOUT; Wine's WinHTTP passes the socket's WSAETIMEDOUT
// (10060) through instead (seen with Wine 8), so both are read as one.
bool is_receive_timeout(DWORD code)
{
    constexpr DWORD wsa_timed_out = 10060;
    return code == ERROR_WINHTTP_TIMEOUT || code == wsa_timed_out;
}

Error stall(Stage stage, const Options& options, const std::string& url)
{
    Error error{stage, stall_text(options, url), true};
    error.stalled = true;
    return error;
}

// Sends the request and waits for its head. The stall watch starts once the
// request is sent; a head that does not come within the window is a stall.
std::expected<Exchange, Error> send(HINTERNET session, const std::string& url, const Options& options,
                                    std::optional<StallWatch>& watch)
{
    auto address = crack(url);
    if (!address)
        return std::unexpected(std::move(address).error());
    Exchange x;
    x.connection = Handle(::WinHttpConnect(session, address->host.c_str(), address->port, 0));
    if (!x.connection)
        return std::unexpected(failure(Stage::no_response, ::GetLastError(), url));
    x.request = Handle(::WinHttpOpenRequest(x.connection.get(), L"GET", address->path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            address->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!x.request)
        return std::unexpected(failure(Stage::no_response, ::GetLastError(), url));
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(x.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    ::WinHttpSetTimeouts(x.request.get(), connect_timeout_ms, connect_timeout_ms, window_ms(options),
                         window_ms(options));
    std::wstring headers = range_headers(options);
    const wchar_t* extra = headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str();
    if (!::WinHttpSendRequest(x.request.get(), extra, static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                              0, 0))
        return std::unexpected(failure(Stage::no_response, ::GetLastError(), url));
    if (!watch)
        watch.emplace(options, StallWatch::Clock::now());
    if (!::WinHttpReceiveResponse(x.request.get(), nullptr)) {
        DWORD code = ::GetLastError();
        if (is_receive_timeout(code))
            return std::unexpected(stall(Stage::no_response, options, url));
        return std::unexpected(failure(Stage::no_response, code, url));
    }
    return x;
}

DWORD status_of(HINTERNET request)
{
    DWORD status = 0;
    DWORD size = sizeof status;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// The body, read as it arrives, the stall rule checked after every read: a
// read that waits a whole window without a byte fails with a time-out, a
// trickle fails the watch.
std::expected<void, Error> read_body(HINTERNET request, const Callbacks& callbacks, const Options& options,
                                     std::optional<std::uint64_t> declared, const std::string& url, StallWatch& watch)
{
    std::size_t size = options.buffer_size > 0 ? static_cast<std::size_t>(options.buffer_size) : default_buffer;
    std::vector<std::byte> buffer(size);
    std::uint64_t received = 0;
    for (;;) {
        // Ask what has arrived and read only that: a read of a whole buffer
        // would wait until the buffer is full, and a slow link would show no
        // progress for as long.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) {
            DWORD code = ::GetLastError();
            if (is_receive_timeout(code))
                return std::unexpected(stall(Stage::body, options, url));
            return std::unexpected(failure(Stage::body, code, url));
        }
        if (available == 0)
            break;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
        DWORD got = 0;
        if (!::WinHttpReadData(request, buffer.data(), wanted, &got))
            return std::unexpected(failure(Stage::body, ::GetLastError(), url));
        if (got == 0)
            break;
        received += got;
        if (watch.stalled(received, StallWatch::Clock::now()))
            return std::unexpected(stall(Stage::body, options, url));
        if (callbacks.on_body) {
            auto go_on = callbacks.on_body(std::span(buffer.data(), got));
            if (!go_on)
                return std::unexpected(Error{Stage::rejected, std::move(go_on).error()});
        }
    }
    // A connection closed early ends the body without an error from WinHTTP.
    if (declared && received < *declared)
        return std::unexpected(Error{Stage::body,
                                     "Transfer closed with " + std::to_string(*declared - received)
                                         + " bytes remaining to read (" + address_for_display(url) + ")",
                                     true});
    return {};
}

std::string header_text(HINTERNET request, DWORD what)
{
    auto text = query_text(request, what);
    return text ? win32::to_utf8(*text) : std::string();
}

Head head_of(HINTERNET request, DWORD status, std::optional<std::uint64_t> declared)
{
    Head head;
    head.status = static_cast<long>(status);
    head.length = declared;
    head.etag = header_text(request, WINHTTP_QUERY_ETAG);
    head.last_modified = header_text(request, WINHTTP_QUERY_LAST_MODIFIED);
    head.content_range = header_text(request, WINHTTP_QUERY_CONTENT_RANGE);
    head.retry_after = header_text(request, WINHTTP_QUERY_RETRY_AFTER);
    return head;
}

} // namespace

// WinHTTP needs no process-wide start-up.
void global_init() {}

struct Client::State {
    Handle session;
};

Client::Client() : m_state(std::make_unique<State>()) {}

Client::~Client() = default;

std::expected<void, Error> Client::get(const std::string& url, const Callbacks& callbacks, const Options& options)
{
    if (!m_state->session) {
        auto session = open_session();
        if (!session) {
            Error error = std::move(session).error();
            error.message += " (" + address_for_display(url) + ")";
            return std::unexpected(std::move(error));
        }
        m_state->session = std::move(*session);
    }
    if (options.range_from && !is_safe_field_value(options.if_range))
        return std::unexpected(Error{Stage::no_response, "Refusing to send a request header with a control character"});
    std::string address = url;
    std::optional<StallWatch> watch;
    for (int redirects = 0;; ++redirects) {
        auto exchange = send(m_state->session.get(), address, options, watch);
        if (!exchange)
            return std::unexpected(std::move(exchange).error());
        HINTERNET request = exchange->request.get();
        DWORD status = status_of(request);
        auto location = query_text(request, WINHTTP_QUERY_LOCATION);
        if (is_followed_redirect(status) && location && !location->empty()) {
            if (redirects == max_redirects)
                return std::unexpected(Error{Stage::no_response, "Maximum (" + std::to_string(max_redirects)
                                                                     + ") redirects followed (" + address_for_display(address) + ")"});
            std::string next = resolve(address, win32::to_utf8(*location));
            if (!has_scheme(next, "http") && !has_scheme(next, "https"))
                return std::unexpected(Error{Stage::no_response, "Redirect to an unsupported protocol (" + address_for_display(next) + ")"});
            address = std::move(next);
            continue;
        }
        auto declared = content_length(request);
        if (callbacks.on_head) {
            auto go_on = callbacks.on_head(static_cast<long>(status), declared);
            if (!go_on)
                return std::unexpected(Error{Stage::rejected, std::move(go_on).error()});
        }
        if (callbacks.on_response) {
            auto go_on = callbacks.on_response(head_of(request, status, declared));
            if (!go_on)
                return std::unexpected(Error{Stage::rejected, std::move(go_on).error()});
        }
        return read_body(request, callbacks, options, declared, address, *watch);
    }
}

std::expected<void, Error> get(const std::string& url, const Callbacks& callbacks, const Options& options)
{
    Client client;
    return client.get(url, callbacks, options);
}

} // namespace morvane::http

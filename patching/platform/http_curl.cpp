// HTTP GET over libcurl: the POSIX side of the HTTP seam.
#include "patching/delivery/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace morvane::http {
namespace {

constexpr long max_redirects = 10;
constexpr long connect_timeout_seconds = 30;

struct Transfer {
    CURL* curl = nullptr;
    const Callbacks* callbacks = nullptr;
    bool head_done = false;
    bool has_location = false;  // of the head being read
    bool redirected = false;    // the response is a redirect to follow
    Head head;                  // fields of the head being read
    std::optional<std::string> rejected;  // a callback's own error line
    // The request's stall rule, across its redirects; set once the request
    // has been sent (connecting has a time-out of its own).
    const Options* options = nullptr;
    std::optional<StallWatch>* watch = nullptr;
    std::uint64_t received_before = 0;  // bytes of the redirects before this response
    bool stalled = false;
};

// The statuses that send the client elsewhere. Any other, a 304 Not Modified
// or a 300 Multiple Choices with a Location included, is the final answer;
// curl would follow those too, so redirects are followed here.
bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix)
{
    if (line.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The value of a header line "Name: value", without the white space around it.
std::string field_value(std::string_view line, std::size_t name_length)
{
    line.remove_prefix(name_length);
    auto first = line.find_first_not_of(" \t");
    auto last = line.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return {};
    return std::string(line.substr(first, last - first + 1));
}

// Keeps the fields a resumed download asks for; the others are curl's.
void keep_field(Head& head, std::string_view line)
{
    struct Field {
        std::string_view name;
        std::string Head::*value;
    };
    static constexpr Field fields[] = {{"etag:", &Head::etag},
                                       {"last-modified:", &Head::last_modified},
                                       {"content-range:", &Head::content_range},
                                       {"retry-after:", &Head::retry_after}};
    for (const Field& field : fields) {
        if (starts_with_nocase(line, field.name))
            head.*field.value = field_value(line, field.name.size());
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->has_location = false;
        t->head = Head{};
        return n;
    }
    if (starts_with_nocase(line, "location:")) {
        t->has_location = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
        return n;
    }
    if (line != "\r\n" && line != "\n") {
        keep_field(t->head, line);
        return n;
    }
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The head of the final response ends with a blank line; interim (1xx)
    // heads come before it.
    if (status < 200)
        return n;
    if (is_redirect(status) && t->has_location) {
        t->redirected = true;
        return n;
    }
    t->head_done = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> declared;
    if (length >= 0)
        declared = static_cast<std::uint64_t>(length);
    if (t->callbacks->on_head) {
        auto go_on = t->callbacks->on_head(status, declared);
        if (!go_on) {
            t->rejected = std::move(go_on).error();
            return 0;
        }
    }
    if (t->callbacks->on_response) {
        t->head.status = status;
        t->head.length = declared;
        auto go_on = t->callbacks->on_response(t->head);
        if (!go_on) {
            t->rejected = std::move(go_on).error();
            return 0;
        }
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // The body of a redirect is not ours.
    if (!t->head_done || !t->callbacks->on_body)
        return n;
    auto go_on = t->callbacks->on_body(std::as_bytes(std::span(data, n)));
    if (!go_on) {
        t->rejected = std::move(go_on).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// libcurl calls this as bytes arrive and about once a second while none do:
// the stall rule is checked here (CURLOPT_LOW_SPEED_* cannot take a window
// under a second, which the tests need).
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    auto now = StallWatch::Clock::now();
    if (!*t->watch) {
        curl_off_t sent_after = 0;
        curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
        if (sent_after <= 0 && !t->head_done)
            return 0;
        t->watch->emplace(*t->options, now);
    }
    std::uint64_t received = t->received_before + static_cast<std::uint64_t>(std::max<curl_off_t>(now_received, 0));
    if (!(*t->watch)->stalled(received, now))
        return 0;
    t->stalled = true;
    return 1;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The failures that may pass on a second try: the server could not be
// reached or the transfer broke. A name that does not resolve, a TLS
// certificate and a malformed address stay as they are.
bool is_transient(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

std::string host_of(const std::string& url)
{
    CURLU* u = curl_url();
    std::string host;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(u);
    return host;
}

// The address in parentheses, unless the text names its host already (curl
// writes an IPv6 host without its brackets) or there is no address at all.
std::string with_address(std::string text, const std::string& address)
{
    if (address.empty())
        return text;
    std::string host = host_of(address);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || text.find(host) == std::string::npos)
        text += " (" + address_for_display(address) + ")";
    return text;
}

// curl's own one-line description, with the address added when the text does
// not already name it (TLS failures, time-outs, a malformed address).
std::string describe(CURL* curl, CURLcode code, const char* errbuf, const std::string& url)
{
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::string address = url;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && *effective)
        address = effective;
    return with_address(std::move(text), address);
}

// Where a redirect leads, made absolute by curl; empty when it cannot say.
std::string redirect_target(CURL* curl)
{
    char* target = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return {};
    return target;
}

// One request on the handle: its own head and body state, the same options.
std::expected<void, Error> perform(CURL* c, Transfer& transfer, const std::string& url)
{
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode code = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (transfer.rejected)
        return std::unexpected(Error{Stage::rejected, std::move(*transfer.rejected)});
    if (transfer.stalled) {
        Error error{transfer.head_done ? Stage::body : Stage::no_response, stall_text(*transfer.options, url), true};
        error.stalled = true;
        return std::unexpected(std::move(error));
    }
    if (code == CURLE_OK && !transfer.head_done && !transfer.redirected) {
        // A connection closed in the middle of the head: curl calls it a success.
        return std::unexpected(
            Error{Stage::no_response, with_address("Connection closed before the response head ended", url), true});
    }
    if (code == CURLE_OK)
        return {};
    Stage stage = transfer.head_done ? Stage::body : Stage::no_response;
    return std::unexpected(Error{stage, describe(c, code, errbuf, url), is_transient(code)});
}

} // namespace

void global_init()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

// One easy handle for the client's life: libcurl keeps its connections (and
// TLS sessions) in the handle and reuses them for the next request to the
// same host.
struct Client::State {
    std::unique_ptr<CURL, CurlDeleter> curl;
};

Client::Client() : m_state(std::make_unique<State>()) {}

Client::~Client() = default;

namespace {

void set_fixed_options(CURL* c)
{
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only http and https, also where a redirect leads: another scheme fails
    // the request that names it.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
}

} // namespace

std::expected<void, Error> Client::get(const std::string& url, const Callbacks& callbacks, const Options& options)
{
    if (!m_state->curl) {
        m_state->curl.reset(curl_easy_init());
        if (!m_state->curl)
            return std::unexpected(Error{Stage::no_response, "Couldn't start the HTTP client"});
        set_fixed_options(m_state->curl.get());
    }
    if (options.range_from && !is_safe_field_value(options.if_range))
        return std::unexpected(Error{Stage::no_response, "Refusing to send a request header with a control character"});
    CURL* c = m_state->curl.get();
    // The options of one request are set for every request: the handle keeps
    // those of the one before.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options.buffer_size > 0 ? options.buffer_size : long{CURL_MAX_WRITE_SIZE});
    std::string range;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (options.range_from) {
        range = std::to_string(*options.range_from) + "-";
        if (!options.if_range.empty()) {
            std::string field = "If-Range: " + options.if_range;
            headers.reset(curl_slist_append(nullptr, field.c_str()));
        }
    }
    curl_easy_setopt(c, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    std::string address = url;
    std::expected<void, Error> result;
    std::optional<StallWatch> watch;
    std::uint64_t received = 0;
    for (long redirects = 0;; ++redirects) {
        Transfer transfer;
        transfer.curl = c;
        transfer.callbacks = &callbacks;
        transfer.options = &options;
        transfer.watch = &watch;
        transfer.received_before = received;
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        result = perform(c, transfer, address);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
        if (!result || !transfer.redirected)
            break;
        curl_off_t hop = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &hop);
        received += static_cast<std::uint64_t>(std::max<curl_off_t>(hop, 0));
        if (redirects == max_redirects) {
            result = std::unexpected(Error{Stage::no_response, with_address("Maximum (" + std::to_string(max_redirects)
                                                                                + ") redirects followed",
                                                                            address)});
            break;
        }
        std::string next = redirect_target(c);
        if (next.empty()) {
            result = std::unexpected(Error{Stage::no_response, with_address("Redirect without a usable Location", address)});
            break;
        }
        address = std::move(next);
    }
    // The list and the range text die here; the handle must not point at them.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
    return result;
}

std::expected<void, Error> get(const std::string& url, const Callbacks& callbacks, const Options& options)
{
    Client client;
    return client.get(url, callbacks, options);
}

} // namespace morvane::http

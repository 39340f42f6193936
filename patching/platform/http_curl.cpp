// HTTP GET over libcurl: the POSIX side of the HTTP seam.
#include "patching/http.hpp"

#include <curl/curl.h>

#include <memory>

namespace morvane::http {
namespace {

constexpr long max_redirects = 10;
constexpr long connect_timeout_seconds = 30;
// A transfer slower than one byte a second for a whole minute has stalled.
constexpr long stall_seconds = 60;

struct Transfer {
    CURL* curl = nullptr;
    const Callbacks* callbacks = nullptr;
    bool head_done = false;
    bool has_location = false;  // of the head being read
    std::optional<std::string> rejected;  // a callback's own error line
};

// The head of the final response ends with a blank line. Interim (1xx) heads
// and heads of redirects that curl goes on to follow are not final; a redirect
// that curl refuses to follow (too many, another scheme) fails the transfer.
bool is_final_head(const Transfer& t, long status)
{
    if (status < 200)
        return false;
    return !(status >= 300 && status < 400 && t.has_location);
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->has_location = false;
        return n;
    }
    if (starts_with_nocase(line, "location:")) {
        t->has_location = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
        return n;
    }
    if (line != "\r\n" && line != "\n")
        return n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_final_head(*t, status))
        return n;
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
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!t->callbacks->on_body)
        return n;
    auto go_on = t->callbacks->on_body(std::as_bytes(std::span(data, n)));
    if (!go_on) {
        t->rejected = std::move(go_on).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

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
    std::string host = host_of(address);
    if (host.empty() || text.find(host) == std::string::npos)
        text += " (" + address + ")";
    return text;
}

} // namespace

void global_init()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::expected<void, Error> get(const std::string& url, const Callbacks& callbacks, const Options& options)
{
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return std::unexpected(Error{Stage::no_response, "Couldn't start the HTTP client"});
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.callbacks = &callbacks;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (options.buffer_size > 0)
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options.buffer_size);

    CURLcode code = curl_easy_perform(c);
    if (transfer.rejected)
        return std::unexpected(Error{Stage::rejected, std::move(*transfer.rejected)});
    if (code == CURLE_OK && !transfer.head_done) {
        // A connection closed in the middle of the head: curl calls it a success.
        return std::unexpected(Error{Stage::no_response, "Connection closed before the response head ended (" + url + ")"});
    }
    if (code == CURLE_OK)
        return {};
    Stage stage = transfer.head_done ? Stage::body : Stage::no_response;
    return std::unexpected(Error{stage, describe(c, code, errbuf, url)});
}

} // namespace morvane::http

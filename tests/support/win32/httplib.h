#pragma once
// The part of cpp-httplib's server interface that the tests use, over Winsock,
// for the Windows build: Debian ships cpp-httplib as declarations backed by a
// Linux library, so the cross build cannot use it. Routes are matched in the
// order given, by a regular expression over the whole path; every response
// closes its connection.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {

struct Request {
    std::string method;
    std::string path;
    std::smatch matches;
    std::multimap<std::string, std::string> headers;  // names as sent

    [[nodiscard]] bool has_header(const std::string& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size()
                && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   }))
                return true;
        }
        return false;
    }
};

// Where a chunked content provider writes the body.
class DataSink {
public:
    std::function<bool(const char* data, std::size_t length)> write;
    std::function<void()> done;
};

using ChunkedProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

struct Response {
    int status = -1;
    std::multimap<std::string, std::string> headers;
    std::string body;
    ChunkedProvider chunked;

    void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
    void set_content(const std::string& text, const std::string& content_type)
    {
        body = text;
        set_header("Content-Type", content_type);
    }
    void set_redirect(const std::string& url, int code = 302)
    {
        set_header("Location", url);
        status = code;
    }
    void set_chunked_content_provider(const std::string& content_type, ChunkedProvider provider)
    {
        set_header("Content-Type", content_type);
        chunked = std::move(provider);
    }
};

class Server {
public:
    using Handler = std::function<void(const Request&, Response&)>;

    Server() = default;
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Server& Get(const std::string& pattern, Handler handler)
    {
        m_routes.emplace_back(std::regex(pattern), std::move(handler));
        return *this;
    }

    // Binds 127.0.0.1 (whatever `host` says) on a free port; returns the port or -1.
    int bind_to_any_port(const std::string& host);
    // Serves until stop(); each connection on its own thread.
    bool listen_after_bind();
    [[nodiscard]] bool is_running() const { return m_running; }
    void stop();

private:
    void serve(std::uintptr_t client);

    std::vector<std::pair<std::regex, Handler>> m_routes;
    std::atomic<std::uintptr_t> m_listen{~std::uintptr_t{0}};
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::vector<std::thread> m_clients;
};

} // namespace httplib

// The loopback servers of the tests over Winsock, and the small HTTP server of
// support/win32/httplib.h behind LoopbackServer.
#include "tests/support/loopback_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace {

// Winsock needs one start-up per process before any socket call.
void start_winsock()
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("WSAStartup failed");
}

SOCKET bind_loopback(int& port)
{
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind failed");
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

bool send_all(SOCKET s, const char* data, std::size_t length)
{
    while (length > 0) {
        int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(length, 1 << 20)), 0);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(SOCKET s, const std::string& text)
{
    return send_all(s, text.data(), text.size());
}

// The request head, up to its blank line; empty when the client sent none.
std::string read_head(SOCKET s)
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

// The tests read only the status code; the phrase is the server's and must never show.
const char* phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Whatever";
    }
}

} // namespace

namespace httplib {

int Server::bind_to_any_port(const std::string&)
{
    int port = 0;
    SOCKET s = bind_loopback(port);
    if (::listen(s, SOMAXCONN) != 0) {
        ::closesocket(s);
        return -1;
    }
    m_listen = static_cast<std::uintptr_t>(s);
    return port;
}

bool Server::listen_after_bind()
{
    m_running = true;
    for (;;) {
        SOCKET client = ::accept(static_cast<SOCKET>(m_listen.load()), nullptr, nullptr);
        if (client == INVALID_SOCKET)
            break;
        // A client that stops reading (the engine drops a body past its cap,
        // and WinHTTP keeps the connection) must not hold this connection's
        // send, or the wait for the client's close, and with them stop(), for
        // ever.
        const DWORD limit_ms = 30000;
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
        std::lock_guard lock(m_mutex);
        m_clients.emplace_back([this, client] { serve(static_cast<std::uintptr_t>(client)); });
    }
    m_running = false;
    return true;
}

void Server::stop()
{
    auto s = m_listen.exchange(~std::uintptr_t{0});
    if (s != ~std::uintptr_t{0})
        ::closesocket(static_cast<SOCKET>(s));
    while (m_running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m_mutex);
    for (auto& t : m_clients)
        t.join();
    m_clients.clear();
}

// The path as the handlers match it: "%20" is a space again, as cpp-httplib
// gives it on Linux.
static std::string percent_decoded(const std::string& path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        out += path[i];
    }
    return out;
}

void Server::serve(std::uintptr_t client_handle)
{
    auto client = static_cast<SOCKET>(client_handle);
    std::string head = read_head(client);
    Request req;
    auto line_end = head.find("\r\n");
    auto first = head.find(' ');
    auto second = head.find(' ', first + 1);
    if (!head.empty() && first < line_end && second < line_end) {
        req.method = head.substr(0, first);
        req.path = head.substr(first + 1, second - first - 1);
        req.path = percent_decoded(req.path.substr(0, req.path.find('?')));
        for (auto at = line_end + 2; at < head.size();) {
            auto end = head.find("\r\n", at);
            auto colon = head.find(':', at);
            if (end == std::string::npos || end == at)
                break;
            if (colon < end) {
                auto value = head.find_first_not_of(' ', colon + 1);
                req.headers.emplace(head.substr(at, colon - at), head.substr(value, end - value));
            }
            at = end + 2;
        }
    }
    Response res;
    bool routed = false;
    for (const auto& [pattern, handler] : m_routes) {
        if (req.method == "GET" && std::regex_match(req.path, req.matches, pattern)) {
            handler(req, res);
            routed = true;
            break;
        }
    }
    if (!routed)
        res.status = 404;
    if (res.status == -1)
        res.status = 200;
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + phrase(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers)
        out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n";
    bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (res.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        bool sent = send_all(client, out);
        bool done = false;
        std::size_t offset = 0;
        DataSink sink;
        sink.write = [&](const char* data, std::size_t length) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", length);
            sent = sent && send_all(client, size) && send_all(client, data, length) && send_all(client, "\r\n");
            offset += length;
            return sent;
        };
        sink.done = [&] { done = true; };
        while (sent && !done && res.chunked(offset, sink)) {
        }
        if (sent)
            send_all(client, "0\r\n\r\n");
    } else if (no_body) {
        send_all(client, out + "\r\n");
    } else {
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
        send_all(client, out) && send_all(client, res.body);
    }
    ::shutdown(client, SD_SEND);
    // Let the client see the whole reply before the close.
    char drain[256];
    while (::recv(client, drain, sizeof drain, 0) > 0) {
    }
    ::closesocket(client);
}

} // namespace httplib

namespace morvane::test {

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::start()
{
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop()
{
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

std::string LoopbackServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int refused_port()
{
    int port = 0;
    SOCKET s = bind_loopback(port);
    ::closesocket(s);
    return port;
}

// The socket is kept in the int of the shared header: Windows socket handles,
// like every kernel handle, fit in 32 bits.
RawServer::RawServer(std::string reply) : m_reply(std::move(reply))
{
    SOCKET s = bind_loopback(m_port);
    ::listen(s, 8);
    m_listen_fd = static_cast<int>(s);
    m_thread = std::thread([this, s] {
        for (;;) {
            SOCKET client = ::accept(s, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                return;
            char buffer[4096];
            (void)::recv(client, buffer, sizeof buffer, 0);
            send_all(client, m_reply);
            ::shutdown(client, SD_BOTH);
            ::closesocket(client);
        }
    });
}

RawServer::~RawServer()
{
    ::closesocket(static_cast<SOCKET>(m_listen_fd));
    m_thread.join();
}

std::string RawServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

} // namespace morvane::test

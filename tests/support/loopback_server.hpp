#pragma once
// An HTTP server on 127.0.0.1 with an ephemeral port, running on its own thread
// for the lifetime of the object. Tests register routes on `server()` before
// calling start().

#include <httplib.h>

#include <string>
#include <thread>

namespace morvane::test {

class LoopbackServer {
public:
    LoopbackServer() = default;
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] httplib::Server& server() { return m_server; }
    // Binds, starts listening and waits until the server runs.
    void start();
    void stop();
    [[nodiscard]] int port() const { return m_port; }
    // "http://127.0.0.1:PORT" followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
[[nodiscard]] int refused_port();

// A raw TCP server that answers every connection with a fixed byte string and
// then closes; for wire-level oddities that a real server will not produce.
class RawServer {
public:
    explicit RawServer(std::string reply);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    [[nodiscard]] std::string url(const std::string& path) const;

private:
    std::string m_reply;
    int m_listen_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace morvane::test

/*
 * Serves one file over loopback HTTP from a background thread and downloads it again with a bare
 * socket client as the reference. The constructor listens first and then starts the thread, which
 * handles one client at a time. Closing the listener is the only stop signal: it makes accept
 * fail, and the thread returns.
 */
#include "bench/file_server.hpp"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace morvane::bench {

// The thread works on its own copy of the socket handle; the one kept here lets the destructor
// close the listener.
struct FileServer::State {
    SOCKET listener = INVALID_SOCKET;
    std::thread thread;
};

namespace {

void serve(SOCKET listener, const std::filesystem::path& file)
{
    for (;;) {
        SOCKET client = ::accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            return;  // the listener was closed
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        HANDLE f = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        LARGE_INTEGER size{};
        ::GetFileSizeEx(f, &size);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size.QuadPart) +
                           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        (void)::send(client, head.data(), static_cast<int>(head.size()), 0);
        std::string buffer(1 << 20, '\0');
        DWORD got = 0;
        // At the end of the file ReadFile succeeds with got at 0, so both conditions are needed. A
        // failed send drops the rest of the file for this client only.
        while (::ReadFile(f, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
            if (::send(client, buffer.data(), static_cast<int>(got), 0) <= 0)
                break;
        }
        ::CloseHandle(f);
        ::shutdown(client, SD_BOTH);
        ::closesocket(client);
    }
}

} // namespace

FileServer::FileServer(const std::filesystem::path& file) : m_state(std::make_unique<State>())
{
    // Winsock has to be started before the first socket call.
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    m_state->listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_state->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_state->listener, 8) != 0) {
        std::fprintf(stderr, "server: cannot listen on 127.0.0.1\n");
        std::exit(2);
    }
    int len = sizeof addr;
    ::getsockname(m_state->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // std::thread copies its arguments, so the path stays valid after the constructor's reference
    // is gone.
    m_state->thread = std::thread(serve, m_state->listener, file);
}

FileServer::~FileServer()
{
    ::closesocket(m_state->listener);
    // The listener must be closed before this, or join would wait forever on a thread blocked in
    // accept. A reply in progress is finished or broken off first.
    m_state->thread.join();
}

// No curl under Wine: the reference is a plain GET over a socket that writes
// what arrives to the file, without HTTP parsing or digest. It shows what the
// system's sockets cost (under Wine, Wine's own overhead).
const char* const reference_client = "plain socket";

Run run_reference_download(const std::string& url, const std::filesystem::path& out)
{
    auto port_start = url.find(':', url.find("//")) + 1;
    auto path_start = url.find('/', port_start);
    auto port = static_cast<u_short>(std::stoi(url.substr(port_start, path_start - port_start)));
    std::string request = "GET " + url.substr(path_start) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return run_in_child([&] {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::closesocket(s);
            return false;
        }
        ::send(s, request.data(), static_cast<int>(request.size()), 0);
        HANDLE f = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        std::string buffer(64 * 1024, '\0');
        bool ok = f != INVALID_HANDLE_VALUE;
        // The request asks for Connection: close, so recv returning 0 marks the end of the reply
        // and no length is needed. If the output file could not be created, ok is already false
        // and nothing is read.
        for (int n; ok && (n = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0)) > 0;) {
            DWORD put = 0;
            // A short write counts as a failure and stops the download.
            ok = ::WriteFile(f, buffer.data(), static_cast<DWORD>(n), &put, nullptr) && put == static_cast<DWORD>(n);
        }
        if (f != INVALID_HANDLE_VALUE)
            ::CloseHandle(f);
        ::closesocket(s);
        return ok;
    });
}

} // namespace morvane::bench

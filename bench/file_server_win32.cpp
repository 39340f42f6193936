#include "bench/file_server.hpp"

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace morvane::bench {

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
    m_state->thread = std::thread(serve, m_state->listener, file);
}

FileServer::~FileServer()
{
    ::closesocket(m_state->listener);
    m_state->thread.join();
}

const char* const reference_client = "none";

std::optional<Run> run_reference_download(const std::string&, const std::filesystem::path&)
{
    return std::nullopt;
}

} // namespace morvane::bench

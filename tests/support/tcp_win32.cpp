#include "tests/support/tcp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <stdexcept>

namespace morvane::test::tcp {
namespace {

SOCKET raw(Socket s)
{
    return static_cast<SOCKET>(s);
}

} // namespace

Socket listen_loopback(int& port)
{
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        throw std::runtime_error("WSAStartup failed");
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(s, 16) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return static_cast<Socket>(s);
}

Socket accept_one(Socket listener)
{
    SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? no_socket : static_cast<Socket>(s);
}

std::ptrdiff_t receive(Socket s, char* data, std::size_t size)
{
    return ::recv(raw(s), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}

bool send_all(Socket s, const char* data, std::size_t size, std::uint64_t& sent)
{
    while (size > 0) {
        int n = ::send(raw(s), data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (n <= 0)
            return false;
        sent += static_cast<std::uint64_t>(n);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void shut(Socket s)
{
    ::shutdown(raw(s), SD_BOTH);
}

void close(Socket s)
{
    ::closesocket(raw(s));
}

} // namespace morvane::test::tcp

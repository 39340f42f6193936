#include "tests/support/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace morvane::test::tcp {

Socket listen_loopback(int& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

Socket accept_one(Socket listener)
{
    int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? no_socket : fd;
}

std::ptrdiff_t receive(Socket s, char* data, std::size_t size)
{
    return ::recv(static_cast<int>(s), data, size, 0);
}

bool send_all(Socket s, const char* data, std::size_t size, std::uint64_t& sent)
{
    while (size > 0) {
        auto n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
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
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void close(Socket s)
{
    ::close(static_cast<int>(s));
}

} // namespace morvane::test::tcp

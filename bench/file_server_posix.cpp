/*
 * Serves one file over loopback HTTP from a forked child, which answers clients one after another,
 * while the parent keeps only the port and the child's pid. The child loops until the destructor
 * kills it and then reaps it. The reference download hands its own process over to curl.
 */
#include "bench/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace morvane::bench {
namespace {

[[noreturn]] void serve_forever(int listener, const std::filesystem::path& file)
{
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        // The request is read but not parsed, so every method and path gets the same file.
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        int fd = ::open(file.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        // sendfile may send less than asked and advances offset by what it sent, so the loop asks
        // for the rest; 0 or an error ends this reply.
        while (offset < st.st_size) {
            if (::sendfile(client, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0)
                break;
        }
        ::close(fd);
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}

} // namespace

struct FileServer::State {
    pid_t pid = -1;
};

// Forks the server before any thread exists.
FileServer::FileServer(const std::filesystem::path& file) : m_state(std::make_unique<State>())
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
        std::perror("server");
        std::exit(2);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // The socket already listens here, so a client connecting before the child reaches accept
    // waits in the backlog.
    m_state->pid = ::fork();
    if (m_state->pid == 0)
        serve_forever(listener, file);
    ::close(listener);
}

FileServer::~FileServer()
{
    ::kill(m_state->pid, SIGKILL);
    ::waitpid(m_state->pid, nullptr, 0);
}

const char* const reference_client = "curl -o";

Run run_reference_download(const std::string& url, const std::filesystem::path& out)
{
    return run_in_child([&] {
        ::execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
        // Reached only if curl could not be started.
        return false;
    });
}

} // namespace morvane::bench

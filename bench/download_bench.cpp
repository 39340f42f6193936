// Downloads a 1 GiB patch from a loopback server with download_patch and, in
// the same run, with `curl -o`; prints both times, their ratio, the peak memory
// and the number of progress events.
//
//   download_bench [size in MiB, default 1024]
//
// The server is a small process of its own that answers every request with the
// file through sendfile(2), so it costs the two contenders as little CPU as it can.

#include "bench/common.hpp"
#include "patching/download.hpp"
#include "patching/http.hpp"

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
#include <string>

using namespace morvane;
using namespace morvane::bench;

namespace {

[[noreturn]] void serve_forever(int listener, const std::filesystem::path& file)
{
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        int fd = ::open(file.c_str(), O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
        off_t offset = 0;
        while (offset < st.st_size) {
            if (::sendfile(client, fd, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0)
                break;
        }
        ::close(fd);
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}

// Forks the server before any thread exists; returns its pid and port.
pid_t start_server(const std::filesystem::path& file, int& port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
        std::perror("server");
        std::exit(2);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    pid_t pid = ::fork();
    if (pid == 0)
        serve_forever(listener, file);
    ::close(listener);
    return pid;
}

Run run_curl(const std::string& url, const std::filesystem::path& out)
{
    return run_in_child([&] {
        ::execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
        return false;
    });
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * mib;
    auto dir = scratch_folder("morvane-download-bench");
    auto served = dir / "served" / "patch.grf";
    auto game = dir / "game";
    std::filesystem::create_directories(served.parent_path());
    std::filesystem::create_directories(game);

    std::printf("preparing a %llu MiB patch in %s\n", static_cast<unsigned long long>(size / mib), dir.c_str());
    PatchEntry entry;
    entry.seq = 1;
    entry.name = "patch.grf";
    entry.sha256 = write_pattern_file(served, size, 7);
    entry.size = size;
    ::sync();
    warm_cache(served);
    int port = 0;
    pid_t server = start_server(served, port);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    http::global_init();

    auto events_file = dir / "events.txt";
    auto time_ours = [&] {
        Run run = run_in_child([&] {
            std::uint64_t events = 0;
            auto part = download_patch(entry, 0, 1, base, game, [&](const PatchProgress&) { ++events; });
            if (!part)
                std::fprintf(stderr, "download failed: %s\n", part.error().c_str());
            std::FILE* f = std::fopen(events_file.c_str(), "w");
            std::fprintf(f, "%llu", static_cast<unsigned long long>(events));
            std::fclose(f);
            return part.has_value();
        });
        std::filesystem::remove(game / "patch.grf.part");
        ::sync();
        return run;
    };
    auto time_curl = [&] {
        Run run = run_curl(base + "/patch.grf", game / "curl.out");
        std::filesystem::remove(game / "curl.out");
        ::sync();
        return run;
    };
    // Whoever runs first pays for the cache and the write-back: curl, ours,
    // ours, curl, and the sums are compared.
    // A virtual machine pays for the first touch of its memory; one untimed
    // download makes sure neither contender pays for it.
    (void)time_curl();
    Run runs[4];
    runs[0] = time_curl();
    runs[1] = time_ours();
    runs[2] = time_ours();
    runs[3] = time_curl();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::FILE* f = std::fopen(events_file.c_str(), "r");
    unsigned long long events = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &events) != 1)
            events = 0;
        std::fclose(f);
    }
    std::filesystem::remove_all(dir);

    double mib_total = static_cast<double>(size) / static_cast<double>(mib);
    const char* names[4] = {"curl -o", "download_patch", "download_patch", "curl -o"};
    for (int i = 0; i < 4; ++i) {
        if (runs[i].exit_status != 0) {
            std::printf("%s failed (status %d)\n", names[i], runs[i].exit_status);
            return 1;
        }
        std::printf("%-14s  %.3f s  (%.0f MiB/s)  CPU %.3f s  peak RSS %ld KiB\n", names[i],
                    runs[i].seconds, mib_total / runs[i].seconds, runs[i].cpu_seconds, runs[i].peak_rss_kib);
    }
    std::printf("progress events per download: %llu\n", events);
    double ours = runs[1].seconds + runs[2].seconds;
    double curl = runs[0].seconds + runs[3].seconds;
    std::printf("ratio download_patch / curl (sums of two runs each) = %.3f\n", ours / curl);
    return 0;
}

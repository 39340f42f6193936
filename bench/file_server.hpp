#pragma once
// The download benchmark's side of the wire: a loopback HTTP server that
// answers every request with one file, and the reference client it races.
// One file per system (file_server_posix.cpp, file_server_win32.cpp).

#include "bench/common.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace morvane::bench {

// Serves `file` on 127.0.0.1 until destroyed: a process of its own started
// before any thread (POSIX, sendfile(2)), or a thread (Windows).
class FileServer {
public:
    explicit FileServer(const std::filesystem::path& file);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    [[nodiscard]] int port() const { return m_port; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    int m_port = 0;
};

// The same download by the reference client: `curl -o` on POSIX, a plain
// socket read on Windows (where Wine has no curl).
[[nodiscard]] Run run_reference_download(const std::string& url, const std::filesystem::path& out);

// The reference client's name, for the printout.
extern const char* const reference_client;

} // namespace morvane::bench

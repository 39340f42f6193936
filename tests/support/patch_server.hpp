#pragma once
// A patch server on 127.0.0.1 (port 0) for the resume, retry and mirror
// tests and the resume benchmark. It serves files by path with an ETag and a
// Last-Modified date, answers "Range: bytes=N-" with 206 (416 past the end)
// unless If-Range names another version, keeps connections open between
// requests, and misbehaves when told to: it cuts a body after N bytes,
// ignores ranges, answers 206 for the wrong range, declares a body of a
// terabyte or none at all, trickles a body or stalls in it, or answers a
// status of its choosing. Portable: its sockets are tcp.hpp's.

#include "tests/support/tcp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::test {

class PatchServer {
public:
    struct File {
        std::string body;
        std::string etag;           // sent as it stands (quotes included); empty: none
        std::string last_modified;  // empty: none
    };

    // What to do with one request instead of answering it plainly.
    struct Fault {
        enum class Kind {
            cut,           // answer, but close the connection after `bytes` body bytes
            status,        // answer `status` with an empty body (and Retry-After when set)
            ignore_range,  // answer 200 with the whole file whatever was asked
            wrong_range,   // answer 206 for a range one byte later than the one asked
            // declare a body of 2^40 bytes (a 206 "bytes N-(N+2^40-1)/*" to a
            // range request, else a 200), send `bytes` of it and close
            huge_length,
            // answer 200 without a declared length, send `bytes` and close
            no_length,
            // answer, then send the body `bytes` at a time, one piece every `every`
            trickle,
            // answer, send `bytes` of the body, then nothing more until the
            // client hangs up
            stall,
        };
        Kind kind = Kind::cut;
        std::uint64_t bytes = 0;
        int status = 0;
        std::string retry_after;
        std::chrono::milliseconds every{0};
    };

    // What the server saw and did for one request.
    struct Record {
        std::string path;
        std::string range;     // the Range header, empty when absent
        std::string if_range;  // the If-Range header, empty when absent
        int status = 0;
        std::uint64_t body_sent = 0;
    };

    PatchServer();
    ~PatchServer();
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;

    // Serves (or replaces) the file at `path` ("/patches/a.grf").
    void put(const std::string& path, File file);
    // Faults for the next requests of `path`, used up in order.
    void queue(const std::string& path, Fault fault);
    // Cuts every body after this many bytes of it (0: never).
    void cut_every(std::uint64_t bytes) { m_cut_every = bytes; }
    // Answers every range request with the whole file.
    void ignore_ranges(bool ignore) { m_ignore_ranges = ignore; }

    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] std::vector<Record> records() const;
    [[nodiscard]] std::uint64_t body_bytes_sent() const;
    [[nodiscard]] int connections() const { return m_connections; }

private:
    void accept_loop();
    void serve(tcp::Socket client);
    // Answers one request; false when the connection is to be closed.
    bool answer(tcp::Socket client, const std::string& head);
    bool answer_unbounded(tcp::Socket client, Record record, const Fault& fault);

    tcp::Socket m_listener = tcp::no_socket;
    int m_port = 0;
    std::atomic<std::uint64_t> m_cut_every{0};
    std::atomic<bool> m_ignore_ranges{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const File>> m_files;
    std::map<std::string, std::deque<Fault>> m_faults;
    std::vector<Record> m_records;
    std::vector<tcp::Socket> m_clients;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
    std::thread m_acceptor;
};

} // namespace morvane::test

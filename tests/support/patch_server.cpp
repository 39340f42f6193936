/*
 * Answers HTTP/1.1 requests on loopback from files held in memory, with faults injected on
 * request. The constructor opens the listener and starts a thread in accept_loop, which gives each
 * connection a thread of its own running serve. That cuts the incoming bytes into request heads
 * and passes each to answer, whose false return ends the connection. One mutex guards the files,
 * faults, records, sockets and threads; it is held for lookups and log entries but not while
 * sending or receiving, so a stalled client doesn't block the others.
 */
#include "tests/support/patch_server.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace morvane::test {
namespace {

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a request header, empty when absent.
std::string header(const std::string& head, const std::string& name)
{
    // The leading line break ties the name to the start of a line: without it "range:" would also
    // be found inside "if-range:".
    std::string wanted = "\r\n" + lower(name) + ":";
    // Folding keeps the length, so a position found here also holds in `head`, from which the
    // value is taken with its case intact.
    std::string folded = lower(head);
    auto at = folded.find(wanted);
    if (at == std::string::npos)
        return {};
    auto start = head.find_first_not_of(' ', at + wanted.size());
    auto end = head.find("\r\n", start);
    return head.substr(start, end - start);
}

const char* phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Whatever";
    }
}

// N of "bytes=N-", when the header has that form.
std::optional<std::uint64_t> range_start(const std::string& range)
{
    // "bytes=5-" gives 5. "bytes=0-99", "bytes=-5", "bytes=-" and a number past 64 bits give
    // nothing, and the request is then answered as if it had no range.
    if (!range.starts_with("bytes=") || !range.ends_with("-"))
        return std::nullopt;
    std::uint64_t value = 0;
    const char* first = range.data() + 6;
    const char* last = range.data() + range.size() - 1;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return value;
}

} // namespace

PatchServer::PatchServer()
{
    // The listener is in place before the thread starts, because accept_loop reads m_listener
    // without the lock.
    m_listener = tcp::listen_loopback(m_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

PatchServer::~PatchServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock that accept_loop takes before it adds a client: a connection is
        // either in the list and closed here, or sees the flag and is closed there.
        m_stopping = true;
        // A client may keep its connection open (WinHTTP pools them for the
        // process): shutting it down wakes a thread waiting on it on Linux,
        // closing it does under Windows and Wine. The thread then finds its
        // socket gone from the list and leaves it alone.
        for (tcp::Socket client : m_clients) {
            tcp::shut(client);
            tcp::close(client);
        }
        m_clients.clear();
    }
    tcp::shut(m_listener);
    tcp::close(m_listener);
    // Joined first, since accept_loop is what adds to m_threads. The lock has to be released by
    // now: both accept_loop and serve take it on their way out.
    m_acceptor.join();
    for (std::thread& thread : m_threads)
        thread.join();
}

void PatchServer::put(const std::string& path, File file)
{
    std::lock_guard lock(m_mutex);
    // Each version is immutable and shared: an answer already under way keeps the old file alive
    // through its own pointer when the path is replaced.
    m_files[path] = std::make_shared<const File>(std::move(file));
}

void PatchServer::queue(const std::string& path, Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[path].push_back(std::move(fault));
}

std::string PatchServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<PatchServer::Record> PatchServer::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

// A record is entered with the count planned for it, so during a transfer the sum can run ahead of
// what has been sent.
std::uint64_t PatchServer::body_bytes_sent() const
{
    std::lock_guard lock(m_mutex);
    std::uint64_t sum = 0;
    for (const Record& record : m_records)
        sum += record.body_sent;
    return sum;
}

void PatchServer::accept_loop()
{
    for (;;) {
        tcp::Socket client = tcp::accept_one(m_listener);
        if (client == tcp::no_socket)
            return;
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            tcp::close(client);
            return;
        }
        ++m_connections;
        m_clients.push_back(client);
        // Started under the lock, as the destructor closes the listed clients under it. A finished
        // thread stays in the list until the destructor joins it.
        m_threads.emplace_back([this, client] { serve(client); });
    }
}

// Requests one after the other on one connection, until either side closes it.
void PatchServer::serve(tcp::Socket client)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        // One receive may bring part of a head or several requests at once; what follows the first
        // blank line stays in the buffer for the next round. Request bodies are not expected:
        // their bytes would be read as another head.
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            auto n = tcp::receive(client, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // Keeps the line break that ends the last field, which header() needs to find the end of
        // that value, and drops the blank line.
        std::string head = buffer.substr(0, end + 2);
        buffer.erase(0, end + 4);
        if (!answer(client, head))
            break;
    }
    std::lock_guard lock(m_mutex);
    // Being in the list means owning the socket. Once the destructor has closed it, the system may
    // give the same number to another socket, which a second close would hit.
    if (std::erase(m_clients, client) == 0)
        return;  // the destructor closed it
    tcp::shut(client);
    tcp::close(client);
}

// A body past any patch's size: filler bytes, and the connection closed after
// `fault.bytes` of them.
bool PatchServer::answer_unbounded(tcp::Socket client, Record record, const Fault& fault)
{
    constexpr std::uint64_t terabyte = std::uint64_t{1} << 40;
    std::string reply;
    auto start = range_start(record.range);
    if (fault.kind == Fault::Kind::no_length) {
        record.status = 200;
        reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    } else if (start) {
        record.status = 206;
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(terabyte)
                + "\r\nContent-Range: bytes " + std::to_string(*start) + "-" + std::to_string(*start + terabyte - 1)
                + "/*\r\nETag: " + record.if_range + "\r\n\r\n";
    } else {
        record.status = 200;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(terabyte) + "\r\n\r\n";
    }
    // The filler is built whole in memory, so `bytes` must stay at a size the test can afford.
    std::string filler(static_cast<std::size_t>(fault.bytes), 'x');
    record.body_sent = fault.bytes;
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    }
    std::uint64_t sent = 0;
    if (tcp::send_all(client, reply.data(), reply.size(), sent) && !filler.empty())
        (void)tcp::send_all(client, filler.data(), filler.size(), sent);
    // Closing is what ends a body without a length, and what breaks off a declared terabyte.
    return false;
}

bool PatchServer::answer(tcp::Socket client, const std::string& head)
{
    Record record;
    // "GET /a.grf HTTP/1.1" gives "/a.grf", the text between the first two spaces. The method is
    // not looked at.
    auto path_start = head.find(' ') + 1;
    record.path = head.substr(path_start, head.find(' ', path_start) - path_start);
    record.range = header(head, "Range");
    record.if_range = header(head, "If-Range");
    std::shared_ptr<const File> file;
    std::optional<Fault> fault;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_files.find(record.path); it != m_files.end())
            file = it->second;
        if (auto it = m_faults.find(record.path); it != m_faults.end() && !it->second.empty()) {
            // Taken off the queue under the same lock, so of two simultaneous requests just one
            // gets this fault. It is used up even if the path has no file.
            fault = it->second.front();
            it->second.pop_front();
        }
    }
    using Kind = Fault::Kind;
    // Settled before the file is considered: these two faults work on a path that was never put.
    if (fault && (fault->kind == Kind::huge_length || fault->kind == Kind::no_length))
        return answer_unbounded(client, std::move(record), *fault);
    std::string fields;
    std::uint64_t from = 0;
    std::uint64_t size = file ? file->body.size() : 0;
    if (fault && fault->kind == Kind::status) {
        record.status = fault->status;
        if (!fault->retry_after.empty())
            fields += "Retry-After: " + fault->retry_after + "\r\n";
        size = 0;
    } else if (!file) {
        record.status = 404;
        size = 0;
    } else {
        if (!file->etag.empty())
            fields += "ETag: " + file->etag + "\r\n";
        if (!file->last_modified.empty())
            fields += "Last-Modified: " + file->last_modified + "\r\n";
        auto start = range_start(record.range);
        // If-Range may carry either the ETag or the date. When it matches neither, the client's
        // part belongs to another version and the whole file goes out with 200.
        bool same = record.if_range.empty() || record.if_range == file->etag || record.if_range == file->last_modified;
        bool ranged = start && same && !m_ignore_ranges && !(fault && fault->kind == Kind::ignore_range);
        record.status = ranged ? 206 : 200;
        if (ranged && *start >= size) {
            record.status = 416;
            fields += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            size = 0;
        } else if (ranged) {
            // With 10 bytes and "bytes=4-", wrong_range sends "bytes 5-9/10" and five matching
            // bytes, so only comparing the header with the request reveals the shift.
            from = *start + (fault && fault->kind == Kind::wrong_range ? 1 : 0);
            fields += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/"
                      + std::to_string(size) + "\r\n";
        }
    }
    std::uint64_t length = size - std::min(from, size);
    std::string reply = "HTTP/1.1 " + std::to_string(record.status) + " " + phrase(record.status)
                        + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + fields + "\r\n";
    // Content-Length keeps declaring `length` when less is sent: a cut at 4 of 10 bytes declares
    // 10 and sends 4. A queued cut or stall takes precedence over m_cut_every, which still applies
    // to the other faults handled here.
    std::uint64_t to_send = length;
    if (fault && (fault->kind == Kind::cut || fault->kind == Kind::stall))
        to_send = std::min(fault->bytes, length);
    else if (m_cut_every.load() > 0)
        to_send = std::min(m_cut_every.load(), length);
    // Recorded before anything is sent, so a client that has the answer finds
    // it in the log; corrected below if the client left early.
    std::size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        record.body_sent = to_send;
        // The index stays valid after the lock is released because records are only ever appended.
        index = m_records.size();
        m_records.push_back(record);
    }
    std::uint64_t head_sent = 0;
    std::uint64_t body_sent = 0;
    bool open = tcp::send_all(client, reply.data(), reply.size(), head_sent);
    // A trickle sends its pieces until the body is done or the client leaves.
    std::uint64_t piece = fault && fault->kind == Kind::trickle ? std::max<std::uint64_t>(fault->bytes, 1) : to_send;
    for (std::uint64_t at = 0; open && at < to_send; at += piece) {
        if (at > 0)
            std::this_thread::sleep_for(fault->every);
        auto n = static_cast<std::size_t>(std::min(piece, to_send - at));
        open = tcp::send_all(client, file->body.data() + from + at, n, body_sent);
    }
    if (open && fault && fault->kind == Kind::stall) {
        // Silent until the client gives up (or the server stops).
        char sink[256];
        while (tcp::receive(client, sink, sizeof sink) > 0) {
        }
        // Closes the connection even if the stall came after the full body.
        open = false;
    }
    if (body_sent != to_send) {
        std::lock_guard lock(m_mutex);
        m_records[index].body_sent = body_sent;
    }
    // After a short body the connection can't be reused: the client would take the next reply for
    // the rest of this one.
    return open && to_send == length;
}

} // namespace morvane::test

// Downloads over a network that breaks, on loopback:
//
// 1. A 256 MiB patch from a server that cuts the connection every 32 MiB of
//    body: the bytes the server sent until the patch was complete, as a ratio
//    of its size (goal: at most 1.02), beside what the same server costs
//    without a validator (every attempt starts over) and with one GET per
//    run from byte 0, the way the launcher fetched before it could continue
//    a part: every run fails at the first cut.
// 2. The same patch, whole, from a mirror when the manifest's own folder
//    refuses connections, beside a plain run from the mirror alone (goal: the
//    plain run's time plus one connect attempt).
//
//   resume_bench [size in MiB, default 256] [cut every N MiB, default 32]
//
// The server is the tests' scripted patch server (a thread in this process),
// so the figures are the same on Linux and under Wine.

#include "bench/common.hpp"
#include "patching/delivery/download.hpp"
#include "patching/delivery/http.hpp"
#include "patching/digest.hpp"
#include "tests/support/patch_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

using namespace morvane;
using namespace morvane::bench;

namespace {

struct Outcome {
    bool ok = false;
    std::string error;
    double seconds = 0;
    std::uint64_t sent = 0;
    std::size_t requests = 0;
};

std::string pattern(std::uint64_t size)
{
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j)
            bytes[i + j] = static_cast<char>(x >> (8 * j));
    }
    return bytes;
}

Outcome download(const PatchEntry& entry, PatchSources sources, const std::filesystem::path& game,
                 const test::PatchServer& server, unsigned attempts)
{
    std::filesystem::remove(game / (entry.name + ".part"));
    std::filesystem::remove(game / (entry.name + ".part.meta"));
    DownloadSettings settings;
    settings.retry.attempts_without_progress = attempts;
    std::uint64_t sent_before = server.body_bytes_sent();
    std::size_t requests_before = server.records().size();
    auto start = std::chrono::steady_clock::now();
    auto part = download_patch(entry, 0, 1, sources, game, {}, settings);
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.ok = part.has_value();
    if (!part)
        out.error = part.error();
    out.sent = server.body_bytes_sent() - sent_before;
    out.requests = server.records().size() - requests_before;
    return out;
}

void print(const char* what, const Outcome& o, std::uint64_t size)
{
    std::printf("%-44s %-8s sent %7.1f MiB = %.4f x size, %zu requests, %.2f s\n", what, o.ok ? "done" : "FAILED",
                static_cast<double>(o.sent) / mib, static_cast<double>(o.sent) / static_cast<double>(size),
                o.requests, o.seconds);
    if (!o.ok)
        std::printf("%-44s   (%s)\n", "", o.error.c_str());
}

// Before a part could be continued, a run made one GET and failed at the
// first cut, and the next run truncated the part and started from byte 0:
// with a cut every 32 MiB no run ever finished. Three such runs.
void print_before_resuming(const std::string& url, const test::PatchServer& server, std::uint64_t size)
{
    std::uint64_t sent_before = server.body_bytes_sent();
    std::string line;
    bool done = false;
    for (int run = 0; run < 3 && !done; ++run) {
        http::Callbacks callbacks;
        callbacks.on_body = [](std::span<const std::byte>) -> Result<void> { return {}; };
        auto got = http::get(url, callbacks);
        done = got.has_value();
        if (!got)
            line = got.error().message;
    }
    std::uint64_t sent = server.body_bytes_sent() - sent_before;
    std::printf("%-44s %-8s sent %7.1f MiB = %.4f x size in 3 runs, each from byte 0\n", "before resuming (one GET a run)",
                done ? "done" : "FAILED", static_cast<double>(sent) / mib,
                static_cast<double>(sent) / static_cast<double>(size));
    if (!done)
        std::printf("%-44s   (%s)\n", "", line.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) * mib;
    std::uint64_t cut = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32) * mib;
    auto game = scratch_folder("morvane-resume-bench");
    std::filesystem::create_directories(game);
    http::global_init();

    std::printf("a %llu MiB patch, the server cutting every %llu MiB\n", static_cast<unsigned long long>(size / mib),
                static_cast<unsigned long long>(cut / mib));
    std::string body = pattern(size);
    PatchEntry entry;
    entry.seq = 1;
    entry.name = "patch.grf";
    entry.sha256 = sha256_hex(body);
    entry.size = size;

    test::PatchServer server;
    server.put("/cut/patch.grf", {body, "\"r1\"", "Tue, 15 Dec 2026 10:00:00 GMT"});
    server.put("/plain/patch.grf", {body, "", ""});
    server.put("/whole/patch.grf", {body, "\"r1\"", ""});
    server.cut_every(cut);

    // A first run pays for touching the memory and the disk cache; not shown.
    server.cut_every(0);
    (void)download(entry, {{server.url("/whole")}}, game, server, 3);
    Outcome plain = download(entry, {{server.url("/whole")}}, game, server, 3);

    server.cut_every(cut);
    print("continued (ETag, If-Range, 206)", download(entry, {{server.url("/cut")}}, game, server, 3), size);
    print("no validator: every attempt starts over", download(entry, {{server.url("/plain")}}, game, server, 3), size);
    print_before_resuming(server.url("/cut/patch.grf"), server, size);

    server.cut_every(0);
    // A port that was bound and released: nothing listens there.
    int port = 0;
    test::tcp::close(test::tcp::listen_loopback(port));
    std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/patcher";
    Outcome mirrored = download(entry, {{refused, server.url("/whole")}}, game, server, 3);
    print("whole, from the mirror alone", plain, size);
    print("whole, first source refusing, then mirror", mirrored, size);
    std::printf("the refusing source cost %+.3f s\n", mirrored.seconds - plain.seconds);

    std::filesystem::remove_all(game);
    return 0;
}

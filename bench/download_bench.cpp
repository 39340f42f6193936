// Downloads a 1 GiB patch from a loopback server with download_patch and, in
// the same run, with `curl -o`; prints both times, their ratio, the peak memory
// and the number of progress events.
//
//   download_bench [size in MiB, default 1024]
//
// The server is a small process of its own that answers every request with the
// file through sendfile(2), so it costs the two contenders as little CPU as it
// can. On Windows it is a thread, and the race is against a plain socket read
// (no curl under Wine); bench/windows_vs_linux.sh puts the figures beside a
// Linux run.

#include "bench/common.hpp"
#include "bench/file_server.hpp"
#include "patching/delivery/download.hpp"
#include "patching/delivery/http.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace morvane;
using namespace morvane::bench;

int main(int argc, char** argv)
{
    std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * mib;
    auto dir = scratch_folder("morvane-download-bench");
    auto served = dir / "served" / "patch.grf";
    auto game = dir / "game";
    std::filesystem::create_directories(served.parent_path());
    std::filesystem::create_directories(game);

    std::printf("preparing a %llu MiB patch in %s\n", static_cast<unsigned long long>(size / mib), dir.string().c_str());
    PatchEntry entry;
    entry.seq = 1;
    entry.name = "patch.grf";
    entry.sha256 = write_pattern_file(served, size, 7);
    entry.size = size;
    flush_disk();
    warm_cache(served);
    std::optional<FileServer> server(std::in_place, served);
    std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    http::global_init();

    auto events_file = dir / "events.txt";
    auto time_ours = [&] {
        Run run = run_in_child([&] {
            std::uint64_t events = 0;
            auto part = download_patch(entry, 0, 1, base, game, [&](const PatchProgress&) { ++events; });
            if (!part)
                std::fprintf(stderr, "download failed: %s\n", part.error().c_str());
            std::FILE* f = std::fopen(events_file.string().c_str(), "w");
            std::fprintf(f, "%llu", static_cast<unsigned long long>(events));
            std::fclose(f);
            return part.has_value();
        });
        std::filesystem::remove(game / "patch.grf.part");
        flush_disk();
        return run;
    };
    auto time_curl = [&] {
        auto run = run_reference_download(base + "/patch.grf", game / "curl.out");
        std::filesystem::remove(game / "curl.out");
        flush_disk();
        return run;
    };
    // Whoever runs first pays for the cache and the write-back: curl, ours,
    // ours, curl, and the sums are compared.
    // A virtual machine pays for the first touch of its memory; one untimed
    // download makes sure neither contender pays for it.
    Run runs[4];
    (void)time_curl();
    runs[0] = time_curl();
    runs[1] = time_ours();
    runs[2] = time_ours();
    runs[3] = time_curl();
    server.reset();
    std::FILE* f = std::fopen(events_file.string().c_str(), "r");
    unsigned long long events = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &events) != 1)
            events = 0;
        std::fclose(f);
    }
    std::filesystem::remove_all(dir);

    double mib_total = static_cast<double>(size) / static_cast<double>(mib);
    const char* names[4] = {reference_client, "download_patch", "download_patch", reference_client};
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
    std::printf("ratio download_patch / %s (sums of two runs each) = %.3f\n", reference_client, ours / curl);
    return 0;
}

// What catching up costs: an archive (default 2048 MiB) and 1, 5, 10 and 20
// pending append releases of about 5 MiB each (new data written over the old
// 64 KiB index at the end, then a new index). For each count it times, from
// a cold cache:
//   one rewrite   the single delta r0 -> rN merged the way a lone merge was
//                 before runs existed: written beside the archive, flushed,
//                 renamed over it (the least the old path could cost);
//   run           the N deltas applied as one run by the update run's own
//                 step (in place under the journal when it can be);
//   read once     the archive hashed once;
// and prints the time, the bytes read and written (this process's own I/O
// counters, /proc/self/io: rchar/wchar, and write_bytes sent to the disk),
// the peak extra disk space, and the ratios. Linux only.
//
//   catchup_bench [archive size in MiB, default 2048]

#include "bench/common.hpp"
#include "patching/archive/in_place_merge.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/manifest/manifest.hpp"
#include "patching/platform/file_io.hpp"
#include "patching/update/update_steps.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace morvane;
using namespace morvane::bench;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t index_size = 64 * 1024;
constexpr std::uint64_t release_data = 5 * mib;

struct IoCounters {
    std::uint64_t rchar = 0, wchar = 0, write_bytes = 0;
};

IoCounters read_io()
{
    IoCounters io;
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "wchar:") io.wchar = value;
        if (key == "write_bytes:") io.write_bytes = value;
    }
    return io;
}

struct Measure {
    double seconds = 0;
    IoCounters io;
};

template <class Work>
Measure measure(Work work)
{
    flush_disk();
    IoCounters before = read_io();
    auto start = std::chrono::steady_clock::now();
    if (!work()) {
        std::fprintf(stderr, "a timed step failed\n");
        std::exit(2);
    }
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    IoCounters after = read_io();
    m.io = {after.rchar - before.rchar, after.wchar - before.wchar, after.write_bytes - before.write_bytes};
    return m;
}

std::string pattern(std::uint64_t size, unsigned seed)
{
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Release k (1-based) of an archive that was `size` bytes before it: keeps all
// but the old index, appends 5 MiB and a new index.
std::string release_tail(unsigned k)
{
    return pattern(release_data, 100 + k) + pattern(index_size, 200 + k);
}

double mib_of(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(mib);
}

void print_row(const char* name, const Measure& m, double peak_extra_mib, double rewrite_s, double once_s)
{
    std::printf("  %-12s %8.2f s  read %9.1f MiB  written %9.1f MiB (to disk %9.1f)  extra disk %8.1f MiB"
                "  /rewrite %5.2f  /read-once %5.2f\n",
                name, m.seconds, mib_of(m.io.rchar), mib_of(m.io.wchar), mib_of(m.io.write_bytes), peak_extra_mib,
                m.seconds / rewrite_s, m.seconds / once_s);
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048) * mib;
    const fs::path dir = scratch_folder("morvane-catchup-bench");
    const fs::path game = dir / "game", launcher = dir / "launcher";
    fs::create_directories(game);
    fs::create_directories(launcher);
    const fs::path grf = game / "main.grf";
    std::printf("archive %llu MiB in %s; releases of %llu MiB + a %llu KiB index\n",
                static_cast<unsigned long long>(size / mib), dir.string().c_str(),
                static_cast<unsigned long long>(release_data / mib), static_cast<unsigned long long>(index_size / 1024));

    auto fresh_archive = [&] {
        write_pattern_file(grf, size, 1);
        flush_disk();
        evict_from_cache(grf);
    };
    fresh_archive();
    Measure once = measure([&] { return sha256_file(grf).has_value(); });
    std::printf("read once: %.2f s (%.0f MiB/s)\n", once.seconds, mib_of(size) / once.seconds);

    for (unsigned n : {1u, 5u, 10u, 20u}) {
        // The deltas r(k-1) -> rk, and the single delta r0 -> rN.
        std::vector<PatchEntry> pending;
        std::vector<fs::path> parts;
        std::uint64_t current = size;
        std::string all_tails;
        for (unsigned k = 1; k <= n; ++k) {
            std::string tail = release_tail(k);
            DeltaFields f{.target_size = current - index_size + tail.size(), .copy_offset = 0,
                          .copy_len = current - index_size};
            parts.push_back(game / ("r" + std::to_string(k) + ".delta.part"));
            write_bytes(parts.back(), encode_delta_front(f, {}) + tail);
            PatchEntry e;
            e.seq = k;
            e.name = "r" + std::to_string(k) + ".delta";
            e.kind = "merge";
            pending.push_back(e);
            all_tails.append(tail.substr(0, release_data));
            if (k == n)
                all_tails.append(tail.substr(release_data));
            current = f.target_size;
        }
        const std::uint64_t changing = current - (size - index_size);
        const fs::path single = dir / "r0-rN.delta";
        write_bytes(single, encode_delta_front({.target_size = current, .copy_offset = 0, .copy_len = size - index_size}, {}) +
                                all_tails);
        std::printf("\n%u pending: result %.1f MiB, %.1f MiB change\n", n, mib_of(current), mib_of(changing));

        // Today's lone merge, r0 -> rN in one delta.
        fresh_archive();
        std::string digest;
        auto merged = grf;
        merged += ".merged";
        Measure rewrite = measure([&] {
            auto d = merge_delta(single, grf, merged);
            if (!d)
                return false;
            digest = *d;
            return fileio::sync_file(merged) && fileio::rename_replace(merged, grf);
        });
        pending.back().result_sha256 = digest;

        // The run.
        fresh_archive();
        for (const auto& p : parts)
            evict_from_cache(p);
        save_applied_seq(launcher, 0);
        UpdatePaths paths{"", game, launcher};
        ProgressSink sink;
        UpdateRun run{paths, pending, {}, "main.grf", sink, {}, {}, {}, {}};
        PlanStep step{StepKind::merge_run, {}, "main.grf"};
        for (std::size_t i = 0; i < n; ++i) {
            run.downloaded[i] = parts[i];
            step.entries.push_back(i);
        }
        Measure composed = measure([&] {
            auto ok = n == 1 ? run_merge(run, step) : run_merge_run(run, step);
            if (!ok)
                std::fprintf(stderr, "run failed: %s\n", ok.error().c_str());
            return ok.has_value();
        });
        auto written_digest = sha256_file(grf);
        const bool same = written_digest && written_digest->sha256 == digest;
        // In place the extra disk is the growth and the journal (the old index);
        // the rewrite holds a second whole archive beside the first.
        const double in_place_extra = mib_of(current - size + index_size);
        print_row("one rewrite", rewrite, mib_of(current), rewrite.seconds, once.seconds);
        print_row("run", composed, in_place_extra, rewrite.seconds, once.seconds);
        // Writing what changes, flushed, is what the run cannot avoid on top of the read.
        Measure write_only = measure([&] {
            write_bytes(dir / "changes.bin", pattern(changing + index_size, 7));
            return fileio::sync_file(dir / "changes.bin").has_value();
        });
        fs::remove(dir / "changes.bin");
        std::printf("  goal: run %.2f s <= 1.2 x (read once %.2f s + write changes %.2f s) = %.2f s: %s;"
                    " written %.1f MiB <= 2 x changes + journal = %.1f MiB: %s; result %s\n",
                    composed.seconds, once.seconds, write_only.seconds, 1.2 * (once.seconds + write_only.seconds),
                    composed.seconds <= 1.2 * (once.seconds + write_only.seconds) ? "met" : "MISSED",
                    mib_of(composed.io.wchar), 2 * mib_of(changing) + mib_of(index_size),
                    mib_of(composed.io.wchar) <= 2 * mib_of(changing) + mib_of(index_size) ? "met" : "MISSED",
                    same ? "identical" : "DIFFERENT");
        for (const auto& p : parts)
            fs::remove(p);
        fs::remove(single);
    }
    fs::remove_all(dir);
    return 0;
}

// Delta sizes for the kinds of release a server makes, on archive-shaped files
// of 512 MiB (or the size given in MiB): members of random bytes standing for
// compressed files, a 46-byte header in front and a 64 KiB file table behind.
// For each shape it prints, per delta version, the delta's size, the time and
// peak memory of building it, and the time of merging it against a plain copy
// of the new archive; and, when xdelta3 and zstd are installed
// (bench/delta_size_setup.sh), their sizes and times side by side.
//
//   build/bench/delta_size_bench [MiB] [--without-others | --without-xdelta3]
//
// Shapes:
//   append    5 % new members appended, new table and header
//   inplace   20 members of 1 MiB replaced where they sit, new table
//   repack    the same members in another order, new table and header
//   rebuild   10 % of the members dropped, 5 % new ones put among the rest, 2 %
//             rewritten where they sit, new table and header
//
// Goals: version 3 within 1.1x the smaller of xdelta3 -9 and zstd -3 on every
// shape, built no slower than zstd -3, merged in at most 1.1x a plain copy.
// Warm, the merge is bound by SHA-256 of the result (about 1.5 GB/s here),
// which a copy that checks nothing never pays; cold is the player's case.
// The files live in a scratch folder ($MORVANE_BENCH_DIR or /tmp), removed
// at the end. Every delta is merged and its digest compared with NEW's.

#include "bench/common.hpp"
#include "patching/delta/delta_build.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/digest.hpp"
#include "patching/platform/file_io.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morvane::bench::mib;
using morvane::fileio::File;

// One member: `size` bytes of noise from `seed`; the same pair gives the same bytes.
struct Member {
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
};

struct Archive {
    std::uint64_t header_seed = 0;
    std::vector<Member> members;
    std::uint64_t table_seed = 0;
};

constexpr std::uint64_t header_size = 46;
constexpr std::uint64_t table_size = 64 << 10;

void fill_noise(std::vector<std::byte>& out, std::size_t n, std::uint64_t& state)
{
    for (std::size_t i = 0; i < n; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
        for (std::size_t b = 0; b < 8 && i + b < n; ++b)
            out[i + b] = static_cast<std::byte>(word >> (8 * b));
    }
}

void write_archive(const fs::path& path, const Archive& archive)
{
    auto file = File::open(path, morvane::fileio::Mode::write_truncate);
    if (!file) {
        std::fprintf(stderr, "can't create %s: %s\n", path.c_str(), file.error().c_str());
        std::exit(1);
    }
    std::vector<std::byte> buffer(mib);
    auto put = [&](Member m) {
        std::uint64_t state = m.seed * 0x9E3779B97F4A7C15ULL + 1;
        for (std::uint64_t left = m.size; left > 0;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            fill_noise(buffer, n, state);
            if (!file->write_all(std::span(buffer).first(n))) {
                std::fprintf(stderr, "write failed (disk full?)\n");
                std::exit(1);
            }
            left -= n;
        }
    };
    put({archive.header_seed, header_size});
    for (const Member& m : archive.members)
        put(m);
    put({archive.table_seed, table_size});
}

// Members of 8 to 256 KiB, every 25th one of 1 MiB, until the archive is `size` long.
Archive base_archive(std::uint64_t size)
{
    Archive archive{.header_seed = 1, .members = {}, .table_seed = 2};
    std::mt19937_64 rng(42);
    std::uint64_t total = header_size + table_size;
    for (std::uint64_t seed = 1000; total < size; ++seed) {
        std::uint64_t want = archive.members.size() % 25 == 0 ? mib : (8 << 10) + rng() % (248 << 10);
        want = std::min(want, size - total);
        archive.members.push_back({seed, want});
        total += want;
    }
    return archive;
}

std::uint64_t fresh_seed = 1'000'000;

Archive append_shape(const Archive& old, std::uint64_t size)
{
    Archive next = old;
    next.header_seed = 3;
    next.table_seed = 4;
    std::mt19937_64 rng(1);
    for (std::uint64_t added = 0; added < size / 20;) {
        std::uint64_t want = (8 << 10) + rng() % (248 << 10);
        next.members.push_back({fresh_seed++, want});
        added += want;
    }
    return next;
}

Archive inplace_shape(const Archive& old)
{
    Archive next = old;
    next.table_seed = 5;
    int replaced = 0;
    for (std::size_t i = 0; i < next.members.size() && replaced < 20; i += 25 * 3) {
        if (next.members[i].size == mib) {
            next.members[i].seed = fresh_seed++;
            ++replaced;
        }
    }
    return next;
}

Archive repack_shape(const Archive& old)
{
    Archive next = old;
    next.header_seed = 6;
    next.table_seed = 7;
    std::shuffle(next.members.begin(), next.members.end(), std::mt19937_64(2));
    return next;
}

Archive rebuild_shape(const Archive& old)
{
    Archive next{.header_seed = 8, .members = {}, .table_seed = 9};
    std::mt19937_64 rng(3);
    for (const Member& m : old.members) {
        auto roll = rng() % 100;
        if (roll < 10)
            continue;  // dropped
        if (roll < 15)
            next.members.push_back({fresh_seed++, (8 << 10) + rng() % (248 << 10)});  // new, put among the rest
        next.members.push_back(roll < 17 ? Member{fresh_seed++, m.size} : m);
    }
    return next;
}

struct Timed {
    double seconds = 0;
    long peak_mib = 0;
    bool ok = false;
};

Timed in_child(const std::function<bool()>& work)
{
    auto run = morvane::bench::run_in_child(work);
    return {run.seconds, run.peak_rss_kib / 1024, run.exit_status == 0};
}

// Runs a program with its output sent to /dev/null; its time and peak memory.
Timed run_program(std::vector<std::string> args)
{
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss / 1024, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

bool installed(const char* tool)
{
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A plain copy of NEW through one 1 MiB buffer: what a merge is measured
// against. `flushed` waits for the copy to reach the disk, as the update waits
// for a merged archive before renaming it into place.
double plain_copy(const fs::path& from, const fs::path& to, bool flushed)
{
    auto start = std::chrono::steady_clock::now();
    auto in = File::open(from, morvane::fileio::Mode::read);
    auto out = File::open(to, morvane::fileio::Mode::write_truncate);
    if (!in || !out)
        return -1;
    std::vector<std::byte> buffer(mib);
    for (;;) {
        auto got = in->read_some(buffer);
        if (!got || *got == 0)
            break;
        if (!out->write_all(std::span(buffer).first(*got)))
            return -1;
    }
    if (flushed && !out->sync())
        return -1;
    (void)out->close();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two ways to start: warm (every input in the page cache, the result left in
// it) and cold (the inputs read from the disk, the result flushed to it), the
// player's case for an archive of several GiB.
struct Times {
    double warm = 1e9;
    double cold = 1e9;
};

void print_row(const char* what, std::uint64_t delta, std::uint64_t new_size, const Timed& build, const Times* merge,
               long merge_peak, const Times& copy)
{
    std::printf("  %-26s %12llu B %7.2f %% %8.2f s %7ld MiB", what, static_cast<unsigned long long>(delta),
                100.0 * static_cast<double>(delta) / static_cast<double>(new_size), build.seconds, build.peak_mib);
    if (merge)
        std::printf("   merge warm %5.2f s = %4.2fx copy, cold %5.2f s = %4.2fx copy, peak %ld MiB", merge->warm,
                    merge->warm / copy.warm, merge->cold, merge->cold / copy.cold, merge_peak);
    std::printf("%s\n", build.ok ? "" : "   FAILED");
}

bool run_shape(const char* name, const fs::path& dir, const Archive& old, const Archive& next, bool xdelta,
               bool zstd)
{
    fs::path old_path = dir / "old.grf";
    fs::path new_path = dir / "new.grf";
    fs::path delta_path = dir / "patch.mvnx";
    write_archive(old_path, old);
    write_archive(new_path, next);
    morvane::bench::flush_disk();
    morvane::bench::warm_cache(old_path);
    morvane::bench::warm_cache(new_path);
    std::uint64_t new_size = fs::file_size(new_path);
    // SHA-256 of NEW from the page cache: the least a merge that checks its result costs.
    auto hash_start = std::chrono::steady_clock::now();
    auto digest = morvane::sha256_file(new_path);
    double hash = std::chrono::duration<double>(std::chrono::steady_clock::now() - hash_start).count();
    std::printf("%s: OLD %llu B, NEW %llu B (%zu members), SHA-256 of NEW warm %.2f s\n", name,
                static_cast<unsigned long long>(fs::file_size(old_path)), static_cast<unsigned long long>(new_size),
                next.members.size(), hash);
    // Best of three of each, every one after the disk has caught up with earlier writes.
    Times copy;
    for (int i = 0; i < 3; ++i) {
        morvane::bench::flush_disk();
        morvane::bench::warm_cache(new_path);
        copy.warm = std::min(copy.warm, plain_copy(new_path, dir / "copy.grf", false));
        fs::remove(dir / "copy.grf");
        morvane::bench::flush_disk();
        morvane::bench::evict_from_cache(new_path);
        copy.cold = std::min(copy.cold, plain_copy(new_path, dir / "copy.grf", true));
        fs::remove(dir / "copy.grf");
    }
    std::printf("  %-26s %14s %9s %10s %11s   plain copy of NEW: warm %.2f s, cold %.2f s\n", "", "delta",
                "of NEW", "build", "peak", copy.warm, copy.cold);

    bool all_ok = true;
    for (auto format : {morvane::DeltaFormat::v2, morvane::DeltaFormat::v3}) {
        Timed build = in_child([&] {
            auto summary = morvane::write_delta(old_path, new_path, delta_path, {.format = format});
            if (!summary)
                std::fprintf(stderr, "%s: %s\n", name, summary.error().c_str());
            return summary.has_value();
        });
        // The merge as the update runs it, in a child for its peak memory;
        // the merged file flushed when cold. It fails when its digest is not NEW's.
        auto merge_once = [&](bool cold) {
            fs::remove(dir / "merged.grf");
            morvane::bench::flush_disk();
            for (const fs::path& input : {old_path, delta_path}) {
                if (cold)
                    morvane::bench::evict_from_cache(input);
                else
                    morvane::bench::warm_cache(input);
            }
            return in_child([&] {
                auto merged = morvane::merge_delta(delta_path, old_path, dir / "merged.grf");
                if (!merged)
                    std::fprintf(stderr, "%s: merge: %s\n", name, merged.error().c_str());
                bool same = merged && digest && *merged == digest->sha256;
                return same && (!cold || morvane::fileio::sync_file(dir / "merged.grf").has_value());
            });
        };
        Times merge;
        long merge_peak = 0;
        bool same = true;
        for (int i = 0; i < 3; ++i) {
            for (bool cold : {false, true}) {
                Timed t = merge_once(cold);
                (cold ? merge.cold : merge.warm) = std::min(cold ? merge.cold : merge.warm, t.seconds);
                merge_peak = std::max(merge_peak, t.peak_mib);
                same = same && t.ok;
            }
        }
        build.ok = build.ok && same;
        all_ok = all_ok && build.ok;
        print_row(format == morvane::DeltaFormat::v2 ? "mkdelta --format 2" : "mkdelta --format 3",
                  fs::file_size(delta_path), new_size, build, &merge, merge_peak, copy);
        if (!same)
            std::printf("    merge: failed or gave another digest than NEW's\n");
        fs::remove(dir / "merged.grf");
        fs::remove(delta_path);
    }
    fs::path other = dir / "other.delta";
    if (xdelta) {
        Timed t = run_program({"xdelta3", "-9", "-e", "-f", "-s", old_path.string(), new_path.string(), other.string()});
        print_row("xdelta3 -9", t.ok ? fs::file_size(other) : 0, new_size, t, nullptr, 0, copy);
        fs::remove(other);
    }
    if (zstd) {
        Timed t = run_program({"zstd", "-q", "-f", "-3", "--long=30", "--patch-from=" + old_path.string(),
                               new_path.string(), "-o", other.string()});
        print_row("zstd --patch-from -3", t.ok ? fs::file_size(other) : 0, new_size, t, nullptr, 0, copy);
        fs::remove(other);
    }
    fs::remove(old_path);
    fs::remove(new_path);
    return all_ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    if (size_mib < 8) {
        std::fprintf(stderr, "usage: delta_size_bench [MiB] [--without-others | --without-xdelta3], MiB at least 8\n");
        return 1;
    }
    const std::uint64_t size = size_mib * mib;
    fs::path dir = morvane::bench::scratch_folder("delta-size-bench");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // --without-others leaves xdelta3 and zstd out even when they are installed;
    // --without-xdelta3 only xdelta3, which takes up to half an hour a shape at 512 MiB.
    const std::string option = argc > 2 ? argv[2] : "";
    bool others = option != "--without-others";
    bool xdelta = others && option != "--without-xdelta3" && installed("xdelta3");
    bool zstd = others && installed("zstd");
    std::printf("delta size benchmark, %llu MiB archives, in %s%s%s%s\n", static_cast<unsigned long long>(size_mib),
                dir.c_str(), others ? "" : " (xdelta3 and zstd left out)",
                !others || xdelta ? "" : option == "--without-xdelta3" ? " (xdelta3 left out)" : " (xdelta3 not installed)",
                !others || zstd ? "" : " (zstd not installed)");

    Archive old = base_archive(size);
    bool ok = run_shape("append", dir, old, append_shape(old, size), xdelta, zstd);
    ok = run_shape("inplace", dir, old, inplace_shape(old), xdelta, zstd) && ok;
    ok = run_shape("repack", dir, old, repack_shape(old), xdelta, zstd) && ok;
    ok = run_shape("rebuild", dir, old, rebuild_shape(old), xdelta, zstd) && ok;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}

// Times the delta builder on archive pairs of 1 GiB (or the size given in MiB as
// the first argument) and prints the figures: the search alone, then the whole
// mkdelta (search, hashing NEW, writing and flushing the delta), each in a child
// process of its own so that its peak memory is its own. Each delta is merged
// with the launcher's merge to show that it rebuilds the new archive. The files
// live in a temporary folder (under $TMPDIR, else /tmp) removed at the end.
//
//   build/bench/mkdelta_bench [MiB]
//
// Scenarios:
//   update     a new 46-byte header, the old data in place, 5 % new files and a
//              new file table appended: the usual archive update
//   unrelated  NEW shares nothing with OLD: the search walks all of NEW
//   zeros      both archives mostly zero padding: the search's repetitive case

#include "patching/delta/delta_build.hpp"
#include "patching/delta/delta_merge.hpp"
#include "patching/platform/file_io.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using morvane::fileio::File;

// xorshift64*: fast enough that writing the fixtures is disk-bound.
struct Noise {
    std::uint64_t state;
    void fill(std::vector<std::byte>& out)
    {
        for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
            for (int b = 0; b < 8; ++b)
                out[i + static_cast<std::size_t>(b)] = static_cast<std::byte>(word >> (8 * b));
        }
    }
};

// Appends pieces to a file: either `count` bytes of noise from a seed, or zeros.
class Writer {
public:
    explicit Writer(const fs::path& path) : m_buffer(1 << 20)
    {
        auto file = File::open(path, morvane::fileio::Mode::write_truncate);
        if (!file) {
            std::fprintf(stderr, "can't create %s: %s\n", path.c_str(), file.error().c_str());
            std::exit(1);
        }
        m_file = std::move(*file);
    }
    Writer& noise(std::uint64_t count, std::uint64_t seed)
    {
        Noise gen{seed * 0x9E3779B97F4A7C15ULL + 1};
        return put(count, [&] { gen.fill(m_buffer); });
    }
    Writer& zeros(std::uint64_t count)
    {
        return put(count, [&] { std::fill(m_buffer.begin(), m_buffer.end(), std::byte{0}); });
    }

private:
    Writer& put(std::uint64_t count, const std::function<void()>& refill)
    {
        while (count > 0) {
            refill();
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_buffer.size()));
            if (!m_file.write_all(std::span(m_buffer).first(n))) {
                std::fprintf(stderr, "write failed (disk full?)\n");
                std::exit(1);
            }
            count -= n;
        }
        return *this;
    }
    File m_file;
    std::vector<std::byte> m_buffer;
};

// Wall time and the child's own CPU time and peak memory for one piece of work,
// run in a forked child so that each figure belongs to that work alone.
struct Measured {
    double wall_s = 0;
    double cpu_s = 0;
    long peak_rss_mib = 0;
    bool ok = false;
};

Measured measure(const std::function<bool()>& work)
{
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = work();
        std::fflush(stdout);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measured m;
    m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
              + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.peak_rss_mib = usage.ru_maxrss / 1024;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

void print_measure(const char* what, const Measured& m, std::uint64_t new_size)
{
    std::printf("           %-22s %7.2f s wall, %6.2f s CPU, %5.0f MiB/s of NEW, peak RSS %ld MiB\n", what,
                m.wall_s, m.cpu_s, static_cast<double>(new_size) / (1 << 20) / m.wall_s, m.peak_rss_mib);
}

void run(const char* name, const fs::path& dir, const std::function<void(const fs::path&, const fs::path&)>& make)
{
    fs::path old_path = dir / "old.grf";
    fs::path new_path = dir / "new.grf";
    fs::path delta_path = dir / "patch.mvnx";
    make(old_path, new_path);
    // Start from written-back files, so that the figures do not include the
    // flushing of the fixtures.
    ::sync();
    std::uint64_t new_size = fs::file_size(new_path);
    std::printf("%-10s OLD %llu B, NEW %llu B\n", name, static_cast<unsigned long long>(fs::file_size(old_path)),
                static_cast<unsigned long long>(new_size));

    Measured search = measure([&] {
        auto plan = morvane::plan_delta(old_path, new_path);
        if (!plan)
            std::fprintf(stderr, "%s: %s\n", name, plan.error().c_str());
        return plan.has_value();
    });
    print_measure("search (plan_delta)", search, new_size);

    Measured mkdelta = measure([&] {
        auto summary = morvane::write_delta(old_path, new_path, delta_path);
        if (!summary) {
            std::fprintf(stderr, "%s: %s\n", name, summary.error().c_str());
            return false;
        }
        const auto& p = summary->plan;
        std::printf("           head %llu, copied %llu from offset %llu, tail %llu; delta %llu B (%.2f %% of NEW)\n",
                    static_cast<unsigned long long>(p.head_len), static_cast<unsigned long long>(p.copy_len),
                    static_cast<unsigned long long>(p.copy_offset), static_cast<unsigned long long>(p.tail_len),
                    static_cast<unsigned long long>(summary->delta_size),
                    p.target_size ? 100.0 * static_cast<double>(summary->delta_size) / static_cast<double>(p.target_size)
                                  : 0.0);
        std::FILE* digest = std::fopen((dir / "digest").c_str(), "w");
        if (!digest)
            return false;
        std::fputs(summary->result_sha256.c_str(), digest);
        return std::fclose(digest) == 0;
    });
    print_measure("mkdelta (write_delta)", mkdelta, new_size);

    // The check: the launcher's merge must rebuild NEW from this delta.
    auto start = std::chrono::steady_clock::now();
    auto merged = morvane::merge_delta(delta_path, old_path, dir / "merged.grf");
    double merge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto expected = morvane::fileio::read_file(dir / "digest");
    bool same = merged && expected && *merged == *expected;
    std::printf("           merge_delta of it       %7.2f s wall: %s\n", merge_s,
                same ? "rebuilds NEW (digest matches result_sha256)"
                     : (merged ? "DIFFERENT digest" : merged.error().c_str()));

    for (const auto& path : {old_path, new_path, delta_path, dir / "merged.grf", dir / "digest"})
        fs::remove(path);
    if (!search.ok || !mkdelta.ok || !same)
        std::exit(1);
}

// The scratch files, as plain strings for the signal handler below.
std::vector<std::string> scratch_paths;
std::string scratch_dir;

// An interrupted benchmark still removes its gigabytes: unlink and rmdir are
// safe in a signal handler, and the strings were built before it was installed.
extern "C" void remove_scratch_and_exit(int sig)
{
    for (const auto& path : scratch_paths)
        ::unlink(path.c_str());
    ::rmdir(scratch_dir.c_str());
    ::_exit(128 + sig);
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0) {
        std::fprintf(stderr, "usage: mkdelta_bench [MiB]\n");
        return 1;
    }
    const std::uint64_t size = mib << 20;
    std::string templ = (fs::temp_directory_path() / "mkdelta-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = templ;
    scratch_dir = dir.string();
    for (const char* name : {"old.grf", "new.grf", "patch.mvnx", "patch.mvnx.tmp", "merged.grf", "digest"})
        scratch_paths.push_back((dir / name).string());
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        std::signal(sig, remove_scratch_and_exit);
    std::printf("mkdelta benchmark, %llu MiB archives, in %s (block size chosen by the builder)\n",
                static_cast<unsigned long long>(mib), dir.c_str());

    const std::uint64_t header = 46;
    const std::uint64_t table = size / 100;
    const std::uint64_t data = size - header - table;
    run("update", dir, [&](const fs::path& o, const fs::path& n) {
        Writer(o).noise(header, 1).noise(data, 2).noise(table, 3);
        Writer(n).noise(header, 4).noise(data, 2).noise(size / 20, 5).noise(table + 4096, 6);
    });
    run("unrelated", dir, [&](const fs::path& o, const fs::path& n) {
        Writer(o).noise(size, 7);
        Writer(n).noise(size, 8);
    });
    run("zeros", dir, [&](const fs::path& o, const fs::path& n) {
        Writer(o).noise(header, 9).zeros(size / 2).noise(1 << 20, 10).zeros(size / 2);
        Writer(n).noise(header, 11).zeros(size / 4).noise(1 << 20, 10).zeros(size / 2 + size / 4);
    });
    fs::remove_all(dir);
    return 0;
}

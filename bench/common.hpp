#pragma once
// Helpers shared by the benchmarks: big scratch files, timing a piece of work
// in a child process (so its peak memory is its own), and printing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace morvane::bench {

inline constexpr std::uint64_t mib = 1024 * 1024;
inline constexpr std::uint64_t gib = 1024 * mib;

// Writes `size` bytes of a cheap pseudo-random pattern to `path` and returns
// their SHA-256 text.
std::string write_pattern_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed);

struct Run {
    double seconds = 0;
    long peak_rss_kib = 0;  // the child's maximum resident set
    double cpu_seconds = 0;  // the child's user and system time, all threads
    int exit_status = 0;
};

// Runs `work` in a forked child; the child exits with 0 when `work` returns
// true. Timing covers fork to exit. Windows has no fork: there `work` runs in
// this process, and the peak memory is this process's peak so far.
[[nodiscard]] Run run_in_child(const std::function<bool()>& work);

// Reads a whole file once so that both contenders start from the page cache.
void warm_cache(const std::filesystem::path& path);

// Drops a file's clean pages from the page cache, so the next read comes from
// the disk. False where the system offers no way to (Windows without
// administrator rights).
bool evict_from_cache(const std::filesystem::path& path);

// Writes every file's dirty pages back to the disk (sync(2)); nothing on Windows,
// which has no unprivileged counterpart.
void flush_disk();

// The folder for scratch files: $MORVANE_BENCH_DIR or the system's temporary folder.
[[nodiscard]] std::filesystem::path scratch_folder(const std::string& name);

} // namespace morvane::bench

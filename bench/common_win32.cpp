// The benchmarks' process and page-cache helpers on Windows.
#include "bench/common.hpp"

#include <windows.h>
#include <psapi.h>

#include <chrono>

namespace morvane::bench {
namespace {

double cpu_seconds_so_far()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME& t) {
        // FILETIME counts 100 ns units in two 32-bit halves: 25,000,000 units are 2.5 s. The high
        // half is widened before the shift, which would otherwise overflow its 32 bits.
        return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

} // namespace

Run run_in_child(const std::function<bool()>& work)
{
    // The process's CPU total includes everything run earlier, so only the difference belongs to
    // work.
    double cpu_before = cpu_seconds_so_far();
    auto start = std::chrono::steady_clock::now();
    // Unlike in a forked child, what work changes in memory stays changed for the caller.
    bool ok = work();
    auto end = std::chrono::steady_clock::now();
    Run run;
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.cpu_seconds = cpu_seconds_so_far() - cpu_before;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // When the query fails, the peak stays at 0.
    if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters))
        run.peak_rss_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    run.exit_status = ok ? 0 : 1;
    return run;
}

bool evict_from_cache(const std::filesystem::path&)
{
    return false;
}

void flush_disk() {}

} // namespace morvane::bench

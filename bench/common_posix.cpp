// The benchmarks' process and page-cache helpers on POSIX systems.
#include "bench/common.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace morvane::bench {

Run run_in_child(const std::function<bool()>& work)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    // The child leaves through _exit so that output buffered before the fork isn't printed twice.
    // What work changes in memory is lost with the child; results have to travel through files or
    // the exit status.
    if (pid == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    // wait4 fills this for the one child, so earlier children don't raise its peak.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    Run run;
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.peak_rss_kib = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A child killed by signal 9 gives 137, so a crash never reads as success.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool evict_from_cache(const std::filesystem::path& path)
{
    // Dirty pages stay cached, so a freshly written file needs flush_disk first.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return true;
}

void flush_disk()
{
    ::sync();
}

} // namespace morvane::bench

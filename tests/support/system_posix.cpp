/*
 * Provides the tests' system helpers through POSIX and Linux calls. FileSizeLimit and
 * ReadOnlyFolder change the system's state in their constructors and undo it in their destructors,
 * but only if the change took effect. The free functions keep no state between calls; most report
 * a failure through their result, while make_fifo aborts.
 */
#include "tests/support/system.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

namespace morvane::test {

// RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails with EFBIG
// instead of ending the process.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    rlimit old_limit{};
    if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0)
        return;
    // Ignored before the limit drops, so no write can meet the new cap with the signal still
    // deadly.
    m_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit moves. Lowering the hard one too would keep an unprivileged process from
    // raising it again in the destructor.
    small.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        std::signal(SIGXFSZ, m_saved_handler);
        return;
    }
    m_saved = static_cast<std::uint64_t>(old_limit.rlim_cur);
    m_active = true;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!m_active)
        return;
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(m_saved);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Put back after the cap is lifted, the reverse of the constructor's order.
    std::signal(SIGXFSZ, m_saved_handler);
}

std::size_t open_files()
{
    std::size_t n = 0;
    // The count includes the descriptor that this listing itself holds open, so compare two
    // results rather than rely on one.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::string system_text(Failure failure)
{
    return std::strerror(failure == Failure::missing_folder ? ENOENT : EISDIR);
}

bool running_under_wine()
{
    return false;
}

int system_exit_status(int raw)
{
    // An exit with 3 gives 3; an end by signal 9 gives 137, the shell's own convention.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& folder) : m_folder(folder)
{
    // The mount point has to exist first. While mounted, the tmpfs hides anything the folder
    // already held.
    std::filesystem::create_directories(folder);
    m_made = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // A lazy unmount succeeds even while something in the folder is still open.
    if (m_made)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target)
{
    std::error_code ec;
    // The target is stored as given: a relative one is resolved from the link's own folder, not
    // the current one.
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
}

bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target)
{
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

bool make_fifo(const std::filesystem::path& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0) {
        std::fprintf(stderr, "mkfifo %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    return true;
}

bool finishes_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& read)
{
    using namespace std::chrono_literals;
    // Runs on its own thread, so a reader stuck in open() doesn't hold up the timeout below.
    auto reading = std::async(std::launch::async, read);
    if (reading.wait_for(10s) == std::future_status::ready) {
        // Also rethrows here whatever `read` threw.
        reading.get();
        return true;
    }
    do {
        // Without O_NONBLOCK this open would itself wait for a reader; with it, it fails at once
        // when there is none. If one is waiting, the open releases it and the close gives it end
        // of file. Repeated because `read` may open the FIFO again.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    } while (reading.wait_for(100ms) != std::future_status::ready);
    reading.get();
    return false;
}

bool link_to_endless_device(const std::filesystem::path& link)
{
    std::error_code ec;
    std::filesystem::create_symlink("/dev/zero", link, ec);
    return !ec;
}

} // namespace morvane::test

#include "patching/platform/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <limits>
#include <utility>

namespace morvane::fileio {
namespace {

std::unexpected<std::string> os_error()
{
    return fail(describe_errno(errno));
}

// The file a path finally names: symbolic links followed, a relative link
// from its own folder. A missing file ends the walk too: that is where the new
// file goes. Error: the system's description (ELOOP after 40 links).
Result<std::filesystem::path> final_target(std::filesystem::path path)
{
    constexpr int max_links = 40;
    for (int links = 0; links < max_links; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::error_code ec;
        auto next = std::filesystem::read_symlink(path, ec);
        if (ec)
            return fail(ec.message());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return fail(describe_errno(ELOOP));
}

// Flushes a folder so that a rename or a new name in it is on the disk.
void sync_folder(const std::filesystem::path& file_in_folder)
{
    auto folder = file_in_folder.parent_path();
    if (folder.empty())
        folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

std::string describe_errno(int error)
{
    return std::strerror(error);
}

File::~File()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

namespace {

// A descriptor of a regular file with no other name, or the refusal, with
// the description `refused`. A pipe or a device opened without O_NONBLOCK
// could hold the open for ever.
Result<int> keep_if_plain(int fd, bool single_name, std::string_view refused = not_a_plain_file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(describe_errno(saved));
    }
    if (!S_ISREG(st.st_mode) || (single_name && st.st_nlink != 1)) {
        ::close(fd);
        return fail(std::string(refused));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// O_NOFOLLOW refuses a link at the last step with ELOOP, whose text ("Too
// many levels of symbolic links") would mislead.
std::unexpected<std::string> open_error()
{
    if (errno == ELOOP)
        return fail(std::string(not_a_plain_file));
    return os_error();
}

} // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode)
{
    constexpr int own = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = -1;
    switch (mode) {
    case Mode::read:
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        break;
    case Mode::read_own:
        fd = ::open(path.c_str(), O_RDONLY | own);
        break;
    case Mode::read_regular:
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        break;
    case Mode::write_truncate: {
        // A link or a second name of another file left under the name is
        // removed (the name alone), not written through. Anything else that
        // is not a regular file is refused below, never removed: a device
        // is not ours to delete.
        struct stat st {};
        bool linked = ::lstat(path.c_str(), &st) == 0
                      && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1));
        if (linked && ::unlink(path.c_str()) != 0 && errno != ENOENT)
            return os_error();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | own, 0644);
        break;
    }
    case Mode::write_keep:
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | own, 0644);
        break;
    }
    if (fd < 0)
        return mode == Mode::read || mode == Mode::read_regular ? os_error() : open_error();
    if (mode == Mode::read) {
        // A folder opens for reading on POSIX but is no file to read from.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return fail(describe_errno(EISDIR));
        }
        return File(fd);
    }
    if (mode == Mode::read_regular) {
        auto regular = keep_if_plain(fd, false, not_a_regular_file);
        if (!regular)
            return std::unexpected(std::move(regular).error());
        return File(*regular);
    }
    auto plain = keep_if_plain(fd, mode != Mode::read_own);
    if (!plain)
        return std::unexpected(std::move(plain).error());
    File file(*plain);
    // Truncated only once it is known to be a file of its own.
    if (mode == Mode::write_truncate && ::ftruncate(*plain, 0) != 0)
        return os_error();
    return file;
}

Result<File> File::open_exclusive(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return os_error();
    File file(fd);
    // A lease whose break is announced by SIGIO, which would end the program
    // by default: the break is seen through still_exclusive() instead.
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGIO, &ignore, nullptr);
    }
    // Refused (EAGAIN) while another process has the file open; a file system
    // without leases cannot tell either, and counts as in use.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return fail(std::string(file_in_use));
    return file;
}

bool File::still_exclusive() const
{
    return ::fcntl(m_fd, F_GETLEASE) == F_WRLCK;
}

Result<void> File::set_size(std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(describe_errno(EINVAL));
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        return os_error();
    return {};
}

Result<void> File::read_exact(std::span<std::byte> out)
{
    while (!out.empty()) {
        auto got = read_some(out);
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            return fail(std::string(unexpected_eof));
        out = out.subspan(*got);
    }
    return {};
}

Result<std::size_t> File::read_some(std::span<std::byte> out)
{
    for (;;) {
        ssize_t n = ::read(m_fd, out.data(), out.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return os_error();
    }
}

Result<void> File::write_all(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> File::seek(std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(describe_errno(EINVAL));
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return os_error();
    return {};
}

Result<std::uint64_t> File::size() const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::sync()
{
    if (::fsync(m_fd) != 0)
        return os_error();
    return {};
}

Result<void> File::close()
{
    int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        return os_error();
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text)
{
    auto final_file = final_target(target);
    if (!final_file)
        return std::unexpected(std::move(final_file).error());
    // rename() ignores the mode of the file it replaces: ask first whether
    // this user may write it, as a write in place would.
    struct stat st {};
    bool replaces = ::stat(final_file->c_str(), &st) == 0;
    // A pipe, a device or a folder under the name is not a file of ours to
    // replace: a link to /dev/zero would otherwise have its temporary file
    // made in /dev and renamed over the device.
    if (replaces && !S_ISREG(st.st_mode))
        return fail(std::string(not_a_regular_file));
    if (replaces && ::faccessat(AT_FDCWD, final_file->c_str(), W_OK, AT_EACCESS) != 0)
        return os_error();
    auto temp = *final_file;
    temp += ".tmp";
    auto file = File::open(temp, Mode::write_truncate);
    if (!file)
        return std::unexpected(std::move(file).error());
    if (replaces && ::chmod(temp.c_str(), st.st_mode & 07777) != 0) {
        int saved = errno;
        remove_file(temp);
        return fail(describe_errno(saved));
    }
    auto written = file->write_all(std::as_bytes(std::span(text.data(), text.size())));
    if (written)
        written = file->sync();
    if (written)
        written = file->close();
    if (!written) {
        remove_file(temp);
        return written;
    }
    auto renamed = rename_replace(temp, *final_file);
    if (!renamed)
        remove_file(temp);
    return renamed;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return os_error();
    sync_folder(to);
    return {};
}

Result<void> sync_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error();
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    if (rc != 0)
        return fail(describe_errno(saved));
    return {};
}

void sync_folder_of(const std::filesystem::path& file)
{
    sync_folder(file);
}

bool rename_spares_open_copies()
{
    return true;
}

Result<void> remove_file(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return os_error();
    return {};
}

Kind kind_of(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::other;
    return S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return os_error();
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

bool exists(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<void> create_folders(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return fail(ec.message());
    return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return os_error();
    // f_bavail leaves out the blocks kept for root; f_frsize is their size.
    const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
    const auto block_size = static_cast<std::uint64_t>(st.f_frsize);
    if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
        return std::numeric_limits<std::uint64_t>::max();
    return blocks * block_size;
}

} // namespace morvane::fileio

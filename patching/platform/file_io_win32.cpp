// The engine's file layer on Windows. Paths arrive as std::filesystem::path,
// whose native form here is already UTF-16, so each call hands c_str() to the
// wide API; error lines carry the system's own description from
// FormatMessageW ("Access is denied.").
#include "patching/platform/file_io.hpp"

#include "patching/platform/win32_text.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::fileio {
namespace {

std::unexpected<std::string> os_error(DWORD code = ::GetLastError())
{
    return fail(win32::describe(code));
}

// The File keeps the handle in an int: Windows gives every kernel handle a
// value that fits 32 bits (so 32-bit and 64-bit programs can share them), and
// INVALID_HANDLE_VALUE is never stored.
HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

int fd_of(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// Readers and writers let others read, and let a rename or a delete go ahead
// (FILE_SHARE_DELETE), as a POSIX descriptor would.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one ReadFile or WriteFile call moves.
constexpr std::size_t max_io = 1u << 30;

} // namespace

std::string describe_errno(int error)
{
    return std::strerror(error);
}

File::~File()
{
    if (m_fd >= 0)
        ::CloseHandle(handle_of(m_fd));
}

File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::CloseHandle(handle_of(m_fd));
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

namespace {

// A handle of a regular file on a disk with no other name, or the refusal,
// with the description `refused`. Opened with FILE_FLAG_OPEN_REPARSE_POINT,
// the handle is of the link itself, not its target.
Result<HANDLE> keep_if_plain(HANDLE h, bool single_name, std::string_view refused = not_a_plain_file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        DWORD code = ::GetLastError();
        ::CloseHandle(h);
        return os_error(code);
    }
    constexpr DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    if ((info.dwFileAttributes & not_plain) != 0 || ::GetFileType(h) != FILE_TYPE_DISK
        || (single_name && info.nNumberOfLinks != 1)) {
        ::CloseHandle(h);
        return fail(std::string(refused));
    }
    return h;
}

// The number of names a file has; 0 when it cannot be told.
DWORD links_of(const std::filesystem::path& path)
{
    HANDLE h = ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD links = ::GetFileInformationByHandle(h, &info) ? info.nNumberOfLinks : 0;
    ::CloseHandle(h);
    return links;
}

} // namespace

Result<File> File::open(const std::filesystem::path& path, Mode mode)
{
    if (mode == Mode::read) {
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return os_error();
        return File(fd_of(h));
    }
    if (mode == Mode::read_regular) {
        // The link is followed. FILE_FLAG_BACKUP_SEMANTICS opens a folder too,
        // so that it is refused as one rather than as a denied access.
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return os_error();
        auto regular = keep_if_plain(h, false, not_a_regular_file);
        if (!regular)
            return std::unexpected(std::move(regular).error());
        return File(fd_of(*regular));
    }
    // A link or a second name of another file left under a name to be
    // written anew is removed (the name alone), not written through.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (mode == Mode::write_truncate && attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (auto removed = remove_file(path); !removed)
            return std::unexpected(std::move(removed).error());
    }
    DWORD access = mode == Mode::read_own ? GENERIC_READ : GENERIC_WRITE;
    DWORD disposition = mode == Mode::read_own ? OPEN_EXISTING : OPEN_ALWAYS;
    auto open_plain = [&]() -> Result<HANDLE> {
        HANDLE h = ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // A folder does not open as a file: one of our own to read is
            // refused as not a regular file, as on POSIX. A write keeps the
            // system's own line.
            DWORD code = ::GetLastError();
            DWORD found = ::GetFileAttributesW(path.c_str());
            if (mode == Mode::read_own && code == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES
                && (found & FILE_ATTRIBUTE_DIRECTORY))
                return fail(std::string(not_a_plain_file));
            return os_error(code);
        }
        return keep_if_plain(h, mode != Mode::read_own);
    };
    auto plain = open_plain();
    if (!plain && mode == Mode::write_truncate && plain.error() == not_a_plain_file && links_of(path) > 1) {
        if (auto removed = remove_file(path); !removed)
            return std::unexpected(std::move(removed).error());
        plain = open_plain();
    }
    if (!plain)
        return std::unexpected(std::move(plain).error());
    File file(fd_of(*plain));
    // Truncated only once it is known to be a file of its own.
    if (mode == Mode::write_truncate && !::SetEndOfFile(*plain))
        return os_error();
    return file;
}

Result<File> File::open_exclusive(const std::filesystem::path& path)
{
    // No sharing at all: the open fails while a game holds the archive, and a
    // game started meanwhile cannot open it until this handle is closed.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
            return fail(std::string(file_in_use));
        return os_error(code);
    }
    return File(fd_of(h));
}

bool File::still_exclusive() const
{
    return true;
}

Result<void> File::set_size(std::uint64_t size)
{
    if (auto sought = seek(size); !sought)
        return sought;
    if (!::SetEndOfFile(handle_of(m_fd)))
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
    DWORD got = 0;
    auto want = static_cast<DWORD>(std::min(out.size(), max_io));
    if (!::ReadFile(handle_of(m_fd), out.data(), want, &got, nullptr))
        return os_error();
    return static_cast<std::size_t>(got);
}

Result<void> File::write_all(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        DWORD put = 0;
        auto want = static_cast<DWORD>(std::min(bytes.size(), max_io));
        if (!::WriteFile(handle_of(m_fd), bytes.data(), want, &put, nullptr))
            return os_error();
        bytes = bytes.subspan(put);
    }
    return {};
}

Result<void> File::seek(std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        return os_error(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_of(m_fd), to, nullptr, FILE_BEGIN))
        return os_error();
    return {};
}

Result<std::uint64_t> File::size() const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(m_fd), &size))
        return os_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::sync()
{
    if (!::FlushFileBuffers(handle_of(m_fd)))
        return os_error();
    return {};
}

Result<void> File::close()
{
    int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && !::CloseHandle(handle_of(fd)))
        return os_error();
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text)
{
    auto temp = target;
    temp += ".tmp";
    auto file = File::open(temp, Mode::write_truncate);
    if (!file)
        return std::unexpected(std::move(file).error());
    auto written = file->write_all(std::as_bytes(std::span(text.data(), text.size())));
    if (written)
        written = file->sync();
    if (written)
        written = file->close();
    if (!written) {
        remove_file(temp);
        return written;
    }
    auto renamed = rename_replace(temp, target);
    if (!renamed)
        remove_file(temp);
    return renamed;
}

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk: the
// Windows counterpart of flushing the folder after rename(2). Windows refuses
// to replace a read-only file ("Access is denied."); Wine renames over it, so
// the attribute is checked here first and both systems refuse alike.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return os_error(ERROR_ACCESS_DENIED);
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return os_error();
    return {};
}

// FlushFileBuffers needs a handle with write access.
Result<void> sync_file(const std::filesystem::path& path)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return os_error();
    BOOL flushed = ::FlushFileBuffers(h);
    DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!flushed)
        return os_error(code);
    return {};
}

void sync_folder_of(const std::filesystem::path&)
{
    // NTFS journals its metadata: a new or deleted name needs no folder flush.
}

bool rename_spares_open_copies()
{
    return false;
}

// A symbolic link is deleted as itself by DeleteFileW; a link to a folder
// or a junction is a folder to it, removed (without its target's contents)
// by RemoveDirectoryW.
Result<void> remove_file(const std::filesystem::path& path)
{
    if (::DeleteFileW(path.c_str()))
        return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return {};
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    constexpr DWORD linked_folder = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & linked_folder) == linked_folder
        && ::RemoveDirectoryW(path.c_str()))
        return {};
    return os_error(code);
}

Kind kind_of(const std::filesystem::path& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Kind::missing : Kind::other;
    }
    constexpr DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    return (attributes & not_plain) == 0 ? Kind::regular : Kind::other;
}

bool exists(const std::filesystem::path& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> create_folders(const std::filesystem::path& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return {};
        return os_error(ERROR_ALREADY_EXISTS);
    }
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        auto made = create_folders(parent);
        if (!made)
            return made;
    }
    if (::CreateDirectoryW(path.c_str(), nullptr))
        return {};
    DWORD code = ::GetLastError();
    // Another process may have created it in between.
    if (code == ERROR_ALREADY_EXISTS) {
        attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return {};
    }
    return os_error(code);
}

Result<std::uint64_t> free_space(const std::filesystem::path& path)
{
    // The call takes a folder: a file is asked about through the folder that
    // holds it. The closing separator is what a share's root needs.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return os_error();
    std::wstring folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? path.native() : path.parent_path().native();
    if (folder.empty())
        folder = L".";
    if (folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    // The first count is what this user may write, quotas included.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return os_error();
    return static_cast<std::uint64_t>(available.QuadPart);
}

// A junction counts as a link: the handle is of the folder it leads to.
// GetFinalPathNameByHandleW names it "\\?\C:\..." or "\\?\UNC\server\...",
// given back in the plain forms "C:\..." and "\\server\...".
Result<std::filesystem::path> real_path(const std::filesystem::path& path)
{
    HANDLE h = ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return os_error();
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {  // again only when the name outgrew the buffer; it asks for the length it needs
        DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            DWORD code = ::GetLastError();
            ::CloseHandle(h);
            return os_error(code);
        }
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);
    }
    ::CloseHandle(h);
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view local = L"\\\\?\\";
    if (name.starts_with(unc))
        name = L"\\\\" + name.substr(unc.size());
    else if (name.starts_with(local))
        name = name.substr(local.size());
    return std::filesystem::path(name);
}

} // namespace morvane::fileio

#pragma once
// The engine's file layer: the few file operations it needs, with error lines
// that carry the operating system's own description. One implementation per
// platform (file_io_posix.cpp, file_io_win32.cpp).

#include "patching/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane::fileio {

// A path from UTF-8 text, the form every name takes inside the program. On
// Windows a path built from a plain std::string would read it in the C
// library's locale; UTF-8 text (char8_t) is converted to the system's UTF-16.
// On POSIX the bytes are kept as they are. path.string() gives UTF-8 back.
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The description used when a read meets the end of a file too early.
inline constexpr std::string_view unexpected_eof = "unexpected end of file";

// The description open_exclusive gives when another program has the file.
inline constexpr std::string_view file_in_use = "the file is in use by another program";

// The writing modes are for the program's own files (a part, its note, a
// merged archive, a rewrite's temporary file) and never follow a link: a
// link planted under such a name would otherwise make the program write
// wherever it points, outside the game folder.
enum class Mode {
    read,            // existing file, read only; a link is followed (the player's own set-up)
    read_own,        // existing file of our own, read only; refused unless a regular file, not a link
    write_truncate,  // created if missing, truncated if present, write only; a link or a second name
                     // of another file under the name is removed first (the name alone, never what
                     // it points to), and anything else but a regular file is refused, not truncated
    write_keep,      // created if missing, kept as it is if present, write only, from its start;
                     // refused unless a regular file with no other name, not a link
    read_regular,    // existing file, read only; a link is followed (the player's own set-up), but
                     // what it leads to must be a regular file; a pipe or a device never holds the open
};

// The description of a file refused by Mode::read_own or Mode::write_keep.
inline constexpr std::string_view not_a_plain_file = "not a regular file (a link, a folder or a device)";

// What a name is, a link not followed.
enum class Kind {
    missing,  // nothing has the name
    regular,  // a regular file
    other,    // a link, a folder, a device, a pipe, or what cannot be looked at
};

[[nodiscard]] Kind kind_of(const std::filesystem::path& path);

// An open file. Closed by the destructor on every path; close() reports the
// error that a deferred write may only show at that point.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Error: the system's description alone (callers add their fixed text).
    [[nodiscard]] static Result<File> open(const std::filesystem::path& path, Mode mode);

    // Opens an existing file for reading and writing in place, only when no
    // other program has it open, and so that none can use it unnoticed while
    // it stays open: Linux takes a write lease (refused while another process
    // has the file open), Windows shares it with nobody. Error: `file_in_use`
    // when another program holds it or the system cannot tell, else the
    // system's description.
    [[nodiscard]] static Result<File> open_exclusive(const std::filesystem::path& path);
    // For a file from open_exclusive: false once another program has asked to
    // open it (Linux: the lease is being broken; it waits until this file is
    // closed, or the system's lease-break time). Always true on Windows, which
    // refuses that program's open instead.
    [[nodiscard]] bool still_exclusive() const;

    [[nodiscard]] bool is_open() const { return m_fd >= 0; }

    // Reads until `out` is full. Meeting the end first is an error with the
    // `unexpected_eof` description.
    [[nodiscard]] Result<void> read_exact(std::span<std::byte> out);
    // Reads what is there, up to out.size() bytes; 0 means the end of the file.
    [[nodiscard]] Result<std::size_t> read_some(std::span<std::byte> out);
    [[nodiscard]] Result<void> write_all(std::span<const std::byte> bytes);
    [[nodiscard]] Result<void> seek(std::uint64_t offset);
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Cuts or extends the file to `size` bytes (opened for writing).
    [[nodiscard]] Result<void> set_size(std::uint64_t size);
    // Flushes the file's data to the disk.
    [[nodiscard]] Result<void> sync();
    [[nodiscard]] Result<void> close();

private:
    explicit File(int fd) : m_fd(fd) {}
    // The descriptor; on Windows the HANDLE, whose value always fits 32 bits
    // (file_io_win32.cpp). -1 when closed.
    int m_fd = -1;
};

// Reads a whole file, with no bound on its size (the operator's tools); the
// launcher's own files are read with the bounded form below. Error: the
// system's description.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `target` with `text` so that a crash leaves either the old or the
// new contents: write to a temporary file, flush, rename it over the file,
// flush the folder. What the player set up for the file is kept:
// - a symbolic link (or a chain of them) is followed to the file it finally
//   names; that file is replaced, with the temporary file (its name + ".tmp")
//   beside it, and the link stays a link;
// - an existing file that this user may not write (a read-only file) is
//   refused before anything is written, with the description the system gives
//   a denied write ("Permission denied"), although a rename could replace it;
// - the new file gets the replaced file's permission bits.
// Error: the system's description; the target is then unchanged.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view text);

// Renames `from` to `to`, replacing a file at `to`, then flushes the folder so
// the rename survives a power cut. Error: the system's description.
[[nodiscard]] Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's data to the disk. Error: the system's description.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path);

// Flushes the folder that holds `file`, so that a file created or deleted in
// it survives a power cut. Nothing to do on Windows.
void sync_folder_of(const std::filesystem::path& file);

// True when a file that another program has open can be replaced by a rename
// while that program keeps reading its old copy: on POSIX, not on Windows.
[[nodiscard]] bool rename_spares_open_copies();

// Deletes a file, or a link itself (never what it points to); a missing file
// is not an error. Callers usually ignore the result.
Result<void> remove_file(const std::filesystem::path& path);

// The path of an existing file or folder with every link on the way
// followed (symbolic links, and junctions on Windows), absolute, in the form
// the system gives it (on Windows "C:\..." or "\\server\...", without the
// prefix "\\?\"): two paths name the same place when these are equal.
// Error: the system's description (a missing file, a loop of links).
[[nodiscard]] Result<std::filesystem::path> real_path(const std::filesystem::path& path);

// True when the file's metadata can be read (it exists, of any type).
[[nodiscard]] bool exists(const std::filesystem::path& path);

// Creates a folder and every missing folder above it. Error: the system's description.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& path);

// The system's description of an errno value.
[[nodiscard]] std::string describe_errno(int error);

// The bytes this user may still write on the volume that holds `path` (an
// existing folder or file): what the system leaves to an unprivileged writer,
// not counting space it keeps for the administrator. Error: the system's
// description (a missing folder, a drive that is not there).
[[nodiscard]] Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The description of a file refused by Mode::read_regular, which follows links.
inline constexpr std::string_view not_a_regular_file = "not a regular file (a folder, a device or a pipe)";

// The description of a file that read_file refuses for its size:
// "the file is larger than 4 MiB" (in KiB or bytes when not whole MiB).
[[nodiscard]] std::string larger_than(std::uint64_t max_bytes);

// Reads a whole file of the launcher's own (data.ini, the state, a note) of
// at most `max_bytes` bytes. Opened with `mode`, Mode::read_regular (a link
// followed) or Mode::read_own (a link refused): either way a pipe or a device
// never holds the open or the read, and nothing but a regular file is read.
// Error: not_a_regular_file or not_a_plain_file, larger_than(max_bytes) for a
// longer file (nothing of it is kept), else the system's description.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                            Mode mode = Mode::read_regular);

} // namespace morvane::fileio

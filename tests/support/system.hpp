#pragma once
// What a few tests need from the operating system itself, one file per system
// (system_posix.cpp, system_win32.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace morvane::test {

// Caps the size of any file this process writes, for the object's lifetime:
// a write past the cap fails as on a full disk. Not every system has such a
// cap; `active()` says whether this one does (tests skip otherwise).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    [[nodiscard]] bool active() const { return m_active; }

private:
    bool m_active = false;
    std::uint64_t m_saved = 0;
    void (*m_saved_handler)(int) = nullptr;
};

// The number of files (descriptors or handles) this process has open.
[[nodiscard]] std::size_t open_files();

// Failures that tests provoke on purpose, and the system's own description of
// each as the file layer reports it ("Is a directory" on Linux, "Access is
// denied." on Windows), so one table of expected lines serves both.
enum class Failure {
    missing_folder,     // creating a file in a folder that does not exist
    folder_in_the_way,  // writing or renaming onto a name that is a folder
};
[[nodiscard]] std::string system_text(Failure failure);

// True when this Windows program runs under Wine rather than Windows.
// Wine's WinHTTP takes a response head cut short by a closed connection for
// a whole head without fields; the tests that send one skip under Wine.
[[nodiscard]] bool running_under_wine();

// A folder that even this process may not write to, like a game under a
// system folder, for the object's lifetime: on Linux a read-only tmpfs
// mounted on `folder` (which needs the right to mount); on Windows none can
// be made that an administrator could not write, and `made()` says so
// (tests skip otherwise). The folder itself is created either way.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    [[nodiscard]] bool made() const { return m_made; }

private:
    std::filesystem::path m_folder;
    bool m_made = false;
};

// The exit status of a program run by std::system, from its raw return value.
[[nodiscard]] int system_exit_status(int raw);

// Makes `link` a link to the folder `target`, for the folder-link tests: a
// symbolic link on POSIX; on Windows a symbolic link, else a junction, else
// under Wine (which makes neither) a symbolic link on the Unix side, which
// Wine shows as a reparse point and follows. False when none can be made.
[[nodiscard]] bool make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target);

// The same for a file: a symbolic link; none under Wine.
[[nodiscard]] bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes a named pipe (FIFO) at `path`. False on Windows, whose named pipes
// live outside its folders; on POSIX a failure ends the test run.
[[nodiscard]] bool make_fifo(const std::filesystem::path& path);

// Runs `read`, which is to finish without any writer on the FIFO at `fifo`.
// After 10 s without finishing, the FIFO's writing end is opened and closed
// (again until `read` returns), so that a reader held in its open goes on:
// false then, and a test fails rather than hangs.
[[nodiscard]] bool finishes_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& read);

// Makes `link` a symbolic link to a device that never ends (/dev/zero).
// False where there is none to link to (Windows).
[[nodiscard]] bool link_to_endless_device(const std::filesystem::path& link);

} // namespace morvane::test

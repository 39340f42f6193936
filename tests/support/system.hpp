#pragma once
// What a few tests need from the operating system itself, one file per system
// (system_posix.cpp, system_win32.cpp).

#include <cstddef>
#include <cstdint>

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

// The exit status of a program run by std::system, from its raw return value.
[[nodiscard]] int system_exit_status(int raw);

} // namespace morvane::test

// The host's platform functions on Windows. For now only what morvane-patch
// needs (the executable's folder, where launcher.json lives); shell_open and
// open_url arrive with the Windows launcher window, and until then a program
// that calls them does not link.
#include "host/platform/platform.hpp"

#include "patching/platform/file_io.hpp"

#include <windows.h>

#include <string>

namespace morvane::platform {

// Windows gives a program its standard handles and environment as they are,
// and ShellExecuteW passes the launcher's environment on: nothing to set up.
void init_process() {}

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit)
{
    // A folder or a device is refused before it is opened.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec)
        return fail(ec.message());
    if (status.type() != std::filesystem::file_type::regular)
        return fail("not a regular file");
    auto file = fileio::File::open(path, fileio::Mode::read);
    if (!file)
        return std::unexpected(std::move(file).error());
    auto size = file->size();
    if (!size)
        return std::unexpected(std::move(size).error());
    auto too_large = "larger than " + std::to_string(limit) + " bytes";
    if (*size > limit)
        return fail(too_large);
    // One byte more than the limit shows a file that grew since the size was read.
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t total = 0;
    while (total < text.size()) {
        auto got = file->read_some(std::as_writable_bytes(std::span(text.data() + total, text.size() - total)));
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            break;
        total += *got;
    }
    if (total > limit)
        return fail(too_large);
    text.resize(total);
    return text;
}

std::optional<std::filesystem::path> executable_path()
{
    // The path can be longer than MAX_PATH; grow the buffer until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace morvane::platform

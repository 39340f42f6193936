// What the file layer does the same way on every system, built on File.
#include "patching/platform/file_io.hpp"

namespace morvane::fileio {

Result<std::string> read_file(const std::filesystem::path& path)
{
    auto file = File::open(path, Mode::read);
    if (!file)
        return std::unexpected(std::move(file).error());
    std::string text;
    std::byte buffer[64 * 1024];
    for (;;) {
        auto got = file->read_some(buffer);
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

} // namespace morvane::fileio

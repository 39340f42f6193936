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

std::string larger_than(std::uint64_t max_bytes)
{
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * kib;
    std::string amount;
    if (max_bytes >= mib && max_bytes % mib == 0)
        amount = std::to_string(max_bytes / mib) + " MiB";
    else if (max_bytes >= kib && max_bytes % kib == 0)
        amount = std::to_string(max_bytes / kib) + " KiB";
    else
        amount = std::to_string(max_bytes) + " bytes";
    return "the file is larger than " + amount;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes, Mode mode)
{
    auto file = File::open(path, mode);
    if (!file)
        return std::unexpected(std::move(file).error());
    auto size = file->size();
    if (!size)
        return std::unexpected(std::move(size).error());
    if (*size > max_bytes)
        return fail(larger_than(max_bytes));
    // The size only tells where to start: a file that grows meanwhile is
    // still cut off one read past the bound.
    std::string text;
    text.reserve(static_cast<std::size_t>(*size));
    std::byte buffer[64 * 1024];
    for (;;) {  // at most max_bytes / 64 KiB + 1 reads
        auto got = file->read_some(buffer);
        if (!got)
            return std::unexpected(std::move(got).error());
        if (*got == 0)
            return text;
        if (*got > max_bytes - text.size())
            return fail(larger_than(max_bytes));
        text.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

} // namespace morvane::fileio

#include "patching/free_space.hpp"

#include "patching/platform/file_io.hpp"

#include <limits>

namespace morvane {
namespace {

constexpr std::uint64_t one_mb = std::uint64_t{1} << 20;
constexpr std::uint64_t one_gb = std::uint64_t{1} << 30;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

std::uint64_t bytes_needed(const PlannedWrite& write)
{
    switch (write.kind) {
    case WriteKind::rewrite: return write.size;
    case WriteKind::in_place:
        return saturating_add(write.size > write.present ? write.size - write.present : 0, write.journal);
    case WriteKind::download: return write.size > write.present ? write.size - write.present : 0;
    }
    return write.size;
}

std::string size_text(std::uint64_t bytes, std::uint64_t larger, Rounding rounding)
{
    const bool up = rounding == Rounding::up;
    if (larger < one_gb) {
        std::uint64_t mb = bytes / one_mb + (up && bytes % one_mb != 0 ? 1 : 0);
        return std::to_string(mb) + " MB";
    }
    // Tenths from the remainder alone: bytes * 10 could pass 2^64.
    std::uint64_t whole = bytes / one_gb;
    std::uint64_t rest = bytes % one_gb * 10;
    std::uint64_t tenths = rest / one_gb + (up && rest % one_gb != 0 ? 1 : 0);
    if (tenths == 10) {
        ++whole;
        tenths = 0;
    }
    return std::to_string(whole) + "." + std::to_string(tenths) + " GB";
}

Result<void> space_verdict(std::uint64_t needed, std::uint64_t free)
{
    if (needed <= free)
        return {};
    return fail("Not enough free space on the game's drive: the update needs " +
                size_text(needed, needed, Rounding::up) + ", " + size_text(free, needed, Rounding::down) +
                " is free.");
}

Result<void> check_free_space(const std::filesystem::path& where, const PlannedWrite& write)
{
    const std::uint64_t needed = bytes_needed(write);
    if (needed == 0)
        return {};
    // A file not written yet, or a folder not made yet: the nearest folder
    // that is there lies on the same drive, short of a link further down.
    // Bounded by the components of the path.
    std::filesystem::path probe = where;
    while (!fileio::exists(probe) && probe.has_relative_path() && probe.has_parent_path() &&
           probe.parent_path() != probe)
        probe = probe.parent_path();
    auto free = fileio::free_space(probe);
    if (!free)
        return {};
    return space_verdict(needed, *free);
}

} // namespace morvane

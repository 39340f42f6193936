#pragma once
// The unsigned little-endian integers of the deltas' fixed parts.

#include <cstddef>
#include <span>
#include <string>

namespace morvane {

// The integer held in the first sizeof(Int) bytes of `bytes` (which has at
// least that many).
template <class Int>
[[nodiscard]] Int little_endian(std::span<const std::byte> bytes)
{
    Int value = 0;
    for (std::size_t i = sizeof(Int); i-- > 0;)
        value = static_cast<Int>((value << 8) | static_cast<Int>(bytes[i]));
    return value;
}

template <class Int>
void append_little_endian(std::string& out, Int value)
{
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace morvane

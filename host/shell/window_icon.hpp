#pragma once
// The window's icon: a 32 x 32 RGBA image computed at compile time, so no
// image file is read at start.

#include <array>
#include <cstdint>

namespace morvane::shell {

inline constexpr int window_icon_size = 32;

// A gold diamond on a dark rounded square, row by row, 4 bytes a pixel.
[[nodiscard]] consteval std::array<std::uint8_t, window_icon_size * window_icon_size * 4> window_icon_rgba()
{
    std::array<std::uint8_t, window_icon_size * window_icon_size * 4> pixels{};
    constexpr int last = window_icon_size - 1;
    constexpr int corner = 6;
    for (int y = 0; y < window_icon_size; ++y) {
        for (int x = 0; x < window_icon_size; ++x) {
            // Distance into the rounded corners, squared; outside the radius is transparent.
            int cx = x < corner ? corner - x : (x > last - corner ? x - (last - corner) : 0);
            int cy = y < corner ? corner - y : (y > last - corner ? y - (last - corner) : 0);
            bool inside = cx * cx + cy * cy <= corner * corner;
            int dx = x * 2 - last;
            int dy = y * 2 - last;
            int diamond = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
            std::array<std::uint8_t, 4> colour{0, 0, 0, 0};
            if (inside)
                colour = {0x16, 0x1a, 0x2e, 0xff};
            if (inside && diamond <= 22)
                colour = {0xe8, 0xb4, 0x4c, 0xff};
            if (inside && diamond <= 10)
                colour = {0xf6, 0xe0, 0xa4, 0xff};
            for (int c = 0; c < 4; ++c)
                pixels[static_cast<std::size_t>((y * window_icon_size + x) * 4 + c)] = colour[static_cast<std::size_t>(c)];
        }
    }
    return pixels;
}

} // namespace morvane::shell

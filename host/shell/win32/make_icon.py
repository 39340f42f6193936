#!/usr/bin/env python3
"""Draws the launcher's icon file: the window icon's design (a gold diamond on
a dark rounded square, host/shell/window_icon.hpp) at 16, 32, 48 and 256
pixels. The small sizes are stored as 32-bit bitmaps, the large one as PNG, as
Windows expects.

Usage: make_icon.py OUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)


def pixel(x: int, y: int, size: int) -> tuple:
    """RGBA of one pixel: the 32-pixel design scaled to `size`."""
    scale = size / 32
    last = size - 1
    corner = 6 * scale
    cx = corner - x if x < corner else (x - (last - corner) if x > last - corner else 0)
    cy = corner - y if y < corner else (y - (last - corner) if y > last - corner else 0)
    if cx * cx + cy * cy > corner * corner:
        return (0, 0, 0, 0)
    diamond = abs(x * 2 - last) + abs(y * 2 - last)
    if diamond <= 10 * scale:
        return (0xF6, 0xE0, 0xA4, 0xFF)
    if diamond <= 22 * scale:
        return (0xE8, 0xB4, 0x4C, 0xFF)
    return (0x16, 0x1A, 0x2E, 0xFF)


def bitmap(size: int) -> bytes:
    """A DIB for an icon: header with doubled height, BGRA rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_row = bytes(((size + 31) // 32) * 4)
    return header + b"".join(rows) + mask_row * size


def png(size: int) -> bytes:
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main() -> int:
    images = [(size, png(size) if size >= 256 else bitmap(size)) for size in SIZES]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, data in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as out:
        out.write(directory + b"".join(data for _, data in images))
    return 0


if __name__ == "__main__":
    sys.exit(main())

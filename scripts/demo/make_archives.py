#!/usr/bin/env python3
"""Writes the demo's stand-in archives into a folder.

  base.grf      the archive the demo game ships with (a few MB)
  updated.grf   the next release of it: a new 46-byte header, every byte of the
                old file data where it was, then new files and a new file table
  event.grf     a small archive published whole, as an overlay

The layout is this demo's own and only needs to look like a real update to the
delta builder: header (46 bytes: a title, the table's offset and size, the
file count), file data, file table (name, offset, size per file). The bytes are
pseudo-random from fixed seeds, so every run writes the same archives.
"""

import random
import struct
import sys
from pathlib import Path

HEADER_SIZE = 46


def file_bytes(rng: random.Random, size: int) -> bytes:
    # Archive members are compressed, so their bytes look random.
    return rng.randbytes(size)


def header(title: bytes, table_offset: int, table_size: int, count: int) -> bytes:
    fixed = struct.pack("<QII", table_offset, table_size, count)
    head = title[: HEADER_SIZE - len(fixed)].ljust(HEADER_SIZE - len(fixed), b"\0") + fixed
    assert len(head) == HEADER_SIZE
    return head


def table(entries: list) -> bytes:
    out = bytearray()
    for name, offset, size in entries:
        out += name.encode() + b"\0" + struct.pack("<QQ", offset, size)
    return bytes(out)


def archive(title: bytes, members: list) -> bytes:
    """members: (name, bytes) in data order."""
    data = bytearray()
    entries = []
    for name, body in members:
        entries.append((name, HEADER_SIZE + len(data), len(body)))
        data += body
    tab = table(entries)
    return header(title, HEADER_SIZE + len(data), len(tab), len(entries)) + bytes(data) + tab


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: make_archives.py FOLDER", file=sys.stderr)
        return 1
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20240601)

    base_members = []
    for i in range(48):
        size = rng.randrange(40_000, 120_000)
        base_members.append((f"data\\texture\\map_{i:02}.bmp", file_bytes(rng, size)))
    new_members = []
    for i in range(6):
        size = rng.randrange(40_000, 90_000)
        new_members.append((f"data\\texture\\summer_{i:02}.bmp", file_bytes(rng, size)))

    (out / "base.grf").write_bytes(archive(b"MorvaneRO demo archive r1", base_members))
    (out / "updated.grf").write_bytes(archive(b"MorvaneRO demo archive r2", base_members + new_members))
    event = [(f"data\\sprite\\event_{i}.spr", file_bytes(rng, 30_000)) for i in range(5)]
    (out / "event.grf").write_bytes(archive(b"MorvaneRO summer event", event))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Compares the programs of two builds, one "NAME PATH_A PATH_B" line each on
standard input (scripts/release.sh --check-reproducible). Prints "identical"
and the digest for each pair that is, and for each that is not: how many bytes
differ, and the differing ranges (at most 20) with the section holding each,
as objdump's section table gives it. Exits 1 when any pair differs."""
import hashlib
import subprocess
import sys

MAX_RANGES = 20  # ranges printed per program; the count covers them all


def sections(path: str) -> list:
    """(name, file offset, size) of each section, from `objdump -h`."""
    with open(path, "rb") as f:
        magic = f.read(2)
    objdump = "x86_64-w64-mingw32-objdump" if magic == b"MZ" else "objdump"
    try:
        text = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    found = []
    for line in text.splitlines():
        fields = line.split()
        # "Idx Name Size VMA LMA File-off Algn"
        if len(fields) >= 7 and fields[0].isdigit():
            found.append((fields[1], int(fields[5], 16), int(fields[2], 16)))
    return found


def where(offset: int, table: list) -> str:
    for name, start, size in table:
        if start <= offset < start + size:
            return name
    return "headers" if not table or offset < min(start for _, start, _ in table) else "outside any section"


def differing_ranges(a: bytes, b: bytes) -> list:
    """[start, end) ranges where the two differ; a length difference is one range."""
    ranges = []
    start = None
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            if start is None:
                start = i
        elif start is not None:
            ranges.append((start, i))
            start = None
    if start is not None:
        ranges.append((start, min(len(a), len(b))))
    if len(a) != len(b):
        ranges.append((min(len(a), len(b)), max(len(a), len(b))))
    return ranges


def main() -> int:
    differ = 0
    for line in sys.stdin:
        if not line.strip():
            continue
        name, path_a, path_b = line.split()
        a = open(path_a, "rb").read()
        b = open(path_b, "rb").read()
        if a == b:
            print(f"{name}: identical, {len(a)} bytes, sha256 {hashlib.sha256(a).hexdigest()}")
            continue
        differ += 1
        ranges = differing_ranges(a, b)
        count = sum(end - start for start, end in ranges)
        print(f"{name}: DIFFERENT ({len(a)} and {len(b)} bytes; {count} bytes differ in {len(ranges)} ranges)")
        table = sections(path_a)
        for start, end in ranges[:MAX_RANGES]:
            print(f"  0x{start:08x}..0x{end:08x} ({end - start} bytes) in {where(start, table)}: "
                  f"{a[start:min(end, start + 16)].hex()} / {b[start:min(end, start + 16)].hex()}")
        if len(ranges) > MAX_RANGES:
            print(f"  ... and {len(ranges) - MAX_RANGES} more ranges")
    print("all programs identical" if differ == 0 else f"{differ} program(s) differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""scripts/compare_programs.py, the reproducibility check's comparer, on
copies of a real ELF program with bytes changed at known places: it must
call identical files identical, and for the others count the differing bytes
and name each range's place (the section, the headers, or past the end).

Usage: compare_programs_test.py COMPARE_PROGRAMS_PY"""
import os
import shutil
import subprocess
import sys
import tempfile

comparer = sys.argv[1]
program = shutil.which("true")
failures = []


def text_section_offset(path: str) -> int:
    out = subprocess.run(["objdump", "-h", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[1] == ".text":
            return int(fields[5], 16)
    raise SystemExit("no .text section in " + path)


def compare(pairs: list) -> tuple:
    lines = "".join(f"{name} {a} {b}\n" for name, a, b in pairs)
    run = subprocess.run([sys.executable, comparer], input=lines, capture_output=True, text=True)
    return run.returncode, run.stdout


with tempfile.TemporaryDirectory() as work:
    original = os.path.join(work, "original")
    shutil.copy(program, original)
    data = open(original, "rb").read()
    text = text_section_offset(original) + 16

    def variant(name: str, change) -> str:
        path = os.path.join(work, name)
        changed = bytearray(data)
        change(changed)
        open(path, "wb").write(bytes(changed))
        return path

    def flip(*offsets):
        def change(b):
            for offset in offsets:
                b[offset] ^= 0xFF
        return change

    # name | the changed copy | status | lines the output must hold
    cases = [
        ("identical", variant("same", lambda b: None), 0,
         [f"p: identical, {len(data)} bytes", "all programs identical"]),
        ("one byte of code", variant("code", flip(text)), 1,
         ["p: DIFFERENT", "1 bytes differ in 1 ranges", f"0x{text:08x}..0x{text + 1:08x} (1 bytes) in .text"]),
        ("two neighbouring bytes and one apart", variant("three", flip(text, text + 1, text + 8)), 1,
         ["3 bytes differ in 2 ranges", f"0x{text:08x}..0x{text + 2:08x} (2 bytes) in .text",
          f"0x{text + 8:08x}..0x{text + 9:08x} (1 bytes) in .text"]),
        ("a header byte", variant("header", flip(0x18)), 1, ["(1 bytes) in headers"]),
        ("bytes added at the end", variant("longer", lambda b: b.extend(b"tail")), 1,
         [f"({len(data)} and {len(data) + 4} bytes; 4 bytes differ in 1 ranges)",
          f"0x{len(data):08x}..0x{len(data) + 4:08x} (4 bytes) in outside any section"]),
    ]
    for name, changed, status, expected in cases:
        got_status, out = compare([("p", original, changed)])
        if got_status != status or any(line not in out for line in expected):
            failures.append(f"{name}: status {got_status}, output:\n{out}")

    # One pair of two differing: the summary counts it and the status says so.
    status, out = compare([("same", original, os.path.join(work, "same")), ("code", original, os.path.join(work, "code"))])
    if status != 1 or "same: identical" not in out or "1 program(s) differ" not in out:
        failures.append(f"two pairs, one differing: status {status}, output:\n{out}")

for failure in failures:
    print("FAIL:", failure)
print(f"{len(cases) + 1 - len(failures)} of {len(cases) + 1} comparisons as expected")
sys.exit(1 if failures else 0)

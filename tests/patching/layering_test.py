#!/usr/bin/env python3
"""The engine's folders include only the folders below them.

Each folder of patching/ may include its own headers and those of the folders
it stands on; platform/ implements the seams that the folders above it
declare, and includes nothing else of theirs. No engine file includes the
host or the tools. Run with the source tree's root as the only argument (or
from it); prints one line per include out of place and exits 1 when there is
any.
"""

import pathlib
import re
import sys

# What each folder may include, besides itself. "" is patching/ itself: the
# small shared pieces.
BELOW = {
    "": {"", "platform"},
    "manifest": {"", "platform"},
    "delivery": {"", "platform", "manifest"},
    "delta": {"", "platform"},
    "archive": {"", "platform", "manifest", "delivery", "delta"},
    "update": {"", "platform", "manifest", "delivery", "delta", "archive"},
}

# The interfaces platform/ implements: one header each, declared above it.
SEAMS = {
    "patching/digest.hpp",
    "patching/result.hpp",
    "patching/delivery/http.hpp",
    "patching/manifest/signature.hpp",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path: str) -> str | None:
    """The folder of patching/ that a path names, or None outside patching/."""
    parts = path.split("/")
    if parts[0] != "patching":
        return None
    return parts[1] if len(parts) > 2 else ""


def misplaced(root: pathlib.Path) -> list[str]:
    engine = root / "patching"
    out = []
    for source in sorted(engine.rglob("*")):
        if source.suffix not in {".cpp", ".hpp", ".in"} or not source.is_file():
            continue
        name = source.relative_to(root).as_posix()
        here = folder_of(name)
        if here not in BELOW and here != "platform":
            out.append(f"{name}: patching/{here}/ is not a known folder of the engine")
            continue
        for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
            there = folder_of(included)
            if there is None:
                if included.split("/")[0] in {"host", "tools", "tests", "bench"}:
                    out.append(f"{name}: includes {included}, outside the engine")
                continue
            if here == "platform":
                allowed = there == "platform" or included in SEAMS
            else:
                allowed = there == here or there in BELOW[here]
            if not allowed:
                out.append(f"{name}: includes {included}, a folder above or beside patching/{here or '.'}/")
    return out


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    if not (root / "patching").is_dir():
        print(f"no patching/ folder under {root}")
        return 1
    lines = misplaced(root)
    for line in lines:
        print(line)
    print(f"{len(lines)} includes out of place" if lines else "every include of the engine points down")
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# The merge and download benchmarks of the Linux build and of the Windows build
# (under Wine), one after the other on the same machine, so the figures stand
# side by side. Wine adds its own cost: the merge benchmark's plain copy shows
# how much; the Windows merge and download should trail the Linux ones by no
# more than that.
#
#   bench/windows_vs_linux.sh [size in MiB, default 512]
#
# Needs both builds: build/ (scripts/build.sh) and build-win/
# (scripts/build-windows.sh); LINUX_BUILD and WINDOWS_BUILD pick others.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
size="${1:-512}"
linux="${LINUX_BUILD:-$root/build}/bench"
windows="${WINDOWS_BUILD:-$root/build-win}"

for program in "$linux/merge_bench" "$linux/download_bench" "$windows/bench/merge_bench.exe" "$windows/bench/download_bench.exe"; do
  [ -f "$program" ] || { echo "windows_vs_linux.sh: $program is missing (build both first)" >&2; exit 1; }
done

run() {
  printf '\n==== %s ====\n' "$1"
  shift
  "$@" 2>&1 | sed 's/^/  /'
}

run "merge, Linux" "$linux/merge_bench" "$size"
run "merge, Windows under Wine" "$windows/wine-run.sh" "$windows/bench/merge_bench.exe" "$size"
run "download, Linux" "$linux/download_bench" "$size"
run "download, Windows under Wine" "$windows/wine-run.sh" "$windows/bench/download_bench.exe" "$size"

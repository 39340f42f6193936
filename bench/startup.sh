#!/usr/bin/env bash
# Start-up benchmark of the real launcher under a private Xvfb: the time from
# starting the program to the page's first paint in the window, and the total
# proportional memory (PSS) of the launcher and WebKit's helper processes once
# the page has settled. Prints one line per run and the medians.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]
#
# First paint is seen from outside: the root window is white, the window's
# empty background is light, and the page is dark, so the first time a pixel
# inside the window turns dark the page has been painted. Goals: under 0.8 s
# to first paint, under 200 MiB in total. Also prints the CPU the settled page
# keeps using, as a share of one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build}"
runs="${2:-5}"
exec python3 "$root/bench/startup_probe.py" "$build_dir/host/shell/morvane-launcher" "$runs"

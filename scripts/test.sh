#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the whole CTest suite
# (engine, host, page in headless Chromium, the real window under Xvfb), then
# the Windows build's suites under Wine, then the engine and host suites again
# under AddressSanitizer and UBSan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# Everything the Linux suites need is installed above (strace, a cap on a
# file's size, symbolic links, root for a tmpfs): a case that finds one of
# them missing fails here instead of skipping. Wine lacks some of them (a
# Windows symbolic link, a size cap), so its suites may still skip those.
export_required="MORVANE_REQUIRE_TEST_TOOLS=1"

BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
env "$export_required" ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 900

if [ "${MORVANE_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== the Windows build (MinGW-w64) under Wine =="
  # The side-by-side demo run uses the Linux morvane-patch just built.
  bash "$root/scripts/build-windows.sh" -DMORVANE_LINUX_PATCH="$root/build/tools/morvane_patch/morvane-patch"
  ctest --test-dir "$root/build-win" --output-on-failure -j2 --timeout 900 -L windows
fi

if [ "${MORVANE_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== engine and host under AddressSanitizer + UBSan =="
  BUILD_DIR="$root/build-asan" bash "$root/scripts/build.sh" -DMORVANE_SANITIZE=ON -DMORVANE_GUI=OFF -DCMAKE_BUILD_TYPE=Debug
  env "$export_required" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j2 --timeout 900 -L 'patching|host'
fi

#!/usr/bin/env bash
# Cross-builds the Windows engine, morvane-patch.exe, morvane-launcher.exe and the tests with
# MinGW-w64 into build-win/ (or $BUILD_DIR), and prepares the Wine prefix the
# tests run in (build-win/wine-prefix). Extra arguments go to CMake.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build-win}"

bash "$root/scripts/install-deps.sh"
# The WebView2 SDK and Brotli's source, for the launcher (once per build folder).
bash "$root/scripts/fetch-windows-deps.sh" "$build_dir"

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DMORVANE_GUI=OFF -DBUILD_TESTING=ON "$@" >/dev/null

# A fresh prefix takes some seconds to create; doing it once here keeps the
# first tests from racing to create it.
if [ ! -f "$build_dir/wine-prefix/system.reg" ]; then
  echo "Creating the Wine prefix in $build_dir/wine-prefix"
  "$build_dir/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$build_dir/wine-prefix" /usr/lib/wine/wineserver --wait 2>/dev/null || true
fi

cmake --build "$build_dir"

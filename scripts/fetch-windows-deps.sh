#!/usr/bin/env bash
# Fetches what the Windows launcher needs beyond the MinGW-w64 toolchain into
# the Windows build folder given as $1 (default build-win/):
#   webview2-packages/   the Microsoft.Web.WebView2 NuGet package (WebView2.h
#                        and the loader DLL), by `dotnet restore` of
#                        host/shell/win32/webview2-sdk/fetch.csproj
#   brotli-src/          Debian's source of the Brotli library, whose decoder
#                        is compiled for Windows (Debian ships it for Linux only)
# Both are fetched once; a second run finds them and returns at once. Without
# `dotnet` the launcher is skipped with one line and the rest of the Windows
# build goes on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build-win}"
mkdir -p "$build_dir"

# The same version as MORVANE_WEBVIEW2_VERSION in host/windows.cmake.
webview2_version=1.0.2903.40
packages="$build_dir/webview2-packages"
if [ ! -f "$packages/microsoft.web.webview2/$webview2_version/build/native/include/WebView2.h" ]; then
  if command -v dotnet >/dev/null; then
    # restore writes its own bookkeeping beside the project: work on a copy
    # inside the build folder so the source tree stays clean.
    work="$build_dir/webview2-sdk"
    mkdir -p "$work"
    cp "$root/host/shell/win32/webview2-sdk/fetch.csproj" "$work/"
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
      dotnet restore "$work/fetch.csproj" --packages "$packages" -p:WebView2Version="$webview2_version" >/dev/null ||
      echo "The WebView2 SDK could not be fetched from NuGet: the Windows launcher is skipped"
  else
    echo "dotnet is missing: the Windows launcher (morvane-launcher.exe) is skipped"
  fi
fi

brotli="$build_dir/brotli-src"
fetch_brotli() {
  # A private package list of Debian's source archive, so the machine's own
  # apt configuration is left as it is.
  local apt_dir="$build_dir/apt-src"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  echo "deb-src http://deb.debian.org/debian $codename main" >"$apt_dir/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -qq)
  apt-get "${apt_opts[@]}" update &&
    (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" source --download-only brotli 2>/dev/null) || return 1
  local tarball
  tarball="$(ls "$apt_dir"/download/brotli_*.orig.tar.* 2>/dev/null | head -n1)"
  [ -n "$tarball" ] || return 1
  rm -rf "$brotli.tmp" && mkdir -p "$brotli.tmp"
  tar -xf "$tarball" -C "$brotli.tmp" --strip-components=1 && rm -rf "$brotli" && mv "$brotli.tmp" "$brotli"
}
# The archive sometimes refuses a moment: try a few times before giving up.
fetch_brotli_retrying() {
  local attempt
  for attempt in 1 2 3; do
    fetch_brotli && return 0
    sleep $((attempt * 5))
  done
  return 1
}
if [ ! -f "$brotli/c/dec/decode.c" ] && ! fetch_brotli_retrying; then
  echo "Brotli's source could not be fetched from Debian: the Windows launcher is skipped"
fi

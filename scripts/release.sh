#!/usr/bin/env bash
# A release in one command: builds the programs the operator hands out from
# the checked-out commit, in Release and reproducibly (cmake/reproducible.cmake),
# each system in a build folder of its own under build-release/:
#   morvane-launcher.exe, morvane-patch.exe   Windows (MinGW-w64 cross build)
#   morvane-launcher, morvane-patch           Linux
# signs the Windows programs when given a certificate (scripts/sign-windows.sh),
# writes the four into the output folder with a SHA256SUMS file, and, when
# given a patch list and its signing key, puts the new launchers beside the
# list, records them in it (morvane-patch manifest launcher) and signs it.
#
#   release.sh [options] [-- CMAKE_ARGS...]
#   release.sh --check-reproducible
#
# Options:
#   --out DIR              the output folder, absent or empty (default: dist/VERSION)
#   --public-key TEXT      the patch list's public key, built into the programs
#                          (MORVANE_MANIFEST_PUBLIC_KEY; the last line of
#                          morvane-patch keygen). Public: fine on the command line
#   --pfx FILE | --cert FILE --key FILE, --password-file FILE, --timestamp URL,
#   --verify-ca FILE       signing, as scripts/sign-windows.sh takes them (also
#                          MORVANE_SIGN_KEY and MORVANE_SIGN_PASSWORD)
#   --manifest FILE        the patch list to record the new launchers in
#   --manifest-key FILE    the patch list's private signing key (or its PEM text
#                          in MORVANE_MANIFEST_KEY); required with --manifest
#   --allow-dirty          build although tracked files have uncommitted changes
#   --check-reproducible   build the commit twice and compare the programs (the
#                          Windows ones before signing): the release build in
#                          build-release/, brought up to date, and a fresh
#                          build of a copy of the commit in build-release/repro-bb/
# Secrets are refused on the command line, never printed, and kept only in a
# private temporary folder outside the output and build folders.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build-release"

say() { printf '\n== %s\n' "$*"; }
die() {
  echo "release.sh: $*" >&2
  exit 1
}

out="" public_key="" manifest="" manifest_key="" allow_dirty=0 check=0
sign_args=()
cmake_args=()
refuse_secret() {
  die "refusing a key or password on the command line (every user sees it in ps, and the shell's history keeps it): give a file, or MORVANE_SIGN_KEY / MORVANE_SIGN_PASSWORD / MORVANE_MANIFEST_KEY"
}
while (($#)); do
  case "$1" in
    --out) out="${2-}"; [ -n "$out" ] || die "--out needs a folder"; shift 2 ;;
    --public-key) public_key="${2-}"; shift 2 ;;
    --pfx | --cert | --key | --password-file | --verify-ca)
      case "${2-}" in -----BEGIN*) refuse_secret ;; esac
      # Checked now rather than after the builds.
      [ -f "${2-}" ] || die "$1: no such file (it takes a file's name)"
      sign_args+=("$1" "$2"); shift 2 ;;
    --timestamp) sign_args+=("$1" "${2-}"); shift 2 ;;
    --manifest) manifest="${2-}"; [ -f "$manifest" ] || die "--manifest: no such file"; shift 2 ;;
    --manifest-key)
      case "${2-}" in -----BEGIN*) refuse_secret ;; esac
      manifest_key="${2-}"; [ -f "$manifest_key" ] || die "--manifest-key: no such file (it takes a file's name)"
      shift 2 ;;
    --password | --password=* | --pass | --pass=* | --key=* | --manifest-key=* | --pfx-password*) refuse_secret ;;
    --allow-dirty) allow_dirty=1; shift ;;
    --check-reproducible) check=1; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) die "unknown argument ${1%%=*} (see the comment at the top of scripts/release.sh)" ;;
  esac
done
if [ -n "$manifest" ] && [ -z "$manifest_key" ] && [ -z "${MORVANE_MANIFEST_KEY:-}" ]; then
  die "--manifest needs the patch list's signing key: --manifest-key FILE or MORVANE_MANIFEST_KEY"
fi

version="$(sed -n 's/^project(MorvaneRO VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || die "no project version in CMakeLists.txt"
commit="$(git -C "$root" rev-parse HEAD)"
# The commit's time stands for "now" in anything that would record it.
SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct HEAD)"
export SOURCE_DATE_EPOCH
# The programs must be what the commit holds: no compiler cache standing in
# for the compiler, no locale or time zone of the operator's.
export CCACHE_DISABLE=1 LC_ALL=C TZ=UTC
if [ "$allow_dirty" = 0 ] && [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  die "tracked files have uncommitted changes: commit them (or give --allow-dirty) so the programs match a commit"
fi

bash "$root/scripts/install-deps.sh"

# build_linux SOURCE BUILD and build_windows SOURCE BUILD configure and build
# the two programs of each system from SOURCE into BUILD.
build_linux() {
  local src="$1" build="$2"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMORVANE_GUI=ON \
    -DMORVANE_REPRODUCIBLE=ON -DMORVANE_MANIFEST_PUBLIC_KEY="$public_key" "${cmake_args[@]}" >/dev/null
  cmake --build "$build" --target morvane-patch morvane-launcher
}
build_windows() {
  local src="$1" build="$2"
  bash "$root/scripts/fetch-windows-deps.sh" "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMORVANE_GUI=OFF \
    -DMORVANE_REPRODUCIBLE=ON -DMORVANE_MANIFEST_PUBLIC_KEY="$public_key" "${cmake_args[@]}" >/dev/null
  compgen -G "$build/webview2-packages/microsoft.web.webview2/*/build/native/include/WebView2.h" >/dev/null &&
    [ -f "$build/brotli-src/c/dec/decode.c" ] || die "the Windows launcher's dependencies could not be fetched"
  cmake --build "$build" --target morvane-patch morvane-launcher
}
# The programs of a Linux and a Windows build folder, as "NAME PATH" lines.
programs_of() {
  local linux="$1" windows="$2"
  printf '%s %s\n' \
    morvane-launcher.exe "$windows/host/shell/morvane-launcher.exe" \
    morvane-patch.exe "$windows/tools/morvane_patch/morvane-patch.exe" \
    morvane-launcher "$linux/host/shell/morvane-launcher" \
    morvane-patch "$linux/tools/morvane_patch/morvane-patch"
}

if [ "$check" = 1 ]; then
  # Build A is the release build itself (build-release/linux and windows,
  # brought up to date from this checkout); build B is made afresh from a copy
  # of the commit elsewhere, so the source and build paths differ, in length
  # too.
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
    die "--check-reproducible builds HEAD: commit your changes first"
  b="$work/repro-bb"
  rm -rf "$b"
  mkdir -p "$b/source"
  git -C "$root" archive --format=tar HEAD | tar -xf - -C "$b/source"
  say "Build A: source $root, build $work/{linux,windows} (commit $commit)"
  build_linux "$root" "$work/linux"
  build_windows "$root" "$work/windows"
  say "Build B: source $b/source, build $b/build/{linux,windows}"
  # The fetched dependencies are the same files; copied, so their paths differ.
  mkdir -p "$b/build/windows"
  cp -a "$work/windows/webview2-packages" "$work/windows/brotli-src" "$b/build/windows/"
  # Each system is compared as soon as its second build is done.
  status=0
  build_linux "$b/source" "$b/build/linux"
  say "Comparing the Linux programs of A and B"
  paste -d' ' <(programs_of "$work/linux" "$work/windows" | grep -v '\.exe ') \
    <(programs_of "$b/build/linux" "$b/build/windows" | grep -v '\.exe ' | cut -d' ' -f2) |
    python3 "$root/scripts/compare_programs.py" || status=1
  build_windows "$b/source" "$b/build/windows"
  say "Comparing the Windows programs of A and B (unsigned)"
  paste -d' ' <(programs_of "$work/linux" "$work/windows" | grep '\.exe ') \
    <(programs_of "$b/build/linux" "$b/build/windows" | grep '\.exe ' | cut -d' ' -f2) |
    python3 "$root/scripts/compare_programs.py" || status=1
  exit "$status"
fi

out="${out:-$root/dist/$version}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
[ -z "$(ls -A "$out")" ] || die "$out already holds files: remove them or give another --out"

say "Building release $version (commit $commit) for Linux into build-release/linux"
build_linux "$root" "$work/linux"
say "Building release $version for Windows into build-release/windows"
build_windows "$root" "$work/windows"

say "Writing the programs to $out"
if ((${#sign_args[@]})) || [ -n "${MORVANE_SIGN_KEY:-}" ]; then
  bash "$root/scripts/sign-windows.sh" "${sign_args[@]}" --out-dir "$out" \
    "$work/windows/host/shell/morvane-launcher.exe" "$work/windows/tools/morvane_patch/morvane-patch.exe"
else
  echo "No certificate given: the Windows programs are not signed"
  cp "$work/windows/host/shell/morvane-launcher.exe" "$work/windows/tools/morvane_patch/morvane-patch.exe" "$out/"
fi
cp "$work/linux/host/shell/morvane-launcher" "$work/linux/tools/morvane_patch/morvane-patch" "$out/"
(cd "$out" && sha256sum morvane-launcher.exe morvane-patch.exe morvane-launcher morvane-patch >SHA256SUMS)
cat "$out/SHA256SUMS"

if [ -n "$manifest" ]; then
  say "Recording the launchers in $manifest"
  key_file="$manifest_key"
  if [ -z "$key_file" ]; then
    secrets="$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/morvane-release.XXXXXX")"
    trap 'rm -rf "$secrets"' EXIT
    key_file="$secrets/manifest-key.pem"
    (umask 077 && printf '%s\n' "$MORVANE_MANIFEST_KEY" >"$key_file")
  fi
  # The list's signature must be one the new launchers accept.
  signing_public="$(openssl pkey -in "$key_file" -pubout -outform DER 2>/dev/null | base64 -w0)" ||
    die "the patch list's signing key cannot be read (an encrypted key is refused by morvane-patch too)"
  if [ -n "$public_key" ] && [ "$public_key" != "$signing_public" ]; then
    die "the patch list's signing key is not the one --public-key names: the new launchers would refuse the list"
  fi
  tool="$work/linux/tools/morvane_patch/morvane-patch"
  folder="$(dirname "$manifest")"
  for entry in "windows MorvaneRO-launcher-$version.exe morvane-launcher.exe" \
               "linux morvane-launcher-$version morvane-launcher"; do
    read -r platform name file <<<"$entry"
    cp "$out/$file" "$folder/$name"
    "$tool" manifest launcher "$manifest" "$folder/$name" --platform "$platform" --version "$version" \
      --name "$name" --key "$key_file"
  done
  "$tool" manifest verify "$manifest" --public-key "$signing_public"
  echo "Upload $folder/MorvaneRO-launcher-$version.exe and morvane-launcher-$version first, then $(basename "$manifest") and its .sig"
fi

# A last look: nothing that reads as a private key left where it ends up.
if grep -rlIE -e '-----BEGIN ([A-Z]+ )?PRIVATE KEY-----' "$out" "$work/linux" "$work/windows" 2>/dev/null | grep -q .; then
  die "a private key was found in the output or build folders"
fi
say "Release $version is in $out"

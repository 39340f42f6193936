#!/usr/bin/env bash
# morvane-launcher.exe is a GUI-subsystem program that imports only KERNEL32
# and msvcrt the ordinary way (the WebView2 loader travels as a resource, not
# as an import), and carries its resources: an icon group of four images, the version
# resource, the application manifest and the loader itself.
#
#   check_launcher_exe.sh MORVANE_LAUNCHER_EXE WEBVIEW2LOADER_DLL VERSION
# VERSION is the CMake project version, which the resource must carry both as
# text and as the four numbers of its fixed part.
set -euo pipefail
exe="$1"
loader="$2"
version="$3"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

headers="$(x86_64-w64-mingw32-objdump -p "$exe")"
grep -Eq '^Subsystem\s+00000002\s+\(Windows GUI\)' <<<"$headers" || fail "$exe is not a GUI-subsystem program"
echo "subsystem: Windows GUI"

imports="$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | sort -f | tr '\n' ' ')"
echo "imports: $imports"
for dll in $imports; do
  case "${dll,,}" in
    # Every other system DLL is delay-loaded from the system folder once the
    # first statement has limited the search (planted_dlls_wine.sh).
    kernel32.dll | msvcrt.dll) ;;
    *) fail "$exe imports $dll the ordinary way: it is loaded before the program can keep the search to the system folder" ;;
  esac
done

resources="$(wrestool -l "$exe")"
icons="$(grep -c -- '--type=3 ' <<<"$resources" || true)"
groups="$(grep -c -- '--type=14 ' <<<"$resources" || true)"
[ "$groups" = 1 ] || fail "expected one icon group, found $groups"
[ "$icons" = 4 ] || fail "expected four icon images, found $icons"
group_entries="$(wrestool -x --raw --type=14 "$exe" | python3 -c 'import sys, struct; print(struct.unpack("<HHH", sys.stdin.buffer.read(6))[2])')"
[ "$group_entries" = 4 ] || fail "the icon group lists $group_entries images, not 4"
echo "icon: one group of four images"

# The version resource's strings are UTF-16: each key, its padding, its value.
# Its fixed part starts with the signature 0xFEEF04BD, then the structure's
# version, then the file's and the product's versions as two 32-bit halves.
wrestool -x --raw --type=16 "$exe" | python3 -c '
import re, struct, sys
version = sys.argv[1]
raw = sys.stdin.buffer.read()
text = raw.decode("utf-16-le", "replace")
wanted = {"ProductName": "MorvaneRO", "CompanyName": "MorvaneRO", "FileDescription": "MorvaneRO",
          "FileVersion": version, "ProductVersion": version}
for key, value in wanted.items():
    found = re.search(key + "\x00+([^\x00]*)\x00", text)
    if not found or found.group(1) != value:
        sys.exit(f"FAIL: {key} is {found.group(1) if found else None!r}, not {value!r}")
numbers = ([int(n) for n in version.split(".")] + [0, 0, 0, 0])[:4]
fixed = raw.find(struct.pack("<I", 0xFEEF04BD))
if fixed < 0:
    sys.exit("FAIL: the version resource has no fixed part")
file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", raw, fixed + 8)
for name, ms, ls in (("FILEVERSION", file_ms, file_ls), ("PRODUCTVERSION", product_ms, product_ls)):
    found = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    if found != numbers:
        sys.exit(f"FAIL: {name} is {found}, not {numbers}")
' "$version" || exit 1
echo "version: MorvaneRO $version"

manifest="$(wrestool -x --raw --type=24 "$exe")"
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" ||
  fail "the manifest lacks the common-controls 6.0.0.0 dependency"
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest" || fail "the manifest does not ask for asInvoker"
grep -q '>PerMonitorV2</dpiAwareness>' <<<"$manifest" || fail "the manifest does not declare per-monitor v2 DPI"
grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' <<<"$manifest" || fail "the manifest does not set the UTF-8 code page"
echo "manifest: common controls 6.0.0.0, asInvoker, PerMonitorV2, UTF-8"

cmp -s <(wrestool -x --raw --type=10 --name=201 "$exe") "$loader" || fail "resource 201 is not $loader"
echo "loader: carried as resource 201"

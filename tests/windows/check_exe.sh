#!/usr/bin/env bash
# morvane-patch.exe imports only KERNEL32 and msvcrt the ordinary way (every
# other system DLL is delay-loaded from the system folder once the program's
# first statement has limited the search: planted_dlls_wine.sh), and carries
# its application manifest (asInvoker, the UTF-8 code page).
#
#   check_exe.sh MORVANE_PATCH_EXE
set -euo pipefail
exe="$1"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | tr '\n' ' ')"
echo "imports: $imports"
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll) ;;
    *) fail "$exe imports $dll the ordinary way: it is loaded before the program can keep the search to the system folder" ;;
  esac
done

manifest="$(wrestool -x --raw --type=24 --name=1 "$exe" 2>/dev/null || true)"
[ -n "$manifest" ] || fail "$exe has no application manifest"
grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$manifest" || fail "the manifest does not ask for asInvoker"
grep -q '<activeCodePage[^>]*>UTF-8</activeCodePage>' <<<"$manifest" || fail "the manifest does not set the UTF-8 code page"
echo "manifest: asInvoker, UTF-8 code page"

#!/usr/bin/env bash
# morvane-patch apply killed in the middle of a 16 MiB download (SIGKILL: no
# chance to tidy up), then run again: the second run must ask for the rest
# with a range request guarded by the ETag, get a 206, and install the right
# bytes, having fetched only what the first run had not kept.
#
#   kill_mid_download_test.sh LINUX_MORVANE_PATCH [WINE_RUN MORVANE_PATCH_EXE]
#
# With WINE_RUN and the .exe the runs are those of the Windows build under
# Wine; the manifest is always made by the Linux program.
set -euo pipefail
tool="$1"
wine_run="${2:-}"
exe="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/test_server.sh"

# A Linux path as Wine names it: the Linux root is drive Z:.
native() {
  if [ -n "$wine_run" ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

mkdir -p "$work/server/patcher" "$work/launcher" "$work/game"
head -c $((16 << 20)) /dev/urandom >"$work/server/patcher/big.grf"
"$tool" manifest add "$work/server/patcher/manifest.json" "$work/server/patcher/big.grf" --seq 1 >/dev/null
port="$(free_port)"
write_launcher_json "$work/launcher/launcher.json" "$port" "$(native "$work/game")"
start_range_server "$work/server" "$port" "$work/requests.log"

# exec: a run started in the background is the program itself, which the
# kill must reach, not a shell around it.
apply() {
  if [ -n "$wine_run" ]; then
    exec "$wine_run" "$exe" apply --dir "$(native "$work/launcher")"
  else
    exec "$tool" apply --dir "$work/launcher"
  fi
}

# The first run, killed once a quarter of the patch is in its part file.
kill_when_kept "$work/game/big.grf.part" $((4 << 20)) "$work/first.txt"
[ "$kept" -ge $((4 << 20)) ] || fail "the first run did not keep 4 MiB before the kill (kept $kept): $(cat "$work/first.txt")"
[ "$kept" -lt $((16 << 20)) ] || fail "the first run finished before the kill"
[ -f "$work/game/big.grf.part.meta" ] || fail "no big.grf.part.meta beside the kept part"
[ ! -f "$work/game/big.grf" ] || fail "the game folder changed before the patch was verified"
wait_for_logged "$work/requests.log" /patcher/big.grf
before=$(wc -l <"$work/requests.log")

(apply >"$work/second.txt" 2>&1) || fail "the second run failed: $(cat "$work/second.txt")"
cmp -s "$work/server/patcher/big.grf" "$work/game/big.grf" || fail "the installed patch differs from the server's"
[ ! -e "$work/game/big.grf.part" ] && [ ! -e "$work/game/big.grf.part.meta" ] || fail "the download's files were left behind"
etag="$(python3 -c 'import os, sys; p = sys.argv[1]; print("\"%d-%d\"" % (os.path.getsize(p), int(os.path.getmtime(p))))' "$work/server/patcher/big.grf")"
read -r _ range if_range status sent < <(tail -n +"$((before + 1))" "$work/requests.log" | grep '^/patcher/big.grf ' | head -n 1)
[ "$range" = "bytes=$kept-" ] || fail "the second run asked for '$range', not bytes=$kept-"
[ "$if_range" = "$etag" ] || fail "the second run guarded its range with If-Range '$if_range', not the ETag $etag"
[ "$status" = 206 ] || fail "the second run got $status, not 206"
[ "$sent" = $(((16 << 20) - kept)) ] || fail "the second run fetched $sent bytes, not the $(((16 << 20) - kept)) missing"
echo "killed with $kept bytes kept; the next run fetched the other $sent with $range (If-Range: $if_range) and installed the patch"

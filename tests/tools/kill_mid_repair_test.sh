#!/usr/bin/env bash
# A repair killed in the middle of its download (SIGKILL: no chance to tidy
# up), then run again. The game's 16 MiB archive has a byte flipped, so the
# merge of the pending delta gives the wrong result and the run downloads the
# full copy the manifest names. The second run must use the delta it kept
# (no request for it), ask for the rest of the copy with a range guarded by
# the ETag, get a 206, and end with the right archive and nothing left over.
#
#   kill_mid_repair_test.sh LINUX_MORVANE_PATCH
set -euo pipefail
tool="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/test_server.sh"

mkdir -p "$work/server/patcher/full" "$work/launcher" "$work/game" "$work/operator"
head -c $((16 << 20)) /dev/urandom >"$work/operator/old.grf"
{ printf 'release 2 head'; cat "$work/operator/old.grf"; } >"$work/operator/new.grf"
"$tool" mkdelta "$work/operator/old.grf" "$work/operator/new.grf" "$work/server/patcher/morvanero_r1.mvnx" >/dev/null
"$tool" manifest add "$work/server/patcher/manifest.json" "$work/server/patcher/morvanero_r1.mvnx" --seq 1 \
  --kind merge --base-grf morvanero.grf --result "$work/operator/new.grf" >/dev/null
cp "$work/operator/new.grf" "$work/server/patcher/full/morvanero_r1.grf"
"$tool" manifest full "$work/server/patcher/manifest.json" "$work/server/patcher/full/morvanero_r1.grf" \
  --archive morvanero.grf --seq 1 --name full/morvanero_r1.grf >/dev/null
# The player's archive, one byte flipped in the middle.
python3 - "$work/operator/old.grf" "$work/game/morvanero.grf" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
port="$(free_port)"
write_launcher_json "$work/launcher/launcher.json" "$port" "$work/game"
start_range_server "$work/server" "$port" "$work/requests.log"

apply() {
  exec "$tool" apply --dir "$work/launcher"
}

# The first run, killed once a quarter of the full copy is in its part file.
part="$work/game/full/morvanero_r1.grf.part"
kill_when_kept "$part" $((4 << 20)) "$work/first.txt"
[ "$kept" -ge $((4 << 20)) ] || fail "the first run did not keep 4 MiB of the copy before the kill (kept $kept): $(cat "$work/first.txt")"
[ "$kept" -lt $(((16 << 20) + 14)) ] || fail "the first run finished the copy before the kill"
[ -f "$part.meta" ] || fail "no .meta beside the copy's kept part"
[ -f "$work/game/morvanero_r1.mvnx.part" ] || fail "the verified delta was not kept"
[ ! -e "$work/game/morvanero.grf.merged" ] || fail "a .merged file was left"
cmp -s "$work/operator/new.grf" "$work/game/morvanero.grf" && fail "the archive was repaired before the copy was complete"
wait_for_logged "$work/requests.log" /patcher/full/morvanero_r1.grf
before=$(wc -l <"$work/requests.log")

(apply >"$work/second.txt" 2>&1) || fail "the second run failed: $(cat "$work/second.txt")"
cmp -s "$work/operator/new.grf" "$work/game/morvanero.grf" || fail "the repaired archive differs from the full copy"
leftovers="$(cd "$work/game" && find . -mindepth 1 ! -name morvanero.grf ! -name data.ini)"
[ -z "$leftovers" ] || fail "left in the game folder: $leftovers"
tail -n +"$((before + 1))" "$work/requests.log" >"$work/second-requests.log"
! grep -q '^/patcher/morvanero_r1.mvnx ' "$work/second-requests.log" || fail "the kept delta was downloaded again"
read -r _ range _ status sent < <(grep '^/patcher/full/morvanero_r1.grf ' "$work/second-requests.log" | head -n 1)
[ "$range" = "bytes=$kept-" ] || fail "the second run asked for '$range', not bytes=$kept-"
[ "$status" = 206 ] || fail "the second run got $status, not 206"
grep -q '"applied_seq": 1' "$work/launcher/morvane_patch.json" || fail "the state is: $(cat "$work/launcher/morvane_patch.json")"
echo "killed with $kept bytes of the copy kept; the next run reused the delta, fetched the other $sent bytes with $range and repaired the archive"

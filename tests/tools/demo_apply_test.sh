#!/usr/bin/env bash
# The demo from end to end without a window: make_demo.sh builds the patch
# server with mkdelta and manifest add, Python's HTTP server serves it, and
# morvane-patch apply brings the demo game up to date. Then every install is
# checked, and a second run must find nothing to do.
#
#   demo_apply_test.sh MORVANE_PATCH
set -euo pipefail
tool="$1"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/test_server.sh"

port="$(free_port)"
demo="$work/demo"
MORVANE_PATCH="$tool" bash "$root/scripts/demo/make_demo.sh" "$demo" "$port" >/dev/null

# make_demo.sh refuses to replace a folder that is not one of its own.
mkdir "$work/precious"
touch "$work/precious/keep"
if MORVANE_PATCH="$tool" bash "$root/scripts/demo/make_demo.sh" "$work/precious" "$port" 2>/dev/null; then
  fail "make_demo.sh replaced a folder it did not create"
fi
[ -f "$work/precious/keep" ] || fail "make_demo.sh deleted a file it did not create"

start_server "$demo/server" "$port" "$work/http.log"

"$tool" apply --dir "$demo/launcher" >"$work/apply.txt" || fail "apply failed: $(cat "$work/apply.txt")"

cmp -s "$demo/game/morvanero.grf" "$demo/operator/updated.grf" || fail "the merge did not produce release 2"
cmp -s "$demo/game/morvane_event.grf" "$demo/operator/event.grf" || fail "the overlay is not installed"
cmp -s "$demo/game/System/notice.txt" "$demo/server/patcher/notice.txt" || fail "the file patch is not installed"
expected_ini=$'[Data]\r\n1=morvane_event.grf\r\n2=morvanero.grf\r\n3=data.grf\r\n'
[ "$(cat "$demo/game/data.ini"; echo x)" = "${expected_ini}x" ] || fail "data.ini is: $(cat -A "$demo/game/data.ini")"
grep -q '"applied_seq": 3' "$demo/launcher/morvane_patch.json" || fail "the state is: $(cat "$demo/launcher/morvane_patch.json")"
leftovers="$(cd "$demo/game" && ls -a | grep -E '\.(part|merged)$' || true)"
[ -z "$leftovers" ] || fail "temporary files left: $leftovers"

"$tool" check --dir "$demo/launcher" >"$work/check.txt" || fail "check failed"
grep -q '^Up to date' "$work/check.txt" || fail "after the run, check says: $(cat "$work/check.txt")"
echo "demo applied: overlay, file and merge installed; data.ini and state as expected"

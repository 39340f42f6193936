#!/usr/bin/env bash
# morvane-patch.exe killed at random moments under Wine (the Windows process
# ends at once, as with TerminateProcess or a crash), then run again to the
# end: every time the game folder must end exactly as after an uninterrupted
# run, with nothing left behind. The moments are spread over the length of a
# whole run; MORVANE_KILL_SEED repeats a sequence, MORVANE_KILLS sets how many.
#
#   kill_resume_wine.sh LINUX_MORVANE_PATCH WINE_RUN MORVANE_PATCH_EXE
set -euo pipefail
linux_tool="$1"
wine_run="$2"
exe="$3"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/wine_support.sh"

kills="${MORVANE_KILLS:-20}"
seed="${MORVANE_KILL_SEED:-$(date +%s)}"
RANDOM=$seed
work="$(mktemp -d)"
server_pid=""
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

port="$(free_port)"
MORVANE_PATCH="$linux_tool" bash "$root/scripts/demo/make_demo.sh" "$work/fresh" "$port" >/dev/null
set_game_dir "$work/fresh/launcher/launcher.json" "$(windows_path "$work/run/game")"
start_server "$work/fresh/server" "$port"

reset_run() {
  rm -rf "$work/run"
  cp -a "$work/fresh" "$work/run"
}

apply() {
  "$wine_run" "$exe" apply --dir "$(windows_path "$work/run/launcher")" >"$work/apply.txt" 2>&1
}

# The end state of an uninterrupted run.
reset_run
start=$(date +%s%N)
apply || fail "the uninterrupted run failed: $(cat "$work/apply.txt")"
span_ms=$((($(date +%s%N) - start) / 1000000))
cp -a "$work/run" "$work/expected"

echo "seed $seed; an uninterrupted run takes ${span_ms} ms under Wine"
interrupted=0
for i in $(seq "$kills"); do
  reset_run
  delay_ms=$((RANDOM * span_ms / 32768))
  "$wine_run" "$exe" apply --dir "$(windows_path "$work/run/launcher")" >"$work/apply.txt" 2>&1 &
  pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  status=0
  if kill -KILL "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || status=$?
  else
    wait "$pid" || status=$?
  fi
  state="$(cat "$work/run/launcher/morvane_patch.json" 2>/dev/null | tr -d ' \n' || true)"
  # The state records the archives too: only the number tells whether the run ended.
  case "$state" in '{"applied_seq":3}' | '{"applied_seq":3,'*) ;; *) interrupted=$((interrupted + 1)) ;; esac
  echo "kill $i at ${delay_ms} ms: status $status, state then: ${state:-none}"
  apply || fail "the run after kill $i (${delay_ms} ms) failed: $(cat "$work/apply.txt")"
  same_tree "$work/expected/game" "$work/run/game" || fail "after kill $i (${delay_ms} ms) the game folder differs"
  cmp -s "$work/expected/launcher/morvane_patch.json" "$work/run/launcher/morvane_patch.json" \
    || fail "after kill $i (${delay_ms} ms) the patch state differs"
done
echo "killed $kills runs ($interrupted before the last patch was recorded); every rerun ended as the uninterrupted run"
[ "$interrupted" -gt 0 ] || fail "no kill landed before the run ended; the moments say nothing"

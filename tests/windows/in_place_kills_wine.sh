#!/usr/bin/env bash
# morvane-patch.exe killed under Wine at each step of a catch-up written in
# place: three append-style releases of a 4 MiB archive merged as one run
# under the undo journal, then an overlay.
#
# The steps are hit with strace, which follows the program's first thread
# alone (where the engine does its file work; the wineserver and the threads
# are left untraced) and counts only the calls that name the archive, the
# journal or the state file, by path or by descriptor. Under Wine the program
# reads, writes, seeks and flushes those files itself; creating, renaming,
# setting the length and deleting are done by the wineserver between two such
# calls, so a kill at the call after one of them lands just after it. An
# uninterrupted traced run lists the calls from the first look at the journal
# once the archive is held (its creation) to the first call after the last
# look at it (its deletion): the journal written and flushed, the head, the
# tail, the new length, the read that checks the result, the state saved, the
# journal deleted. The run is killed at each of them (SIGKILL: the Windows
# process ends at once, as with TerminateProcess), and the killed run's own
# trace must end on the call aimed at.
#
# After each kill, two starts: one that cannot reach the patch server, which
# only undoes or keeps what the kill left (the old archive with the old state
# or the new archive with the new one, journal gone), then one that runs to
# the end and must leave the game folder and the launcher folder byte for byte
# as an uninterrupted run leaves them. Both start from nothing but the files
# the kill left (and the same server): when a kill leaves the same files as an
# earlier one, their starts have been checked already and are not repeated
# (MORVANE_INPLACE_RERUN_ALL=1 repeats them).
#
# Wine looks a file up with several calls in a row that change nothing (stat,
# extended attributes, seeks): of such a row on one file only the first and
# the last are kill points, which keeps the moments before and after any
# wineserver work that follows or precedes it; MORVANE_INPLACE_EVERY_CALL=1
# kills at every call.
#
#   in_place_kills_wine.sh LINUX_MORVANE_PATCH WINE_RUN MORVANE_PATCH_EXE WINE_PREFIX
set -euo pipefail
linux_tool="$1"
wine_run="$2"
exe="$3"
prefix="$4"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/wine_support.sh"

if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIP: strace is missing or may not trace here"
  exit 77
fi
every_call="${MORVANE_INPLACE_EVERY_CALL:-0}"

# In memory when it can be: a kill, unlike a power cut, sees the same files
# either way, and the flushes then cost nothing.
if [ -w /dev/shm ]; then work="$(mktemp -d -p /dev/shm)"; else work="$(mktemp -d)"; fi
server_pid=""
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# The releases, as an operator publishes them: the first appends 200 KiB in
# place of the last 64 KiB (the old index), the second also rewrites the
# first 4 KiB, the third makes the archive 290 KiB shorter.
mkdir -p "$work/operator" "$work/server/patcher"
python3 - "$work/operator" <<'PY'
import random, sys
folder = sys.argv[1]
def noise(size, seed):
    return random.Random(seed).randbytes(size)
grf = noise(4 << 20, 11)
open(f"{folder}/r0.grf", "wb").write(grf)
for seq, head, cut, tail in ((1, 0, 64 << 10, 200 << 10), (2, 4096, 50 << 10, 100 << 10), (3, 0, 300 << 10, 10 << 10)):
    grf = noise(head, seq * 2) + grf[head:len(grf) - cut] + noise(tail, seq * 2 + 1)
    open(f"{folder}/r{seq}.grf", "wb").write(grf)
open(f"{folder}/late.grf", "wb").write(noise(10000, 6))
PY
patcher="$work/server/patcher"
for seq in 1 2 3; do
  "$linux_tool" mkdelta "$work/operator/r$((seq - 1)).grf" "$work/operator/r$seq.grf" "$patcher/r$seq.delta" >/dev/null
  "$linux_tool" manifest add "$patcher/manifest.json" "$patcher/r$seq.delta" --base-grf main.grf --seq "$seq" \
    --kind merge --result "$work/operator/r$seq.grf" >/dev/null
done
cp "$work/operator/late.grf" "$patcher/late.grf"
"$linux_tool" manifest add "$patcher/manifest.json" "$patcher/late.grf" --seq 4 >/dev/null

port="$(free_port)"
start_server "$work/server" "$port"

run="$work/run"
launcher="$run/launcher"
game="$run/game"
journal="$game/morvane_merge.journal"
reset_run() {
  rm -rf "$run"
  mkdir -p "$launcher" "$game"
  cp "$work/operator/r0.grf" "$game/main.grf"
  printf '[Data]\r\n1=main.grf\r\n' >"$game/data.ini"
  write_config "$port"
}

write_config() {
  printf '{"manifest_url": "http://127.0.0.1:%s/patcher/manifest.json", "game_dir": "%s"}\n' \
    "$1" "$(windows_path "$game" | sed 's/\\/\\\\/g')" >"$launcher/launcher.json"
}

apply() {
  "$wine_run" "$exe" apply --dir "$(windows_path "$launcher")" >"$work/apply.txt" 2>&1
}

# The applied_seq of the state file (0 without one).
applied_seq() {
  python3 -c 'import json, sys
try: print(json.load(open(sys.argv[1]))["applied_seq"])
except FileNotFoundError: print(0)' "$launcher/morvane_patch.json"
}

# The files strace counts, each under its own name and as Wine's own path
# lookups spell it (through the prefix's drive Z:).
watched=()
for path in "$game/main.grf" "$journal" "$launcher/morvane_patch.json" "$launcher/morvane_patch.json.tmp"; do
  watched+=(-P "$path" -P "$prefix/dosdevices/z:$path")
done
# Runs the program under strace with the given options; its trace
# (descriptors shown with their paths) goes to $1. (strace's seccomp filter
# would make it faster, but drops a signal injected at a call.)
traced_apply() {
  local trace="$1"
  shift
  # The braces keep the shell's own "Killed" line out of the log.
  { strace -qq -y -o "$trace" "${watched[@]}" "$@" \
    "$wine_run" "$exe" apply --dir "$(windows_path "$launcher")" >"$work/apply.txt" 2>&1; } 2>/dev/null
}

# The calls of a trace, one a line: the call's name, its number among the
# calls of that name, and which of the watched files it touches.
list_calls() {
  python3 - "$1" <<'PY'
import re, sys
files = (("morvane_merge.journal", "journal"), ("main.grf", "archive"),
         ("morvane_patch.json.tmp", "state.tmp"), ("morvane_patch.json", "state"))
counts = {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(\w+)\((.*)", line)
    if not m:
        continue  # signals, the end of the process
    name, rest = m.groups()
    counts[name] = counts.get(name, 0) + 1
    what = next((label for file, label in files if "/" + file in rest[:400]), "?")
    print(name, counts[name], what)
PY
}

# The end state of an uninterrupted run, then the same run traced to list
# its calls.
reset_run
apply || fail "the uninterrupted run failed: $(cat "$work/apply.txt")"
cp -a "$run" "$work/expected"
[ ! -e "$journal" ] || fail "the uninterrupted run left the journal"
cmp -s "$game/main.grf" "$work/operator/r3.grf" || fail "the uninterrupted run did not build release 3"
reset_run
traced_apply "$work/reference.trace" || fail "the traced run failed: $(cat "$work/apply.txt")"
same_tree "$work/expected" "$run" || fail "the traced run ended unlike the plain one"
list_calls "$work/reference.trace" >"$work/calls.txt" || fail "the calls cannot be counted"
# The run really went in place: the journal was written and the archive
# written through its own descriptor, never as a new file.
grep -q '^write [0-9]* journal$' "$work/calls.txt" || fail "no journal was written: the run did not go in place"
grep -q '^write [0-9]* archive$' "$work/calls.txt" || fail "the archive was not written in place"
! grep -q 'main\.grf\.merged' "$work/reference.trace" || fail "the run wrote a merged copy beside the archive"
# The killed runs trace only the kinds of call the files saw.
kinds="$(cut -d' ' -f1 "$work/calls.txt" | sort -u | paste -sd,)"

python3 - "$work/calls.txt" "$every_call" >"$work/kills.txt" <<'PY'
import sys
calls = [line.split() for line in open(sys.argv[1])]
every_call = sys.argv[2] == "1"
first_archive = next(i for i, c in enumerate(calls) if c[2] == "archive")
start = next(i for i, c in enumerate(calls) if i > first_archive and c[2] == "journal")
end = max(i for i, c in enumerate(calls) if c[2] == "journal") + 1
lookups = {"newfstatat", "getxattr", "fgetxattr", "fstatfs", "pread64", "lseek"}
def lookup_of(i, file):
    return start <= i <= end and calls[i][0] in lookups and calls[i][2] == file
for i in range(start, end + 1):
    name, n, file = calls[i]
    if not every_call and lookup_of(i, file) and lookup_of(i - 1, file) and lookup_of(i + 1, file):
        continue  # inside a row of look-ups of one file
    print(name, n, file)
PY
echo "$(wc -l <"$work/kills.txt") kills among $(wc -l <"$work/calls.txt") calls ($kinds)," \
  "from $(head -1 "$work/kills.txt") to $(tail -1 "$work/kills.txt")"

dead_port="$(free_port)"
: >"$work/seen.txt"
kills=0
starts=0
with_journal=0
rolled_back_new=0
kept_new=0
while read -r call n what; do
  reset_run
  status=0
  traced_apply "$work/killed.trace" -e "trace=$kinds" -e "inject=$call:signal=KILL:when=$n" || status=$?
  step="$call #$n on the $what"
  # strace reports its program's death by SIGKILL as its own status 137.
  [ "$status" -eq 137 ] || fail "at $step the run was not killed (status $status): $(cat "$work/apply.txt")"
  # The killed run's last call is the one aimed at.
  list_calls "$work/killed.trace" >"$work/killed.txt" || fail "the calls of the run killed at $step cannot be counted"
  last="$(tail -1 "$work/killed.txt")"
  [ "$last" = "$call $n $what" ] || fail "the kill aimed at $step landed on ${last:-nothing}"
  # What the kill left, for the log and the counts below.
  archive=changed
  cmp -s "$game/main.grf" "$work/operator/r0.grf" && archive=old
  cmp -s "$game/main.grf" "$work/operator/r3.grf" && archive=new
  left="archive $archive"
  if [ -e "$journal" ]; then
    left="$left, journal"
    with_journal=$((with_journal + 1))
    [ "$archive" != new ] || rolled_back_new=$((rolled_back_new + 1))
  elif [ "$archive" = new ]; then
    kept_new=$((kept_new + 1))
  fi
  echo "kill at $step: $left, applied_seq $(applied_seq)"
  kills=$((kills + 1))
  left_files="$(cd "$run" && { find . -type d | sort; find . -type f | sort | xargs sha256sum; } | sha256sum)"
  if [ "${MORVANE_INPLACE_RERUN_ALL:-0}" != 1 ] && grep -qxF "$left_files" "$work/seen.txt"; then
    continue  # the same files as an earlier kill
  fi
  echo "$left_files" >>"$work/seen.txt"
  starts=$((starts + 1))

  # A start without the server: the kill's work undone or kept, nothing else.
  write_config "$dead_port"
  apply && fail "after the kill at $step the start without a server succeeded: $(cat "$work/apply.txt")"
  write_config "$port"
  [ ! -e "$journal" ] || fail "after the kill at $step a start left the journal: $(cat "$work/apply.txt")"
  seq="$(applied_seq)"
  if [ "$seq" -ge 3 ]; then
    cmp -s "$game/main.grf" "$work/operator/r3.grf" || fail "after the kill at $step the state has seq $seq but the archive is not release 3"
  else
    cmp -s "$game/main.grf" "$work/operator/r0.grf" || fail "after the kill at $step the state has seq $seq but the archive is not release 0"
  fi
  apply || fail "the run after the kill at $step failed: $(cat "$work/apply.txt")"
  same_tree "$work/expected/game" "$game" || fail "after the kill at $step the game folder differs"
  same_tree "$work/expected/launcher" "$launcher" || fail "after the kill at $step the launcher folder differs"
done <"$work/kills.txt"

echo "killed $kills runs at each step of the write in place: $with_journal left the journal" \
  "($rolled_back_new of them beside the whole new archive), $kept_new left the new archive without it;" \
  "$starts left files of their own: each start without the server left the old or the new archive with" \
  "its state, and each run to the end ended as the uninterrupted run"
# The kills reached both ends: a journal to roll back over a finished
# archive, and a finished archive whose journal was already gone.
[ "$rolled_back_new" -gt 0 ] || fail "no kill left a finished archive beside its journal"
[ "$kept_new" -gt 0 ] || fail "no kill came after the journal's deletion"

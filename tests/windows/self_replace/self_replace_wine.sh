#!/usr/bin/env bash
# The launcher replacing its own program file under Wine, with two builds of
# one probe (self_replace_probe_win32.cpp) standing in for an old and a new
# launcher. The launcher lives in a folder whose name has a space and an
# umlaut, and is started from another such folder with arguments that have a
# space, quotes, an umlaut, nothing at all and a trailing backslash in them.
#   1. Version 1 replaces itself while it keeps running a while: version 2
#      starts with the same arguments and working folder and none of version
#      1's handles, and removes the side file once version 1 has ended. A side
#      file an earlier replace left is removed first. Again where the side
#      name is longer than MAX_PATH.
#   2. Each way the swap can fail puts version 1 back under its name, reports
#      the system's text alone (the caller puts "Couldn't update the
#      launcher: " before it), and leaves no
#      verified file (unless another program holds it open).
#   3. Killed after each step of the swap, the launcher started next under the
#      real name is version 1 or version 2; killed between the two renames, no
#      file carries the real name until the side file is renamed back.
#
#   self_replace_wine.sh WINE_RUN PROBE_VERSION_1_EXE PROBE_VERSION_2_EXE
set -euo pipefail
export LC_ALL=C.UTF-8
wine_run="$1"
probe1="$2"
probe2="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../wine_support.sh"

work="$(mktemp -d)"
started_pids=()
cleanup() {
  for pid in "${started_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

cwd="$work/Arbeit ö"
log="$work/log"
verified_name="morvane-launcher.exe.download"
# The launcher's folder DIR: sets dir, exe, side and verified.
use_folder() {
  dir="$1"
  exe="$dir/morvane-launcher.exe"
  side="$exe.old"
  verified="$dir/$verified_name"
}
use_folder "$work/Spiele Jürgen"
args=(--plain "with space" 'say "hi" twice' Jürgen '' 'C:\ends in\')

# A fresh launcher folder: version 1 under the real name, version 2 beside it
# as the verified download, and no logs.
reset() {
  rm -rf "$dir" "$log"
  mkdir -p "$dir" "$cwd" "$log"
  cp "$probe1" "$exe"
  cp "$probe2" "$verified"
}

# Starts the launcher from the working folder in the background, with the
# probe's variables given as NAME=VALUE; sets pid.
start_launcher() {
  (cd "$cwd" && exec env MORVANE_PROBE_LOG="$(windows_path "$log")" "$@" "$wine_run" "$exe" "${args[@]}") \
    >>"$work/wine.txt" 2>&1 &
  pid=$!
  started_pids+=("$pid")
}

# Runs the launcher to its end; sets status.
run_launcher() {
  start_launcher "$@"
  status=0
  wait "$pid" || status=$?
}

# Waits up to SECONDS for a line of FILE to match the extended pattern.
wait_for_line() {
  local file="$1" pattern="$2" seconds="$3"
  for _ in $(seq $((seconds * 10))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line '$pattern' in $(basename "$file") within $seconds s: $(cat "$file" 2>/dev/null)"
}

# The lines every start of version V writes first.
start_lines() {
  printf 'start %s\ncwd %s\n' "$1" "$(windows_path "$cwd")"
  printf 'arg %s\n' "${args[@]}"
}

# Checks that the Nth start recorded in LOG began with START_LINES of V.
check_start() {
  local file="$1" version="$2" nth="${3:-1}"
  local expected lines got
  expected="$(start_lines "$version")"
  lines="$(wc -l <<<"$expected")"
  got="$(awk -v n="$nth" '/^start /{seen++} seen==n' "$file" | head -n "$lines")"
  [ "$got" = "$expected" ] || fail "start $nth of version $version was not as given:
--- expected
$expected
--- got
$got"
}

same_file() {
  cmp -s "$1" "$2"
}

# The system's texts for the error codes the failures below meet.
rm -rf "$log" && mkdir -p "$log" "$cwd" "$dir"
cp "$probe1" "$exe"
run_launcher MORVANE_PROBE_DESCRIBE="2 32 193"
cp "$log/version1.log" "$work/describe.txt" 2>/dev/null || true
# As the launcher words them: a "%1" in the text is the program's name.
describe() {
  sed -n "s/^describe $1 //p" "$work/describe.txt" | sed 's/%1/morvane-launcher.exe/'
}
[ -n "$(describe 193)" ] || fail "the probe did not describe the error codes: $(cat "$work/wine.txt")"

# 1. The replace while version 1 is still running, over a side file an
# earlier replace left: in the folder above, then in one where the program's
# path has 257 characters and so the side name more than MAX_PATH (260).
replace_while_running() {
  reset
  echo "left by an earlier replace" >"$side"
  local began took_ms removing ended
  began=$(date +%s%N)
  run_launcher MORVANE_PROBE_VERIFIED="$verified_name" MORVANE_PROBE_LINGER_MS=2000
  [ "$status" = 0 ] || fail "version 1 ended with status $status: $(cat "$log/version1.log")"
  grep -qx replaced "$log/version1.log" || fail "version 1 did not replace itself: $(cat "$log/version1.log")"
  [ "$(sed -n 's/^step //p' "$log/version1.log" | tr '\n' ' ')" = "1 2 3 4 " ] \
    || fail "version 1 did not go through the four steps of the swap: $(cat "$log/version1.log")"
  wait_for_line "$log/version2.log" '^side (gone|still there)$' 60
  took_ms=$((($(date +%s%N) - began) / 1000000))
  check_start "$log/version1.log" 1
  check_start "$log/version2.log" 2
  grep -qx "side gone" "$log/version2.log" || fail "version 2 did not remove the side file: $(cat "$log/version2.log")"
  grep -qx "inherited handle: none" "$log/version2.log" \
    || fail "version 2 got a handle of version 1: $(grep inherited "$log/version2.log")"
  removing=$(sed -n 's/^removing //p' "$log/version2.log")
  ended=$(sed -n 's/^ended //p' "$log/version1.log")
  [ "$removing" -lt "$ended" ] || fail "version 2 removed the side file only after version 1 ended"
  grep -qx "side after the first attempt: present" "$log/version2.log" \
    || fail "the side file went at the first attempt, while its program still ran: the retry was not tested"
  [ ! -e "$side" ] || fail "the side file is still there"
  [ ! -e "$verified" ] || fail "the verified file is still there"
  same_file "$probe2" "$exe" || fail "the real name does not carry version 2"
  echo "replaced while running, the program's path $((${#exe} + 2)) characters long: version 2 started with the same" \
    "arguments and folder, no handles of version 1, and removed the side file once version 1 ended (${took_ms} ms)"
}
replace_while_running
# Wine names the Linux path "Z:" + the path; "/morvane-launcher.exe" has 21.
short_dir="$dir"
filler=$((257 - 2 - ${#short_dir} - 1 - 21))
use_folder "$short_dir/$(printf 'x%.0s' $(seq "$filler"))"
[ $((${#exe} + 2)) = 257 ] || fail "the long folder came out wrong: $exe"
replace_while_running
use_folder "$short_dir"
# 2. The failures, each before the new program runs; the last step of the
# swap the probe got through (replace_steps_win32.hpp) shows whether the
# running program was touched at all:
#    name | the folder before | what the probe does | error code | last step | verified file after
cases=(
  "verified file missing|no verified file||2|none|gone"
  "verified file held without delete sharing||hold verified|32|none|held"
  "program held without delete sharing||hold program|32|1|gone"
  "earlier side file held|earlier side file|hold side|32|none|gone"
  "verified file taken away between the renames||quarantine|2|2|quarantined"
  "verified file not a program|text as the verified file||193|3|gone"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name before action code last_step after <<<"$entry"
  reset
  case "$before" in
    "no verified file") rm "$verified" ;;
    "earlier side file") echo "left by an earlier replace" >"$side" ;;
    "text as the verified file") echo "not a program" >"$verified" ;;
  esac
  settings=(MORVANE_PROBE_VERIFIED="$verified_name")
  case "$action" in
    "hold "*) settings+=(MORVANE_PROBE_HOLD="${action#hold }") ;;
    quarantine) settings+=(MORVANE_PROBE_QUARANTINE=1) ;;
  esac
  run_launcher "${settings[@]}"
  [ "$status" = 1 ] || fail "$name: version 1 ended with status $status: $(cat "$log/version1.log")"
  expected="replace failed: $(describe "$code")"
  grep -qxF "$expected" "$log/version1.log" \
    || fail "$name: expected the line '$expected': $(cat "$log/version1.log")"
  same_file "$probe1" "$exe" || fail "$name: version 1 is not back under the real name"
  got_step="$(sed -n 's/^step //p' "$log/version1.log" | tail -n 1)"
  [ "${got_step:-none}" = "$last_step" ] || fail "$name: the swap got through step ${got_step:-none}, not $last_step"
  if [ "$before" = "earlier side file" ]; then
    [ "$(cat "$side")" = "left by an earlier replace" ] || fail "$name: the earlier side file changed"
  else
    [ ! -e "$side" ] || fail "$name: a side file is left"
  fi
  case "$after" in
    held) same_file "$probe2" "$verified" || fail "$name: the held verified file changed" ;;
    quarantined) [ ! -e "$verified" ] && same_file "$probe2" "$verified.quarantined" \
                   || fail "$name: the verified file was not taken away: $(ls "$dir")" ;;
    *) [ ! -e "$verified" ] || fail "$name: the verified file is left" ;;
  esac
  [ ! -e "$log/version2.log" ] || fail "$name: version 2 started"
  echo "failure, $name (after step $last_step): version 1 back under its name, '$(describe "$code")'"
done

# 3. A kill after each step of the swap, over a side file an earlier replace
# left; then the launcher is started again under the real name.
#    step | version started next (none: no file carries the real name)
kills=("1|1" "2|none" "3|2" "4|2")
for entry in "${kills[@]}"; do
  IFS='|' read -r step next <<<"$entry"
  reset
  echo "left by an earlier replace" >"$side"
  start_launcher MORVANE_PROBE_VERIFIED="$verified_name" MORVANE_PROBE_STOP_AT="$step"
  wait_for_line "$log/version1.log" "^stopped at $step\$" 60
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  case "$step" in
    1) same_file "$probe1" "$exe" && [ ! -e "$side" ] && same_file "$probe2" "$verified" ;;
    2) [ ! -e "$exe" ] && same_file "$probe1" "$side" && same_file "$probe2" "$verified" ;;
    3) same_file "$probe2" "$exe" && same_file "$probe1" "$side" && [ ! -e "$verified" ] ;;
    4) wait_for_line "$log/version2.log" '^side (gone|still there)$' 60
       grep -qx "side gone" "$log/version2.log" && same_file "$probe2" "$exe" && [ ! -e "$verified" ] ;;
  esac || fail "killed after step $step, the folder holds: $(ls -l "$dir")"
  if [ "$next" = none ]; then
    # Nothing starts under the real name; the side file renamed back is
    # version 1 again, and the verified file is still there for the next try.
    run_launcher
    [ "$status" != 0 ] || fail "killed after step 2, something started under the real name"
    mv "$side" "$exe"
    next=1
  fi
  log_file="$log/version$next.log"
  starts_before=$(grep -c '^start ' "$log_file" 2>/dev/null || true)
  run_launcher
  [ "$status" = 0 ] || fail "killed after step $step, the next start ended with status $status"
  [ "$(grep -c '^start ' "$log_file")" = $((starts_before + 1)) ] \
    || fail "killed after step $step, the next start was not version $next"
  check_start "$log_file" "$next" $((starts_before + 1))
  if [ "$next" = 2 ]; then
    tail -n 1 "$log_file" | grep -qx "side gone" || fail "killed after step $step, the side file stayed"
  fi
  [ "$step" = 2 ] && echo "killed after step 2 (between the renames): no file under the real name;" \
    "the side file renamed back starts version 1" \
    || echo "killed after step $step: the next start under the real name is version $next"
done

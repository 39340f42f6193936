#!/usr/bin/env bash
# Without a WebView2 runtime (Wine has none) the launcher shows one message
# box saying the runtime is needed, and once it is dismissed ends with a
# non-zero status within seconds. The box is photographed into the build
# folder.
#
#   no_runtime_wine.sh WINE_RUN LAUNCHER_EXE SCREENSHOT_DIR WINESERVER WINE_PREFIX
set -euo pipefail
wine_run="$1"
launcher="$2"
shots="$3"
wineserver="$4"
prefix="$5"
title="MorvaneRO Launcher"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work="$(mktemp -d)"
xvfb_pid=""
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and tells it on a pipe.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 -u "$display_fd" number || fail "Xvfb did not start"
export DISPLAY=":$number"

# Wine's desktop process belongs to the prefix's session and draws on the
# display of whoever started it: let a session that a console program started
# end first, so ours starts on this display.
WINEPREFIX="$prefix" "$wineserver" --wait 2>/dev/null || true

# The launcher's folder is a fresh one, as a player's would be.
cp "$launcher" "$work/morvane-launcher.exe"
"$wine_run" "$work/morvane-launcher.exe" >"$work/out.txt" 2>&1 &
launcher_pid=$!

window=""
# Visible, not only created: the count below looks for visible windows, and
# under load the box is mapped a moment after it exists.
for _ in $(seq 240); do
  window="$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher ended without a message box: $(cat "$work/out.txt")"
  sleep 0.25
done
[ -n "$window" ] || fail "no message box titled \"$title\" within 60 s"
# Only one window: the box, not a launcher window behind it.
count="$( (xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true) | wc -l)"
[ "$count" = 1 ] || fail "expected one window titled \"$title\", found $count"
sleep 1
mkdir -p "$shots"
import -display "$DISPLAY" -window root "$shots/windows-launcher-no-webview2.png"
echo "message box shown: $shots/windows-launcher-no-webview2.png"

xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool key --window "$window" Return 2>/dev/null
dismissed=$(date +%s)
status=0
for _ in $(seq 100); do
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$launcher_pid" 2>/dev/null && fail "the launcher still runs 10 s after the box was dismissed"
wait "$launcher_pid" || status=$?
launcher_pid=""
echo "ended $(($(date +%s) - dismissed)) s after the box was dismissed, status $status"
[ "$status" != 0 ] || fail "the launcher ended with status 0"

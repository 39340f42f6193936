#!/usr/bin/env bash
# The demo in one command, on a fresh machine:
#   1. installs what is missing and builds (scripts/build.sh);
#   2. creates a demo patch server, game folder and launcher folder under
#      build/demo/ (scripts/demo/make_demo.sh; re-created on every run);
#   3. serves the patches on 127.0.0.1 with Python's built-in HTTP server;
#   4. with a display, opens the launcher: click UPDATE, then PLAY. Without
#      one, runs the same update with morvane-patch apply;
#   5. shows what changed in the game folder, data.ini and the patch state.
# The server stops when the script ends. MORVANE_DEMO_PORT picks its port.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
demo="$build/demo"
tool="$build/tools/morvane_patch/morvane-patch"
launcher="$build/host/shell/morvane-launcher"

say() { printf '\n== %s\n' "$*"; }

say "Installing what is missing and building (build/)"
BUILD_DIR="$build" bash "$root/scripts/build.sh" -DMORVANE_GUI=ON
for program in "$tool" "$launcher"; do
  if [ ! -x "$program" ]; then
    echo "run.sh: the build did not produce $program" >&2
    exit 1
  fi
done

port="${MORVANE_DEMO_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}"
say "Creating the demo in build/demo/ (patch server on 127.0.0.1:$port)"
MORVANE_PATCH="$tool" bash "$root/scripts/demo/make_demo.sh" "$demo" "$port"
# A copy, not a symlink: the launcher finds launcher.json beside its own
# executable, and through a symlink the system names the link's target.
cp "$launcher" "$demo/launcher/morvane-launcher"

# Size and digest of every file in a folder, one line each, sorted by path.
snapshot() {
  (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
    printf '%s\t%s\t%s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -c1-16)"
  done)
}
snapshot "$demo/game" >"$demo/game_before.txt"
cp "$demo/game/data.ini" "$demo/data_ini_before.txt"

say "Serving build/demo/server/ on http://127.0.0.1:$port/"
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$demo/server" >"$demo/http_server.log" 2>&1 &
server_pid=$!
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
trap 'exit 130' INT TERM
manifest_url="http://127.0.0.1:$port/patcher/manifest.json"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$manifest_url" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run.sh: the HTTP server did not start:" >&2
    cat "$demo/http_server.log" >&2
    exit 1
  fi
  sleep 0.1
done
curl -fsS -o /dev/null "$manifest_url"

# A display to open the window on: a Wayland session, or an X display that
# answers (a stale DISPLAY, as left by some remote shells, counts as none).
display=""
no_display="DISPLAY is not set"
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  display="Wayland $WAYLAND_DISPLAY"
elif [ -n "${DISPLAY:-}" ]; then
  if xdpyinfo >/dev/null 2>&1; then
    display="X display $DISPLAY"
  else
    no_display="DISPLAY is $DISPLAY, but no X server answers there"
  fi
fi

status=0
if [ -n "$display" ]; then
  say "Opening the launcher on $display: click UPDATE, then PLAY (closing the window ends the demo)"
  "$demo/launcher/morvane-launcher" || status=$?
  # PLAY ends the launcher right after starting the game; give the stand-in a
  # moment to write down how it was started.
  for _ in $(seq 20); do
    [ -f "$demo/game/game_started.txt" ] && break
    sleep 0.1
  done
else
  say "No display ($no_display), so no window: running the same update with morvane-patch apply --dir build/demo/launcher"
  "$tool" check --dir "$demo/launcher" || status=$?
  if [ "$status" = 0 ]; then
    echo
    "$tool" apply --dir "$demo/launcher" || status=$?
  fi
  if [ "$status" = 0 ]; then
    echo
    "$tool" check --dir "$demo/launcher" || status=$?
  fi
fi

say "What changed in the game folder (build/demo/game/)"
snapshot "$demo/game" >"$demo/game_after.txt"
python3 - "$demo/game_before.txt" "$demo/game_after.txt" <<'DIFF'
import sys
def read(path):
    rows = {}
    for line in open(path):
        name, size, digest = line.rstrip("\n").split("\t")
        rows[name] = (int(size), digest)
    return rows
before, after = read(sys.argv[1]), read(sys.argv[2])
for name in sorted(set(before) | set(after)):
    if name not in before:
        print(f"  added     {name}  ({after[name][0]} bytes)")
    elif name not in after:
        print(f"  removed   {name}")
    elif before[name] != after[name]:
        print(f"  changed   {name}  ({before[name][0]} -> {after[name][0]} bytes, sha256 {before[name][1]}... -> {after[name][1]}...)")
    else:
        print(f"  unchanged {name}")
DIFF
if cmp -s "$demo/game/morvanero.grf" "$demo/operator/updated.grf"; then
  echo "  morvanero.grf is now byte for byte the operator's release 2 (the merge patch)"
elif cmp -s "$demo/game/morvanero.grf" "$demo/operator/base.grf"; then
  echo "  morvanero.grf is still release 1"
fi

say "data.ini before and after"
tr -d '\r' <"$demo/data_ini_before.txt" | sed 's/^/  before: /'
tr -d '\r' <"$demo/game/data.ini" | sed 's/^/  after:  /'

say "Patch state (build/demo/launcher/morvane_patch.json)"
if [ -f "$demo/launcher/morvane_patch.json" ]; then
  sed 's/^/  /' "$demo/launcher/morvane_patch.json"
  echo
else
  echo "  none yet: no patch has been applied"
fi

if [ -f "$demo/game/game_started.txt" ]; then
  say "The stand-in game was started (build/demo/game/game_started.txt)"
  sed 's/^/  /' "$demo/game/game_started.txt"
fi
exit "$status"

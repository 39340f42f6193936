#!/usr/bin/env bash
# The demo applied twice from one patch server: by the Linux morvane-patch and
# by morvane-patch.exe under Wine, in a game folder under a folder named
# "Jürgen" (as in C:\Users\Jürgen\Games). Both game folders, data.ini and the
# patch state must end byte for byte the same, and a check under Wine must then
# find nothing to do.
#
#   demo_apply_wine.sh LINUX_MORVANE_PATCH WINE_RUN MORVANE_PATCH_EXE
set -euo pipefail
linux_tool="$1"
wine_run="$2"
exe="$3"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$here/wine_support.sh"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

port="$(free_port)"
MORVANE_PATCH="$linux_tool" bash "$root/scripts/demo/make_demo.sh" "$work/linux" "$port" >/dev/null
windows="$work/Jürgen/Games/MorvaneRO"
mkdir -p "$(dirname "$windows")"
cp -a "$work/linux" "$windows"
# The Windows run reads its game folder as a Windows path, with the ü in it.
set_game_dir "$windows/launcher/launcher.json" "$(windows_path "$windows/game")"
start_server "$work/linux/server" "$port"

"$linux_tool" apply --dir "$work/linux/launcher" >"$work/linux_apply.txt" \
  || fail "the Linux apply failed: $(cat "$work/linux_apply.txt")"
"$wine_run" "$exe" apply --dir "$(windows_path "$windows/launcher")" >"$work/wine_apply.txt" 2>&1 \
  || fail "the Windows apply failed: $(cat "$work/wine_apply.txt")"
sed 's/^/  wine: /' "$work/wine_apply.txt"

same_tree "$work/linux/game" "$windows/game" || fail "the game folders differ after the Linux and Windows runs"
cmp -s "$work/linux/launcher/morvane_patch.json" "$windows/launcher/morvane_patch.json" \
  || fail "the patch states differ: $(cat "$windows/launcher/morvane_patch.json")"
cmp -s "$windows/game/morvanero.grf" "$windows/operator/updated.grf" || fail "the merge did not produce release 2"

"$wine_run" "$exe" check --dir "$(windows_path "$windows/launcher")" >"$work/wine_check.txt" 2>&1 \
  || fail "the check under Wine failed: $(cat "$work/wine_check.txt")"
grep -q '^Up to date' "$work/wine_check.txt" || fail "after the run, check says: $(cat "$work/wine_check.txt")"
echo "demo applied under Wine in a folder named Jürgen: same game folder, data.ini and state as the Linux run"

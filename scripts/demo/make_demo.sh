#!/usr/bin/env bash
# Creates a complete demo under DIR for a patch server at http://127.0.0.1:PORT/:
#
#   DIR/server/            the folder to serve; the manifest is patcher/manifest.json
#   DIR/game/              the game folder: morvanero.grf, data.ini and a stand-in
#                          game (MorvaneRO.exe, a script that records how it was
#                          started in game_started.txt and exits)
#   DIR/launcher/          launcher.json, pointing at both (the launcher reads it
#                          from its own folder, so the caller copies the launcher
#                          program in here)
#   DIR/operator/          what the operator built the patches from; updated.grf
#                          is what the merge must turn morvanero.grf into
#
# The patches are published as an operator would, with morvane-patch mkdelta and
# morvane-patch manifest add:
#   seq 1  overlay  morvane_event.grf   a whole archive, put first in data.ini
#   seq 2  file     notice.txt          installed as System/notice.txt
#   seq 3  merge    morvanero_r2.mvnx   rebuilds morvanero.grf as its next
#                                       release and drops old_event.grf from data.ini
# and news.json, the news the launcher's panel shows, beside the manifest.
#
# It only creates files: it starts no server and runs no launcher. DIR is
# removed first when it holds an earlier demo (and refused when it holds
# anything else). morvane-patch comes from $MORVANE_PATCH, else from the build.
#
#   scripts/demo/make_demo.sh DIR PORT
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: make_demo.sh DIR PORT" >&2
  exit 1
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dir="$1"
port="$2"
tool="${MORVANE_PATCH:-$root/build/tools/morvane_patch/morvane-patch}"

if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "make_demo.sh: PORT must be a number from 1 to 65535, not: $port" >&2
  exit 1
fi
if [ ! -x "$tool" ]; then
  echo "make_demo.sh: morvane-patch not found at $tool (build first, or set MORVANE_PATCH)" >&2
  exit 1
fi
if [ -e "$dir" ]; then
  if [ ! -f "$dir/.morvane-demo" ]; then
    echo "make_demo.sh: $dir exists and is not a demo folder; refusing to replace it" >&2
    exit 1
  fi
  rm -rf "$dir"
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
touch "$dir/.morvane-demo"
mkdir -p "$dir/server/patcher" "$dir/game" "$dir/launcher" "$dir/operator"
patcher="$dir/server/patcher"
manifest="$patcher/manifest.json"

# The archives: the release the players have, its next release, an event archive.
python3 "$here/make_archives.py" "$dir/operator"

# The game folder as a player has it before patching.
cp "$dir/operator/base.grf" "$dir/game/morvanero.grf"
printf '[Data]\r\n1=morvanero.grf\r\n2=old_event.grf\r\n3=data.grf\r\n' >"$dir/game/data.ini"
cat >"$dir/game/MorvaneRO.exe" <<'GAME'
#!/bin/sh
# Stand-in for the game client: writes down how it was started, then exits.
record="$(dirname "$0")/game_started.txt"
{
  echo "started:        $(date '+%Y-%m-%d %H:%M:%S')"
  echo "working folder: $(pwd)"
  echo "arguments:      $#"
  for arg in "$@"; do
    echo "  [$arg]"
  done
} >"$record"
GAME
chmod +x "$dir/game/MorvaneRO.exe"

# The operator's side: build each patch, then publish it in the manifest.
cp "$dir/operator/event.grf" "$patcher/morvane_event.grf"
"$tool" manifest add "$manifest" "$patcher/morvane_event.grf" --base-grf morvanero.grf \
  --seq 1 --kind overlay --date "2024-06-01" --notes "Summer event archive"

cat >"$patcher/notice.txt" <<'NOTICE'
Welcome to the MorvaneRO demo.
This file was installed by a "file" patch into the System folder.
NOTICE
"$tool" manifest add "$manifest" "$patcher/notice.txt" \
  --seq 2 --kind file --target System/notice.txt --date "2024-06-02" --notes "Server notice"

echo "Building the delta from morvanero.grf release 1 to release 2:"
"$tool" mkdelta "$dir/operator/base.grf" "$dir/operator/updated.grf" "$patcher/morvanero_r2.mvnx" | sed 's/^/  /'
"$tool" manifest add "$manifest" "$patcher/morvanero_r2.mvnx" --seq 3 --kind merge \
  --result "$dir/operator/updated.grf" --remove old_event.grf --date "2024-06-03" --notes "Main archive, release 2"

# The launcher's settings: everything local, nothing from the internet.
base_url="http://127.0.0.1:$port"
# The operator's news, shown in the launcher's "Latest updates" panel. Its
# links lead to the demo server's front page.
python3 - "$patcher/news.json" "$base_url" <<'NEWS'
import json, sys
path, base = sys.argv[1:]
items = [
    {"tag": "Content", "title": "Release 2 of the main archive",
     "detail": "Patch 3 rebuilds morvanero.grf from a delta: only the changed part is downloaded.",
     "url": base + "/"},
    {"tag": "Maintenance", "title": "Demo server maintenance at 06:00",
     "detail": "The patch server runs on this machine; it is back as soon as you start it again."},
    {"tag": "Security", "title": "Signed patch lists and news",
     "detail": "Build the launcher with your public key and it shows only what your key signed.",
     "url": base + "/"},
    {"tag": "Event", "title": "Summer event archive",
     "detail": "A fourth item: the panel shows the first three."},
]
with open(path, "w") as f:
    json.dump({"items": items}, f, indent=2)
    f.write("\n")
NEWS
cat >"$dir/server/index.html" <<'PAGE'
<!doctype html>
<meta charset="utf-8">
<title>MorvaneRO demo</title>
<p>The demo patch server of MorvaneRO. The launcher's footer links lead here.</p>
PAGE
python3 - "$dir/launcher/launcher.json" "$base_url" "$dir/game" <<'JSON'
import json, sys
path, base, game = sys.argv[1:]
config = {
    "server_name": "MorvaneRO Demo",
    "manifest_url": base + "/patcher/manifest.json",
    "news_url": base + "/patcher/news.json",
    "game_exe": "MorvaneRO.exe",
    "game_args": ["-1rag1", "--demo"],
    "discord_url": base + "/",
    "website_url": base + "/",
    "register_url": base + "/",
    "game_dir": game,
}
with open(path, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
JSON

echo "Demo created in $dir (patch server: $base_url/patcher/manifest.json)"

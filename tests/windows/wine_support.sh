# Shared by the Windows test scripts (sourced): the demo's patch server, paths
# as Windows sees them, and folder comparison.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Serves FOLDER on 127.0.0.1:PORT until stop_server; sets server_pid.
start_server() {
  python3 -m http.server --bind 127.0.0.1 "$2" --directory "$1" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$2/patcher/manifest.json" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the patch server did not start"
}

stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# A Linux path as Wine names it: the Linux root is drive Z:.
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}

# Points launcher.json's game_dir at DIR (written as UTF-8, not escaped).
set_game_dir() {
  python3 - "$1" "$2" <<'PY'
import json, sys
path, game = sys.argv[1:]
config = json.load(open(path, encoding="utf-8"))
config["game_dir"] = game
open(path, "w", encoding="utf-8").write(json.dumps(config, indent=2, ensure_ascii=False) + "\n")
PY
}

# True when both folders hold the same files with the same bytes.
same_tree() {
  diff -r "$1" "$2" >&2
}

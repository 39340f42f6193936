#!/usr/bin/env bash
# morvane-patch apply killed in the middle of a 16 MiB download (SIGKILL: no
# chance to tidy up), then run again: the second run must ask for the rest
# with a range request guarded by the ETag, get a 206, and install the right
# bytes, having fetched only what the first run had not kept.
#
#   kill_mid_download_test.sh LINUX_MORVANE_PATCH [WINE_RUN MORVANE_PATCH_EXE]
#
# With WINE_RUN and the .exe the runs are those of the Windows build under
# Wine; the manifest is always made by the Linux program.
set -euo pipefail
tool="$1"
wine_run="${2:-}"
exe="${3:-}"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A Linux path as Wine names it: the Linux root is drive Z:.
native() {
  if [ -n "$wine_run" ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

mkdir -p "$work/server/patcher" "$work/launcher" "$work/game"
head -c $((16 << 20)) /dev/urandom >"$work/server/patcher/big.grf"
"$tool" manifest add "$work/server/patcher/manifest.json" "$work/server/patcher/big.grf" --seq 1 >/dev/null
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 - "$work/launcher/launcher.json" "$port" "$(native "$work/game")" <<'PY'
import json, sys
path, port, game = sys.argv[1:]
json.dump({"manifest_url": f"http://127.0.0.1:{port}/patcher/manifest.json", "game_dir": game}, open(path, "w"))
PY

# Serves the folder with an ETag and ranges, at about 8 MiB/s, and logs
# "PATH RANGE IF-RANGE STATUS BYTES" for every request ("-" for a header
# that is absent). A range is answered with 206 only when If-Range names the
# file's ETag: an unguarded range, or one guarded by another validator, gets
# the whole file (200). Its stderr goes to a file: the killed client's
# connection makes it print a broken pipe.
python3 - "$work/server" "$port" "$work/requests.log" 2>"$work/server.err" <<'PY' &
import http.server, os, sys, time
root, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
            self.record(404, 0); return
        data = open(path, "rb").read()
        etag = '"%d-%d"' % (len(data), int(os.path.getmtime(path)))
        start, status = 0, 200
        rng, if_range = self.headers.get("Range", ""), self.headers.get("If-Range")
        if rng.startswith("bytes=") and rng.endswith("-") and if_range == etag:
            start, status = int(rng[6:-1]), 206
        self.send_response(status)
        self.send_header("Content-Length", str(len(data) - start))
        self.send_header("ETag", etag)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        sent = 0
        try:
            for at in range(start, len(data), 64 << 10):
                piece = data[at:at + (64 << 10)]
                self.wfile.write(piece)
                sent += len(piece)
                if path.endswith(".grf"):
                    time.sleep(0.008)
        finally:
            self.record(status, sent)
    def record(self, status, sent):
        with open(log, "a") as f:
            f.write("%s %s %s %d %d\n" % (self.path, self.headers.get("Range", "-"), self.headers.get("If-Range", "-"), status, sent))
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/patcher/manifest.json" 2>/dev/null && break
  sleep 0.1
done

# exec: a run started in the background is the program itself, which the
# kill must reach, not a shell around it.
apply() {
  if [ -n "$wine_run" ]; then
    exec "$wine_run" "$exe" apply --dir "$(native "$work/launcher")"
  else
    exec "$tool" apply --dir "$work/launcher"
  fi
}

# The first run, killed once a quarter of the patch is in its part file.
(apply >"$work/first.txt" 2>&1) &
pid=$!
kept=0
for _ in $(seq 600); do
  kept=$(stat -c %s "$work/game/big.grf.part" 2>/dev/null || echo 0)
  [ "$kept" -ge $((4 << 20)) ] && break
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
kept=$(stat -c %s "$work/game/big.grf.part" 2>/dev/null || echo 0)
[ "$kept" -ge $((4 << 20)) ] || fail "the first run did not keep 4 MiB before the kill (kept $kept): $(cat "$work/first.txt")"
[ "$kept" -lt $((16 << 20)) ] || fail "the first run finished before the kill"
[ -f "$work/game/big.grf.part.meta" ] || fail "no big.grf.part.meta beside the kept part"
[ ! -f "$work/game/big.grf" ] || fail "the game folder changed before the patch was verified"
before=$(wc -l <"$work/requests.log")

(apply >"$work/second.txt" 2>&1) || fail "the second run failed: $(cat "$work/second.txt")"
cmp -s "$work/server/patcher/big.grf" "$work/game/big.grf" || fail "the installed patch differs from the server's"
[ ! -e "$work/game/big.grf.part" ] && [ ! -e "$work/game/big.grf.part.meta" ] || fail "the download's files were left behind"
etag="$(python3 -c 'import os, sys; p = sys.argv[1]; print("\"%d-%d\"" % (os.path.getsize(p), int(os.path.getmtime(p))))' "$work/server/patcher/big.grf")"
read -r _ range if_range status sent < <(tail -n +"$((before + 1))" "$work/requests.log" | grep '^/patcher/big.grf ' | head -n 1)
[ "$range" = "bytes=$kept-" ] || fail "the second run asked for '$range', not bytes=$kept-"
[ "$if_range" = "$etag" ] || fail "the second run guarded its range with If-Range '$if_range', not the ETag $etag"
[ "$status" = 206 ] || fail "the second run got $status, not 206"
[ "$sent" = $(((16 << 20) - kept)) ] || fail "the second run fetched $sent bytes, not the $(((16 << 20) - kept)) missing"
echo "killed with $kept bytes kept; the next run fetched the other $sent with $range (If-Range: $if_range) and installed the patch"

# Sourced by the shell tests that serve a patch folder on 127.0.0.1. Sourcing
# it makes $work, a temporary folder that is removed on exit once the server
# is stopped. The functions start the server (a plain file server, or one that
# answers ranges and logs every request), wait until it serves, point a
# launcher at it, and kill a run in the middle of a download from it. The test
# sets -euo pipefail before sourcing.

work="$(mktemp -d)"
server_pid=""
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# write_launcher_json FILE PORT GAME: a launcher.json whose patch list is
# http://127.0.0.1:PORT/patcher/manifest.json and whose game folder is GAME.
write_launcher_json() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, port, game = sys.argv[1:]
json.dump({"manifest_url": f"http://127.0.0.1:{port}/patcher/manifest.json", "game_dir": game}, open(path, "w"))
PY
}

# start_server FOLDER PORT LOG: Python's own file server, its output in LOG.
start_server() {
  python3 -m http.server --bind 127.0.0.1 "$2" --directory "$1" >"$3" 2>&1 &
  server_pid=$!
  wait_for_server "$2"
}

# start_range_server FOLDER PORT LOG: serves FOLDER with an ETag and ranges,
# .grf files at about 8 MiB/s so that a test can kill a download half way,
# and logs "PATH RANGE IF-RANGE STATUS BYTES" to LOG for every request ("-"
# for a header that is absent). A range is answered with 206 only when
# If-Range names the file's ETag: an unguarded range, or one guarded by
# another validator, gets the whole file (200). The server's stderr goes to
# $work/server.err: a killed client's connection makes it print a broken pipe.
start_range_server() {
  python3 - "$@" 2>"$work/server.err" <<'PY' &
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
  wait_for_server "$2"
}

# Waits up to 10 s (100 tries) for the server on PORT to serve the manifest.
wait_for_server() {
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/patcher/manifest.json" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the patch server on port $1 did not serve patcher/manifest.json within 10 s"
}

# kill_when_kept PART BYTES LOG: starts the test's own apply function in the
# background, its output in LOG, and kills it (SIGKILL: no chance to tidy up)
# once PART holds BYTES, or after 30 s (600 looks, 50 ms apart); then sets
# kept to the size PART was left with. apply must exec the program, so that
# the kill reaches it rather than a shell around it.
kill_when_kept() {
  (apply >"$3" 2>&1) &
  local pid=$!
  kept=0
  for _ in $(seq 600); do
    kept=$(stat -c %s "$1" 2>/dev/null || echo 0)
    [ "$kept" -ge "$2" ] && break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kept=$(stat -c %s "$1" 2>/dev/null || echo 0)
}

# wait_for_logged LOG PATH: waits up to 10 s for the range server to log a
# request for PATH. It logs a request when the request ends, and the request
# of a killed run ends only once the server finds the connection closed: its
# line may come after the kill, among the next run's.
wait_for_logged() {
  for _ in $(seq 100); do
    grep -q "^$2 " "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the server logged no request for $2 within 10 s"
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

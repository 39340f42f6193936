#!/usr/bin/env bash
# A repair killed in the middle of its download (SIGKILL: no chance to tidy
# up), then run again. The game's 16 MiB archive has a byte flipped, so the
# merge of the pending delta gives the wrong result and the run downloads the
# full copy the manifest names. The second run must use the delta it kept
# (no request for it), ask for the rest of the copy with a range guarded by
# the ETag, get a 206, and end with the right archive and nothing left over.
#
#   kill_mid_repair_test.sh LINUX_MORVANE_PATCH
set -euo pipefail
tool="$1"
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

native() { printf '%s' "$1"; }

mkdir -p "$work/server/patcher/full" "$work/launcher" "$work/game" "$work/operator"
head -c $((16 << 20)) /dev/urandom >"$work/operator/old.grf"
{ printf 'release 2 head'; cat "$work/operator/old.grf"; } >"$work/operator/new.grf"
"$tool" mkdelta "$work/operator/old.grf" "$work/operator/new.grf" "$work/server/patcher/morvanero_r1.mvnx" >/dev/null
"$tool" manifest add "$work/server/patcher/manifest.json" "$work/server/patcher/morvanero_r1.mvnx" --seq 1 \
  --kind merge --base-grf morvanero.grf --result "$work/operator/new.grf" >/dev/null
cp "$work/operator/new.grf" "$work/server/patcher/full/morvanero_r1.grf"
"$tool" manifest full "$work/server/patcher/manifest.json" "$work/server/patcher/full/morvanero_r1.grf" \
  --archive morvanero.grf --seq 1 --name full/morvanero_r1.grf >/dev/null
# The player's archive, one byte flipped in the middle.
python3 - "$work/operator/old.grf" "$work/game/morvanero.grf" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 - "$work/launcher/launcher.json" "$port" "$(native "$work/game")" <<'PY'
import json, sys
path, port, game = sys.argv[1:]
json.dump({"manifest_url": f"http://127.0.0.1:{port}/patcher/manifest.json", "game_dir": game}, open(path, "w"))
PY

# Serves the folder with an ETag and ranges (If-Range honoured), at about
# 8 MiB/s, and logs "PATH RANGE STATUS BYTES" for every request. Its stderr
# goes to a file: the killed client's connection makes it print a broken pipe.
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
        if rng.startswith("bytes=") and rng.endswith("-") and (if_range is None or if_range == etag):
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
            f.write("%s %s %d %d\n" % (self.path, self.headers.get("Range", "-"), status, sent))
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/patcher/manifest.json" 2>/dev/null && break
  sleep 0.1
done

apply() {
  exec "$tool" apply --dir "$work/launcher"
}

# The first run, killed once a quarter of the full copy is in its part file.
part="$work/game/full/morvanero_r1.grf.part"
(apply >"$work/first.txt" 2>&1) &
pid=$!
kept=0
for _ in $(seq 600); do
  kept=$(stat -c %s "$part" 2>/dev/null || echo 0)
  [ "$kept" -ge $((4 << 20)) ] && break
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
kept=$(stat -c %s "$part" 2>/dev/null || echo 0)
[ "$kept" -ge $((4 << 20)) ] || fail "the first run did not keep 4 MiB of the copy before the kill (kept $kept): $(cat "$work/first.txt")"
[ "$kept" -lt $(((16 << 20) + 14)) ] || fail "the first run finished the copy before the kill"
[ -f "$part.meta" ] || fail "no .meta beside the copy's kept part"
[ -f "$work/game/morvanero_r1.mvnx.part" ] || fail "the verified delta was not kept"
[ ! -e "$work/game/morvanero.grf.merged" ] || fail "a .merged file was left"
cmp -s "$work/operator/new.grf" "$work/game/morvanero.grf" && fail "the archive was repaired before the copy was complete"
before=$(wc -l <"$work/requests.log")

(apply >"$work/second.txt" 2>&1) || fail "the second run failed: $(cat "$work/second.txt")"
cmp -s "$work/operator/new.grf" "$work/game/morvanero.grf" || fail "the repaired archive differs from the full copy"
leftovers="$(cd "$work/game" && find . -mindepth 1 ! -name morvanero.grf ! -name data.ini)"
[ -z "$leftovers" ] || fail "left in the game folder: $leftovers"
tail -n +"$((before + 1))" "$work/requests.log" >"$work/second-requests.log"
! grep -q '^/patcher/morvanero_r1.mvnx ' "$work/second-requests.log" || fail "the kept delta was downloaded again"
read -r _ range status sent < <(grep '^/patcher/full/morvanero_r1.grf ' "$work/second-requests.log" | head -n 1)
[ "$range" = "bytes=$kept-" ] || fail "the second run asked for '$range', not bytes=$kept-"
[ "$status" = 206 ] || fail "the second run got $status, not 206"
grep -q '"applied_seq": 1' "$work/launcher/morvane_patch.json" || fail "the state is: $(cat "$work/launcher/morvane_patch.json")"
echo "killed with $kept bytes of the copy kept; the next run reused the delta, fetched the other $sent bytes with $range and repaired the archive"

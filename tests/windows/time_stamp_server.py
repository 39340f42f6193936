#!/usr/bin/env python3
"""A loopback RFC 3161 time-stamp server for the signing test: each POSTed
query is answered by `openssl ts -reply` with CONFIG (its signer certificate
and key) and its path appended to REQUESTS. Prints its port, then serves until
it is killed.

Usage: time_stamp_server.py CONFIG REQUESTS"""
import http.server
import subprocess
import sys
import tempfile

MAX_QUERY = 64 * 1024  # a time-stamp query is a digest and a few fields: well under 1 KiB

config, requests = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_QUERY:
            self.send_error(413)
            return
        with tempfile.TemporaryDirectory() as work:
            with open(f"{work}/query.tsq", "wb") as f:
                f.write(self.rfile.read(length))
            answer = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", f"{work}/query.tsq",
                                     "-out", f"{work}/reply.tsr"], capture_output=True)
            if answer.returncode != 0:
                self.send_error(500, answer.stderr.decode(errors="replace").splitlines()[0])
                return
            body = open(f"{work}/reply.tsr", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with open(requests, "a") as f:
            f.write(self.path + "\n")

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

#!/usr/bin/env python3
"""The launcher's command surface on the Windows build, under Wine and without
a window: morvane-command-probe.exe routes each message as the launcher window
does and runs the command with the launcher's own program start (ShellExecuteW)
and URL opener. A stand-in game records its arguments and working folder.

Usage: command_surface_wine.py WINE_RUN PROBE_EXE STAND_IN_EXE
"""
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WINE_RUN, PROBE, STAND_IN = sys.argv[1:4]
ORIGIN = "https://morvane.localhost/index.html"
TOKEN = "probe-token"


def windows_path(path: str) -> str:
    """A Linux path as Wine names it: the Linux root is drive Z:."""
    return "Z:" + path.replace("/", "\\")


class Probe:
    """One running probe in `folder`: a line in, a line (or two) out."""

    def __init__(self, folder: str):
        self.process = subprocess.Popen([WINE_RUN, os.path.join(folder, "morvane-launcher.exe")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        encoding="utf-8", bufsize=1)
        self.last_id = 0

    def send(self, body: dict, source: str = ORIGIN, token: str = TOKEN) -> list:
        """Sends one message; returns every line printed up to its reply."""
        self.last_id += 1
        message = dict(token=token, id=self.last_id, **body)
        self.process.stdin.write(source + "\t" + json.dumps(message, ensure_ascii=False) + "\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError(f"the probe ended; it printed {lines}")
            lines.append(line.rstrip("\n"))
            if line.startswith("{") and json.loads(line).get("reply") is not None or line.startswith("unanswered"):
                return lines

    def page(self, uri: str) -> dict:
        """What the window answers the web view's request for `uri`."""
        self.process.stdin.write("PAGE\t" + uri + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def call(self, command: str, args=None, **options) -> dict:
        body = {"invoke": command} if args is None else {"invoke": command, "args": args}
        return json.loads(self.send(body, **options)[-1])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


class CommandSurface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A folder name outside ASCII: every path crosses the UTF-16 seam.
        cls.root = tempfile.mkdtemp(prefix="launcher-commands-")
        cls.game = os.path.join(cls.root, "Spiel Jürgen")
        os.makedirs(cls.game)
        shutil.copy(PROBE, os.path.join(cls.game, "morvane-launcher.exe"))
        shutil.copy(STAND_IN, os.path.join(cls.game, "MorvaneRO.exe"))
        cls.probe = Probe(cls.game)

    @classmethod
    def tearDownClass(cls):
        cls.probe.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        for name in ("launcher.json", "stand-in-record.jsonl"):
            path = os.path.join(self.game, name)
            if os.path.exists(path):
                os.remove(path)

    def write_config(self, **members):
        with open(os.path.join(self.game, "launcher.json"), "w", encoding="utf-8") as out:
            json.dump(members, out, ensure_ascii=False)

    def records(self, count: int) -> list:
        """Waits for the stand-in game's `count`-th record."""
        path = os.path.join(self.game, "stand-in-record.jsonl")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path, encoding="utf-8") as records:
                    lines = [json.loads(line) for line in records if line.strip()]
                if len(lines) >= count:
                    return lines
            time.sleep(0.2)
        self.fail("the stand-in game left no record")

    def test_get_config_reads_launcher_json_beside_the_exe(self):
        reply = self.probe.call("get_config")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(list(reply["value"]), ["server_name", "manifest_url", "news_url", "game_exe", "game_args",
                                                "discord_url", "website_url", "register_url", "game_dir"])
        self.assertEqual(reply["value"]["game_args"], ["-1rag1"])
        self.write_config(server_name="Test Server ✓", game_args=["-1rag1", "extra"])
        value = self.probe.call("get_config")["value"]
        self.assertEqual(value["server_name"], "Test Server ✓")
        self.assertEqual(value["game_args"], ["-1rag1", "extra"])
        self.assertEqual(value["game_exe"], "MorvaneRO.exe")

    def test_launch_game_starts_the_game_in_the_game_folder_and_asks_to_exit(self):
        self.write_config(game_args=["-1rag1", "ünïcode", "--x=1"])
        lines = self.probe.send({"invoke": "launch_game"})
        self.assertEqual(lines, ["exit: 0", json.dumps({"reply": self.probe.last_id, "ok": True, "value": None},
                                                       separators=(",", ":"))])
        record = self.records(1)[0]
        self.assertEqual(record["args"], ["-1rag1", "ünïcode", "--x=1"])
        self.assertEqual(record["cwd"].rstrip("\\").lower(), windows_path(self.game).lower())

    def test_launch_failures_answer_their_lines(self):
        with open(os.path.join(self.game, "notes.unknownext"), "w") as notes:
            notes.write("not a program\n")
        cases = [
            ("missing game", "Missing.exe", "Can't find Missing.exe in the game folder."),
            ("no program for the file", "notes.unknownext", "Couldn't start the game (ShellExecute code 31)"),
        ]
        for name, game_exe, error in cases:
            with self.subTest(name):
                self.write_config(game_exe=game_exe)
                lines = self.probe.send({"invoke": "launch_game"})
                self.assertEqual(len(lines), 1, lines)  # no exit request
                self.assertEqual(json.loads(lines[0]), {"reply": self.probe.last_id, "ok": False, "error": error})

    def test_open_external_hands_the_url_to_its_scheme_handler(self):
        # mailto is one of the four schemes the launcher opens; in this
        # prefix its handler is the stand-in, which records what it was given.
        key = r"HKCR\mailto"
        command = f'"{windows_path(os.path.join(self.game, "MorvaneRO.exe"))}" "%1"'
        for args in (["/ve", "/d", "URL:MailTo Protocol"], ["/v", "URL Protocol", "/d", ""]):
            subprocess.run([WINE_RUN, "reg", "add", key, *args, "/f"], check=True, capture_output=True)
        subprocess.run([WINE_RUN, "reg", "add", key + r"\shell\open\command", "/ve", "/d", command, "/f"],
                       check=True, capture_output=True)
        url = "mailto:news@morvane.test?subject=Patch%20notes&body=%C3%BC"
        reply = self.probe.call("open_external", {"url": url})
        self.assertEqual(reply, {"reply": self.probe.last_id, "ok": True, "value": None})
        self.assertEqual(self.records(1)[0]["args"], [url])

        # A program's path is no link: refused before the system sees it.
        reply = self.probe.call("open_external", {"url": "C:\\Windows\\notepad.exe"})
        self.assertFalse(reply["ok"])
        self.assertTrue(reply["error"].startswith("Refusing to open C:\\Windows\\notepad.exe: "), reply)

    def test_page_files_come_out_of_the_program_whole(self):
        # The compiled-in files, unpacked by the Brotli decoder built for Windows.
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "page")
        for name, kind in (("index.html", "text/html"), ("main.js", "text/javascript"), ("styles.css", "text/css")):
            with self.subTest(name):
                page = self.probe.page("https://morvane.localhost/" + name + "?v=1")
                self.assertEqual(page["status"], 200)
                with open(os.path.join(root, name), encoding="utf-8", newline="") as source:
                    self.assertEqual(page["body"], source.read())
                self.assertIn("Content-Type: " + kind + "; charset=utf-8\r\n", page["headers"])
                self.assertIn("Content-Security-Policy: default-src 'self'; img-src 'self' data: https:; "
                              "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' https: http:",
                              page["headers"])
        for uri in ("https://morvane.localhost/BRIDGE.md", "https://example.org/index.html"):
            with self.subTest(uri):
                self.assertEqual(self.probe.page(uri)["status"], 404)

    def test_news_is_fetched_kept_in_local_app_data_and_answered_again(self):
        # The launcher's own data in the build's prefix: %LOCALAPPDATA%\MorvaneRO.
        prefix = os.path.join(os.path.dirname(WINE_RUN), "wine-prefix")
        pattern = os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "MorvaneRO", "news.json")
        for old in glob.glob(pattern):
            os.remove(old)
        self.assertEqual(self.probe.call("get_saved_news")["error"], "No news kept yet")

        items = [{"tag": "Événement", "title": "Double drops ✓", "detail": "Friday to Sunday.",
                  "url": "https://morvanero.test/events"}]
        body = json.dumps({"items": items}, ensure_ascii=False).encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200 if self.path == "/news.json" else 404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.write_config(news_url=f"http://127.0.0.1:{server.server_address[1]}/news.json")
            fresh = self.probe.call("get_news")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(fresh["value"], [dict(item) for item in items], fresh)
        kept = glob.glob(pattern)
        self.assertEqual(len(kept), 1, kept)
        with open(kept[0], "rb") as f:
            self.assertEqual(f.read(), body)
        # The server is gone: the kept copy still answers.
        self.assertTrue(self.probe.call("get_news")["error"].startswith("Couldn't reach the news server: "))
        self.assertEqual(self.probe.call("get_saved_news")["value"], fresh["value"])
        os.remove(kept[0])

    def test_the_bridge_refuses_before_any_command_runs(self):
        cases = [
            ("wrong token", {"invoke": "get_config"}, {"token": "guess"},
             "Refused: the message did not come from the launcher page"),
            ("command in other case", {"invoke": "Get_Config"}, {}, "Unknown command: Get_Config"),
            ("url missing", {"invoke": "open_external", "args": {}}, {},
             "Command open_external needs the argument url as a string"),
            ("url a number", {"invoke": "open_external", "args": {"url": 7}}, {},
             "Command open_external needs the argument url as a string"),
        ]
        for name, body, options, error in cases:
            with self.subTest(name):
                reply = json.loads(self.probe.send(body, **options)[-1])
                self.assertEqual(reply, {"reply": self.probe.last_id, "ok": False, "error": error})
        # A document of another origin gets no answer at all.
        lines = self.probe.send({"invoke": "get_config"}, source="https://example.org/")
        self.assertEqual(lines, ["unanswered: Refused: a message from https://example.org/"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

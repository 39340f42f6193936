#!/usr/bin/env python3
"""The launcher's Windows shell whole, in its real Win32 window under Wine and
Xvfb, against a stand-in web view (morvane-launcher-stand-in.exe). Each case
writes a script of what the browser does (stand_in_web_view_win32.cpp lists
the steps), runs the launcher once and reads the record of what the shell did.

Usage: stand_in_web_view_wine.py WINE_RUN WINESERVER WINE_PREFIX LAUNCHER_EXE PAGE_DIR
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WINE_RUN, WINESERVER, PREFIX, LAUNCHER, PAGE_DIR = sys.argv[1:6]
ORIGIN = "https://morvane.localhost"
START_URL = ORIGIN + "/index.html"
# What the stand-in answers for a start whose callbacks all come.
START = ["environment ok", "controller ok", "wait-navigate 1"]
# The page's background, as the view's default colour (alpha first).
PAGE_BACKGROUND = "FF0A0D15"
CSP = ("default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self'; connect-src 'self' https: http:")
# How long the patch server holds the manifest: an update run stays in flight
# that long.
MANIFEST_DELAY = 4


def windows_path(path: str) -> str:
    return "Z:" + path.replace("/", "\\")


def linux_path(path: str) -> str:
    return path[2:].replace("\\", "/") if path.startswith("Z:") else path


def call(message_id: int, command: str, token: str = "@TOKEN@") -> str:
    return f'{{"token":"{token}","id":{message_id},"invoke":"{command}","args":{{}}}}'


class Run:
    """One start of the launcher: its exit status, time and record."""

    def __init__(self, status: int, seconds: float, lines: list, steps: list = ()):
        self.steps = list(steps)
        self.status = status
        self.seconds = seconds
        self.lines = lines

    def of(self, kind: str) -> list:
        return [fields for name, *fields in self.lines if name == kind]

    def after(self, step: str) -> "Run":
        """The record from the end of `step` on."""
        for at, (name, *fields) in enumerate(self.lines):
            if name == "step-done" and fields == [step]:
                return Run(self.status, self.seconds, self.lines[at + 1:])
        raise AssertionError(f"step {step!r} never ended: {self.lines}")

    def before(self, step: str) -> "Run":
        """The record up to the end of `step`."""
        for at, (name, *fields) in enumerate(self.lines):
            if name == "step-done" and fields == [step]:
                return Run(self.status, self.seconds, self.lines[:at])
        raise AssertionError(f"step {step!r} never ended: {self.lines}")

    def posts(self) -> list:
        return [fields[0] for fields in self.of("post")]

    def replies(self, message_id: int) -> list:
        return [post for post in self.posts() if post.startswith(f'{{"reply":{message_id},')]

    def __repr__(self):
        return f"status {self.status}, record:\n" + "\n".join("\t".join(line) for line in self.lines)


class SlowPatchServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(MANIFEST_DELAY)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class StandInWebView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="launcher-stand-in-")
        cls.folder = os.path.join(cls.root, "game")
        os.makedirs(cls.folder)
        shutil.copy(LAUNCHER, os.path.join(cls.folder, "morvane-launcher.exe"))
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowPatchServer)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        port = cls.server.server_address[1]
        with open(os.path.join(cls.folder, "launcher.json"), "w", encoding="utf-8") as out:
            out.write(f'{{"manifest_url": "http://127.0.0.1:{port}/manifest.json",'
                      f' "news_url": "http://127.0.0.1:{port}/news.json"}}\n')
        # A display of our own, its number told on a pipe.
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as told:
            number = told.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        cls.display = ":" + number
        # Wine's desktop process draws on the display of the program that
        # started the prefix's session: let an earlier session end first.
        subprocess.run([WINESERVER, "--wait"], env=dict(os.environ, WINEPREFIX=PREFIX), check=False)
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.xvfb.kill()
        cls.xvfb.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    def start(self, steps: list, start_ms: int = 60000) -> Run:
        type(self).runs += 1
        script = os.path.join(self.root, f"script{self.runs}.txt")
        record = os.path.join(self.root, f"record{self.runs}.txt")
        with open(script, "w", encoding="utf-8") as out:
            out.write("\n".join(steps) + "\n")
        env = dict(os.environ, DISPLAY=self.display, MORVANE_STAND_IN_SCRIPT=windows_path(script),
                   MORVANE_STAND_IN_RECORD=windows_path(record), MORVANE_STAND_IN_START_MS=str(start_ms))
        began = time.monotonic()
        try:
            status = subprocess.run([WINE_RUN, os.path.join(self.folder, "morvane-launcher.exe")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120).returncode
        except subprocess.TimeoutExpired:
            status = None
        seconds = time.monotonic() - began
        lines = []
        if os.path.exists(record):
            with open(record, encoding="utf-8", errors="replace") as got:
                lines = [line.rstrip("\n").split("\t") for line in got]
        run = Run(status, seconds, lines, steps)
        self.assertIsNotNone(status, f"the launcher still ran after 120 s; {run}")
        self.assertNotIn(status, (97, 98), f"the stand-in's script got stuck; {run}")
        return run

    def set_dpi(self, dpi):
        """The prefix's screen DPI for the launchers started next (None: Wine's default)."""
        key = r"HKCU\Control Panel\Desktop"
        command = (["reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"] if dpi
                   else ["reg", "delete", key, "/v", "LogPixels", "/f"])
        subprocess.run([WINE_RUN, *command], env=dict(os.environ, DISPLAY=self.display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)

    def assertClean(self, run: Run):
        """Closed by the player: status 0, no message box, and every step of
        the script done (a fault swallowed by the loop stops them)."""
        self.assertEqual(run.of("message-box"), [], run)
        self.assertEqual(run.status, 0, run)
        self.assertEqual([fields[0] for fields in run.of("step-done")], run.steps, run)

    # ---- What the shell sets up ------------------------------------------------

    def test_start_sets_up_a_locked_down_view_in_a_pinned_window(self):
        run = self.start(START + ["window", "close"])
        self.assertClean(run)
        settings = {name: value for name, value in run.of("setting")}
        for name, value in [("AreDevToolsEnabled", "0"), ("AreDefaultContextMenusEnabled", "0"),
                            ("AreBrowserAcceleratorKeysEnabled", "0"), ("IsWebMessageEnabled", "1"),
                            ("IsStatusBarEnabled", "0"), ("IsZoomControlEnabled", "0"),
                            ("AreDefaultScriptDialogsEnabled", "0"), ("IsPasswordAutosaveEnabled", "0"),
                            ("IsGeneralAutofillEnabled", "0"), ("IsPinchZoomEnabled", "0"),
                            ("IsSwipeNavigationEnabled", "0")]:
            self.assertEqual(settings.get(name), value, name)
        self.assertIn([ORIGIN + "/*", "0"], run.of("filter"))  # every resource context
        handlers = [fields[0] for fields in run.of("handler")]
        for name in ("WebResourceRequested", "WebMessageReceived", "NewWindowRequested", "NavigationStarting",
                     "FrameNavigationStarting", "ProcessFailed", "DownloadStarting", "PermissionRequested"):
            self.assertIn(name, handlers)
        self.assertEqual(run.of("external-drop"), [["0"]])
        self.assertEqual(run.of("navigate"), [[START_URL]])
        # The bridge is in place before the first document.
        names = [line[0] for line in run.lines]
        self.assertLess(names.index("script"), names.index("navigate"))
        width, height, client_width, client_height, dpi, style, state = run.of("window")[0]
        self.assertEqual((width, height, dpi, state), ("900", "572", "96", "normal"))
        self.assertEqual(run.of("bounds")[-1], ["0", "0", client_width, client_height])
        style = int(style, 16)
        self.assertFalse(style & 0x00010000, "WS_MAXIMIZEBOX")
        self.assertTrue(style & 0x00020000, "WS_MINIMIZEBOX")

    def test_no_white_frame_and_nothing_kept_between_starts(self):
        run = self.start(START + ["close"])
        self.assertClean(run)
        # The colour is the environment's from its start, not only the
        # controller's once it exists.
        folder, background = run.of("environment-requested")[0]
        self.assertEqual(background, "background=" + PAGE_BACKGROUND)
        self.assertIn([PAGE_BACKGROUND], run.of("background"))
        # Cookies, cache and storage of the page live in an InPrivate profile.
        self.assertEqual(run.of("controller-requested"), [["in-private=1"]])

    # ---- What the browser asks ---------------------------------------------------

    def test_page_files_with_their_policy_and_404_elsewhere(self):
        cases = [  # uri, status, page file or None
            (START_URL, 200, "index.html"),
            (ORIGIN + "/main.js?v=2#top", 200, "main.js"),
            (ORIGIN + "/styles.css", 200, "styles.css"),
            (ORIGIN + "/", 404, None),
            (ORIGIN + "/BRIDGE.md", 404, None),
            (ORIGIN + "/../index.html", 404, None),
            ("https://morvane.localhost.evil.example/index.html", 404, None),
            ("https://example.com/index.html", 404, None),
        ]
        run = self.start(START + [f"request {uri}" for uri, _, _ in cases] + ["close"])
        self.assertClean(run)
        responses = {fields[0]: fields[1:] for fields in run.of("response")}
        for uri, status, file in cases:
            with self.subTest(uri=uri):
                got_status, reason, headers, body_file = responses[uri]
                self.assertEqual(int(got_status), status)
                header_lines = headers.split("\\r\\n")
                self.assertIn("Content-Security-Policy: " + CSP, header_lines)
                self.assertIn("Cache-Control: no-store", header_lines)
                with open(linux_path(body_file), "rb") as got:
                    body = got.read()
                if file:
                    with open(os.path.join(PAGE_DIR, file), "rb") as want:
                        self.assertEqual(body, want.read())
                else:
                    self.assertEqual(reason, "Not Found")

    def test_web_messages_heard_only_from_the_bridge_of_our_page(self):
        run = self.start(START + [
            f"message {START_URL} {call(1, 'get_config')}",
            f"message {START_URL} {call(2, 'get_config', token='0' * 32)}",
            f"message https://evil.example/ {call(3, 'get_config')}",
            # A child frame of another origin, whose messages carry its own address.
            f"message https://ads.example/frame.html {call(4, 'get_config', token='')}",
            f"message {START_URL} not json",
            f"message {START_URL} {call(5, 'no_such_command')}",
            "wait-post \"reply\":5,", "wait-post \"reply\":1,", "close"])
        self.assertClean(run)
        self.assertIn('"ok":true', run.replies(1)[0])
        # Commands of the main thread (a game start, a link) run from the
        # message loop, not inside the runtime's handler.
        self.assertIn([run.replies(1)[0], "from-loop"], run.of("post"))
        self.assertIn("Refused: the message did not come from the launcher page", run.replies(2)[0])
        self.assertEqual(run.replies(3), [])
        self.assertEqual(run.replies(4), [])
        self.assertIn('"ok":false', run.replies(5)[0])
        self.assertEqual(len(run.posts()), 3, run)

    def test_navigations_new_windows_downloads_and_permissions_refused(self):
        run = self.start(START + [
            "top-navigation https://evil.example/",
            f"top-navigation {ORIGIN}/index.html",
            "frame-navigation https://evil.example/frame.html",
            "frame-navigation file:///C:/windows/win.ini",
            f"frame-navigation {ORIGIN}/index.html",
            "new-window file:///C:/windows/win.ini user",
            f"new-window {START_URL} script",
            "download", "permission 1", "permission 2", "permission 3", "permission 5", "close"])
        self.assertClean(run)
        self.assertEqual(run.of("top-navigation"), [["https://evil.example/", "cancelled"],
                                                    [ORIGIN + "/index.html", "allowed"]])
        self.assertEqual(run.of("frame-navigation"), [["https://evil.example/frame.html", "cancelled"],
                                                      ["file:///C:/windows/win.ini", "cancelled"],
                                                      [ORIGIN + "/index.html", "allowed"]])
        # No second window ever: the shell handles every request itself.
        self.assertEqual([state for _, state in run.of("new-window")], ["handled", "handled"])
        self.assertEqual(run.of("download"), [["cancelled", "handled"]])
        # COREWEBVIEW2_PERMISSION_STATE_DENY is 2.
        self.assertEqual(run.of("permission"), [["1", "2"], ["2", "2"], ["3", "2"], ["5", "2"]])


    # ---- Start-up: closed early, callbacks late or never -----------------------------

    def test_closed_at_each_stage_of_the_start(self):
        stages = {
            "before the environment": ["close", "environment ok"],
            "before the controller": ["environment ok", "close", "controller ok"],
            "before the first navigation": ["environment ok", "controller ok", "close"],
            "with the page shown": START + ["close"],
            "with callbacks that never come": ["sleep 500", "close"],
        }
        for stage, steps in stages.items():
            with self.subTest(stage=stage):
                self.assertClean(self.start(steps))

    def test_a_start_that_never_completes_ends_with_the_fatal_box(self):
        stages = {
            "environment": ["sleep 8000", "close"],
            "controller": ["environment ok", "sleep 8000", "close"],
            "bridge script": ["hold-scripts", "environment ok", "controller ok", "sleep 8000", "close"],
        }
        for stage, steps in stages.items():
            with self.subTest(never=stage):
                run = self.start(steps, start_ms=1500)
                boxes = run.of("message-box")
                self.assertEqual(len(boxes), 1, run)
                self.assertIn("could not start", boxes[0][1])
                self.assertEqual(run.status, 1, run)
                self.assertLess(run.seconds, 30)

    def test_fatal_boxes_are_shown_from_the_message_loop(self):
        for steps in (["environment fail"], ["environment ok", "controller fail"]):
            with self.subTest(steps=steps):
                run = self.start(steps)
                boxes = run.of("message-box")
                self.assertEqual(len(boxes), 1, run)
                self.assertEqual(boxes[0][0], "from-loop", run)
                self.assertEqual(run.status, 1, run)

    # ---- Failures of the browser's processes -----------------------------------------

    def test_render_process_failure_mid_run_keeps_the_run_and_drops_old_answers(self):
        run = self.start(START + [
            f"message {START_URL} {call(1, 'apply_updates')}",
            "sleep 300",
            "process-failed render",
            "wait-navigate 2",
            # The reloaded page numbers its calls from 1 again.
            f"message {START_URL} {call(1, 'check_updates')}",
            "wait-post \"reply\":1,",
            f"message {START_URL} {call(2, 'join_update')}",
            "wait-post \"reply\":2,",
            "sleep 1000", "close"])
        self.assertClean(run)
        self.assertEqual(run.of("reload"), [[START_URL]])
        after = run.after("process-failed render")
        # Only the new page's own call 1 is answered; the run's answer to the
        # old page's call 1 does not settle it.
        self.assertEqual(len(after.replies(1)), 1, run)
        self.assertIn('"run_in_flight":true', after.replies(1)[0])
        # The new page joined the run and got its answer.
        self.assertEqual(len(after.replies(2)), 1, run)
        self.assertIn('"ok":false', after.replies(2)[0])

    def test_browser_process_failure_starts_the_view_again_and_keeps_the_run(self):
        run = self.start(START + [
            f"message {START_URL} {call(1, 'apply_updates')}",
            "sleep 300",
            "process-failed browser",
            "wait-environment 2",
            "environment ok", "controller ok", "wait-navigate 1",
            f"message {START_URL} {call(1, 'check_updates')}",
            "wait-post \"reply\":1,",
            f"message {START_URL} {call(2, 'join_update')}",
            "wait-post \"reply\":2,",
            "sleep 1000", "close"])
        self.assertClean(run)
        self.assertEqual(len(run.of("environment-requested")), 2, run)
        self.assertEqual(run.of("navigate"), [[START_URL], [START_URL]])
        self.assertGreaterEqual(len(run.of("controller-closed")), 1, run)
        after = run.after("process-failed browser")
        self.assertEqual(len(after.replies(1)), 1, run)
        self.assertIn('"run_in_flight":true', after.replies(1)[0])
        self.assertEqual(len(after.replies(2)), 1, run)

    # ---- The window -----------------------------------------------------------------------

    def test_size_is_pinned_against_snapping_and_maximizing(self):
        run = self.start(START + ["window", "resize 500 300", "window", "resize 1280 800", "window",
                                  "syscommand maximize", "sleep 300", "window", "show maximize", "window", "close"])
        self.assertClean(run)
        sizes = [(width, height, state) for width, height, *_, state in run.of("window")]
        self.assertEqual(sizes, [("900", "572", "normal")] * 5)

    def test_size_at_each_dpi(self):
        for dpi, size in ((96, ("900", "572")), (144, ("1350", "858"))):
            with self.subTest(dpi=dpi):
                self.set_dpi(dpi)
                try:
                    run = self.start(START + ["window", "resize 500 300", "window", "close"])
                finally:
                    self.set_dpi(None)
                self.assertClean(run)
                for width, height, client_width, client_height, got_dpi, *_ in run.of("window"):
                    self.assertEqual((width, height, got_dpi), size + (str(dpi),), run)
                    # No frame is drawn: the page fills the window.
                    self.assertEqual((client_width, client_height), size, run)
                self.assertEqual(run.of("bounds")[-1], ["0", "0", *size])

    def test_focus_moves_into_the_view_at_start_on_activation_and_restore(self):
        # Wine activates the window it restores, so the focus after "show
        # restore" comes from the activation as well: the restore's own call
        # is checked on Windows only (docs/windows-checklist.md, row 7).
        run = self.start(START + ["sleep 200", "show minimize", "show restore", "sleep 250", "activate", "close"])
        self.assertClean(run)
        self.assertTrue(run.before("show minimize").of("focus"), f"no focus at start; {run}")
        self.assertTrue(run.after("show minimize").before("activate").of("focus"), f"no focus on restore; {run}")
        self.assertTrue(run.after("sleep 250").of("focus"), f"no focus on activation; {run}")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

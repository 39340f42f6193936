"""The shipped launcher in a real window under its own Xvfb: geometry, frame,
dragging, closing, start failures. Needs MORVANE_LAUNCHER (the program) and
MORVANE_BUILD_DIR (where the screenshot goes)."""

import ctypes
import hashlib
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import (SCREEN_HEIGHT, SCREEN_WIDTH, PatchServer, Stream, WindowManager, Workspace, Xvfb, average_colour,
                     button_look, children_of, drag, find_windows, free_port, geometry, process_name, read_text,
                     screenshot, wait_for, wait_for_window, x_env, xdotool, xprop)

LAUNCHER = os.environ["MORVANE_LAUNCHER"]
BUILD_DIR = os.environ["MORVANE_BUILD_DIR"]
WIDTH, HEIGHT = 900, 572
# A point on the title bar itself (between the brand and the window buttons)
# and the close button, relative to the window.
TITLE_BAR = (450, 18)
CLOSE_BUTTON = (875, 19)
MINIMIZE_BUTTON = (839, 19)
PLAY_BUTTON = (765, 492)
# A strip at the play button's left end, clear of its label: (x, y, width, height).
PLAY_BUTTON_STRIP = (666, 472, 24, 40)


def web_process(launcher_pid):
    helpers = [pid for pid in children_of(launcher_pid) if process_name(pid) == "WebKitWebProces"]
    assert len(helpers) == 1, helpers
    return helpers[0]


class FileOpens:
    """Names of the files opened in one folder from now on (inotify), so a
    test can tell that the host read a file without a window to look at."""
    IN_OPEN = 0x20

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(folder), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify: " + os.strerror(ctypes.get_errno()))
        self.names = []

    def read(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return self.names
        at = 0
        while at + 16 <= len(data):
            length = int.from_bytes(data[at + 12:at + 16], "little")
            self.names.append(data[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length
        return self.names

    def close(self):
        os.close(self.fd)


def play_button_look(display, window):
    return button_look(average_colour(display, window, *PLAY_BUTTON_STRIP))


def click_until_gone(display, window, process, origin=None):
    """Clicks PLAY until the launcher ends (it is enabled once the page has
    the check's answer). `origin`: the window's corner when the caller has
    it already; asking X again fails once the window is gone."""
    if process.poll() is not None:
        return
    x, y = origin if origin else geometry(display, window)[:2]

    def clicked():
        xdotool(display, "mousemove", x + PLAY_BUTTON[0], y + PLAY_BUTTON[1], "click", 1)
        try:
            process.wait(1)
            return True
        except subprocess.TimeoutExpired:
            return False
    wait_for(clicked, 30, interval=0, what="the launcher to end")


class LauncherWindowTest(unittest.TestCase):
    """One launcher for the whole class: it starts slowly enough under
    software rendering that each check should not pay for it again."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb().__enter__()
        cls.server = PatchServer({"/patcher/manifest.json": json.dumps({"patches": []}).encode()}).__enter__()
        cls.workspace = Workspace(LAUNCHER, {"manifest_url": cls.server.url("/patcher/manifest.json")})
        # A release launcher must not open an inspector server, whatever the environment says.
        cls.inspector_port = free_port()
        env = dict(cls.workspace.env, DISPLAY=cls.xvfb.display,
                   WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{cls.inspector_port}",
                   WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{cls.inspector_port + 1}")
        cls.process = subprocess.Popen([cls.workspace.binary], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
        cls.window = wait_for_window(cls.xvfb.display, cls.process)
        # The page is up and its bridge works once it has asked for the update check.
        wait_for(lambda: "/patcher/manifest.json" in cls.server.requests, 30, what="the page's update check")

    @classmethod
    def tearDownClass(cls):
        if cls.process.poll() is None:
            cls.process.send_signal(signal.SIGTERM)
            cls.process.wait(10)
        cls.server.__exit__(None, None, None)
        cls.xvfb.__exit__(None, None, None)
        cls.workspace.remove()

    def press_and_move(self, start, delta):
        x, y, _, _ = geometry(self.xvfb.display, self.window)
        drag(self.xvfb.display, (x + start[0], y + start[1]), delta)

    def test_1_window_is_900_by_572_centred_without_frame(self):
        x, y, width, height = geometry(self.xvfb.display, self.window)
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        self.assertEqual((x, y), ((SCREEN_WIDTH - WIDTH) // 2, (SCREEN_HEIGHT - HEIGHT) // 2))
        # Motif hints: functions and decorations given; move, minimize and
        # close only (0x2c: no resize, no maximize); no decorations at all.
        self.assertIn("= 0x3, 0x2c, 0x0", xprop(self.xvfb.display, self.window, "_MOTIF_WM_HINTS"))
        hints = xprop(self.xvfb.display, self.window, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 900 by 572", hints)
        self.assertIn("maximum size: 900 by 572", hints)
        self.assertIn("Icon (32 x 32)", xprop(self.xvfb.display, self.window, "_NET_WM_ICON"))
        self.assertEqual(len(find_windows(self.xvfb.display)), 1)
        screenshot(self.xvfb.display, self.window, os.path.join(BUILD_DIR, "screenshots", "launcher-window.png"))

    def test_2_dragging_the_title_bar_moves_the_window(self):
        before = geometry(self.xvfb.display, self.window)
        self.press_and_move(TITLE_BAR, (-120, 60))
        after = wait_for(lambda: (g := geometry(self.xvfb.display, self.window)) != before and g, 5,
                         what="the window to move")
        self.assertEqual((after[0] - before[0], after[1] - before[1]), (-120, 60))
        self.assertEqual(after[2:], (WIDTH, HEIGHT))

    def test_3_pressing_a_button_in_the_title_bar_does_not_drag(self):
        before = geometry(self.xvfb.display, self.window)
        # Released away from the button, so it is not a click either.
        self.press_and_move(MINIMIZE_BUTTON, (-200, 100))
        self.assertEqual(geometry(self.xvfb.display, self.window), before)

    def test_4_double_click_on_the_title_bar_changes_nothing(self):
        before = geometry(self.xvfb.display, self.window)
        x, y, _, _ = before
        xdotool(self.xvfb.display, "mousemove", x + TITLE_BAR[0], y + TITLE_BAR[1], "click", "--repeat", 2,
                "--delay", 80, 1)
        xdotool(self.xvfb.display, "sleep", 0.5)
        self.assertEqual(geometry(self.xvfb.display, self.window), before)

    def test_4c_the_page_comes_back_after_its_process_dies(self):
        checks = self.server.requests.count("/patcher/manifest.json")
        os.kill(web_process(self.process.pid), signal.SIGKILL)
        # The reloaded page boots again and asks for the update check again.
        wait_for(lambda: self.server.requests.count("/patcher/manifest.json") > checks, 30,
                 what="the page to come back")
        self.assertIsNone(self.process.poll())

    @unittest.skipUnless(os.environ.get("MORVANE_RELEASE_BUILD") == "1", "debug builds keep the inspector")
    def test_4b_release_build_ignores_inspector_variables(self):
        for port in (self.inspector_port, self.inspector_port + 1):
            with socket.socket() as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, f"something listens on {port}")

    def test_5_close_button_ends_the_program_with_status_0(self):
        x, y, _, _ = geometry(self.xvfb.display, self.window)
        xdotool(self.xvfb.display, "mousemove", x + CLOSE_BUTTON[0], y + CLOSE_BUTTON[1], "click", 1)
        self.assertEqual(self.process.wait(15), 0)
        self.assertEqual(self.process.stderr.read(), "")


class UnderAWindowManagerTest(unittest.TestCase):
    """The same window with a window manager running, as on a desktop."""

    def test_frameless_centred_movable_minimizable_and_nothing_else(self):
        with Xvfb() as xvfb, WindowManager(xvfb.display), PatchServer({"/m.json": b'{"patches":[]}'}) as server:
            workspace = Workspace(LAUNCHER, {"manifest_url": server.url("/m.json")})
            process = subprocess.Popen([workspace.binary], env=dict(workspace.env, DISPLAY=xvfb.display))
            try:
                window = wait_for_window(xvfb.display, process)
                wait_for(lambda: "/m.json" in server.requests, 30, what="the page's update check")
                x, y, width, height = geometry(xvfb.display, window)
                self.assertEqual((x, y, width, height),
                                 ((SCREEN_WIDTH - WIDTH) // 2, (SCREEN_HEIGHT - HEIGHT) // 2, WIDTH, HEIGHT))
                self.assertIn("= 0, 0, 0, 0", xprop(xvfb.display, window, "_NET_FRAME_EXTENTS"))
                actions = xprop(xvfb.display, window, "_NET_WM_ALLOWED_ACTIONS")
                for allowed in ("_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"):
                    self.assertIn(allowed, actions)
                for refused in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                "_NET_WM_ACTION_MAXIMIZE_VERT"):
                    self.assertNotIn(refused, actions)

                # Dragging goes through the window manager's own move here.
                drag(xvfb.display, (x + TITLE_BAR[0], y + TITLE_BAR[1]), (-100, 60))
                moved = wait_for(lambda: (g := geometry(xvfb.display, window))[:2] != (x, y) and g, 5,
                                 what="the window to move")
                self.assertEqual((moved[0] - x, moved[1] - y), (-100, 60))

                xdotool(xvfb.display, "mousemove", moved[0] + MINIMIZE_BUTTON[0], moved[1] + MINIMIZE_BUTTON[1],
                        "click", 1)
                wait_for(lambda: "Iconic" in xprop(xvfb.display, window, "WM_STATE"), 10, what="the window to minimize")
                self.assertIsNone(process.poll())
            finally:
                process.terminate()
                process.wait(10)
                workspace.remove()


class CloseWhileCheckingTest(unittest.TestCase):
    def test_closing_during_a_stalled_update_check_still_ends_with_status_0(self):
        release = threading.Event()

        def stalled_manifest():
            release.wait(60)
            return b'{"patches":[]}'

        with Xvfb() as xvfb, PatchServer({"/m.json": stalled_manifest}) as server:
            workspace = Workspace(LAUNCHER, {"manifest_url": server.url("/m.json")})
            process = subprocess.Popen([workspace.binary], env=dict(workspace.env, DISPLAY=xvfb.display),
                                       stderr=subprocess.PIPE, text=True)
            try:
                window = wait_for_window(xvfb.display, process)
                # The check's worker now waits on the server.
                wait_for(lambda: "/m.json" in server.requests, 30, what="the page's update check")
                x, y, _, _ = geometry(xvfb.display, window)
                xdotool(xvfb.display, "mousemove", x + CLOSE_BUTTON[0], y + CLOSE_BUTTON[1], "click", 1)
                self.assertEqual(process.wait(15), 0)
                self.assertEqual(process.stderr.read(), "")
            finally:
                release.set()
                if process.poll() is None:
                    process.kill()
                    process.wait()
                workspace.remove()


class PlayTest(unittest.TestCase):
    def test_play_starts_the_game_detached_and_the_launcher_ends_with_status_0(self):
        with Xvfb() as xvfb, PatchServer({"/m.json": b'{"patches":[]}'}) as server:
            workspace = Workspace(LAUNCHER, {"manifest_url": server.url("/m.json"), "game_args": ["-1rag1"]})
            try:
                record = os.path.join(workspace.root, "game-record.txt")
                game = os.path.join(workspace.launcher_dir, "MorvaneRO.exe")
                with open(game, "w") as f:
                    # The game outlives the launcher: it waits, then records its parent.
                    f.write(f"#!/bin/sh\nsleep 1\necho \"$1 $(cut -d' ' -f4 /proc/$$/stat)\" > '{record}.tmp'\n"
                            f"mv '{record}.tmp' '{record}'\n")
                os.chmod(game, 0o755)
                process = subprocess.Popen([workspace.binary], env=dict(workspace.env, DISPLAY=xvfb.display))
                try:
                    window = wait_for_window(xvfb.display, process)
                    wait_for(lambda: "/m.json" in server.requests, 30, what="the page's update check")
                    click_until_gone(xvfb.display, window, process)
                    self.assertEqual(process.returncode, 0)
                    argument, parent = wait_for(lambda: read_text(record).split(), 10, what="the game's record")
                    self.assertEqual(argument, "-1rag1")
                    self.assertNotEqual(int(parent), process.pid)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            finally:
                workspace.remove()

    def test_the_game_gets_neither_the_launchers_variables_nor_its_descriptors(self):
        """Started with its standard descriptors closed, the launcher's own
        files and sockets take those slots; the game must get /dev/null there,
        and none of the variables the launcher sets for itself."""
        with Xvfb() as xvfb, PatchServer({"/m.json": b'{"patches":[]}'}) as server:
            workspace = Workspace(LAUNCHER, {"manifest_url": server.url("/m.json")})
            try:
                record = os.path.join(workspace.root, "game-record.txt")
                game = os.path.join(workspace.launcher_dir, "MorvaneRO.exe")
                with open(game, "w") as f:
                    # The descriptors are listed before any redirection: the shell
                    # redirects its own standard output for a built-in command.
                    f.write(f"#!/bin/sh\nfds=$(ls -l /proc/$$/fd/)\nprintf '%s\\n' \"$fds\" > '{record}.tmp'\n"
                            f"env >> '{record}.tmp'\nmv '{record}.tmp' '{record}'\n")
                os.chmod(game, 0o755)
                env = dict(workspace.env, DISPLAY=xvfb.display, MORVANE_TEST_GIVEN="kept")
                env.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
                process = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" <&- >&- 2>&-', workspace.binary], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                try:
                    window = wait_for_window(xvfb.display, process)
                    wait_for(lambda: "/m.json" in server.requests, 30, what="the page's update check")
                    click_until_gone(xvfb.display, window, process)
                    self.assertEqual(process.returncode, 0)
                    text = wait_for(lambda: read_text(record), 10, what="the game's record")
                    self.assertIn("MORVANE_TEST_GIVEN=kept\n", text)
                    self.assertNotIn("WEBKIT_DISABLE_DMABUF_RENDERER", text)
                    slots = {line.split(" -> ")[0].split()[-1]: line.split(" -> ")[1]
                             for line in text.splitlines() if " -> " in line}
                    for slot in ("0", "1", "2"):
                        self.assertEqual(slots.get(slot), "/dev/null", f"descriptor {slot} in\n{text}")
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            finally:
                workspace.remove()


class UpdateWhileThePageDiesTest(unittest.TestCase):
    """The page's process is killed during an update run; the host brings the
    page back. The reloaded page must learn of the run from the host, join it
    without asking the server anything, and no second run may start beside
    the first."""

    def test_the_reloaded_page_joins_the_run_in_flight(self):
        patch = bytes(range(256)) * 8192  # 2 MiB: a download event every 512 KiB
        gates = [threading.Event(), threading.Event()]

        def pieces():
            yield patch[:600 << 10]
            gates[0].wait(60)
            yield patch[600 << 10:1300 << 10]
            gates[1].wait(60)
            yield patch[1300 << 10:]

        manifest = {"patches": [{"seq": 1, "name": "big.grf", "sha256": hashlib.sha256(patch).hexdigest(),
                                 "size": len(patch)}]}
        routes = {"/p/manifest.json": json.dumps(manifest).encode(),
                  "/p/big.grf": lambda: Stream(len(patch), pieces())}
        opens = None
        with Xvfb() as xvfb, PatchServer(routes) as server:
            workspace = Workspace(LAUNCHER, {})
            game_dir = os.path.join(workspace.root, "game")
            os.makedirs(game_dir)
            record = os.path.join(workspace.root, "game-record.txt")
            with open(os.path.join(game_dir, "MorvaneRO.exe"), "w") as f:
                f.write(f"#!/bin/sh\necho started > '{record}'\n")
            os.chmod(os.path.join(game_dir, "MorvaneRO.exe"), 0o755)
            with open(os.path.join(workspace.launcher_dir, "launcher.json"), "w") as f:
                json.dump({"manifest_url": server.url("/p/manifest.json"), "game_dir": game_dir}, f)
            state = os.path.join(workspace.launcher_dir, "morvane_patch.json")
            with open(state, "w") as f:
                json.dump({"applied_seq": 0}, f)
            process = subprocess.Popen([workspace.binary], env=dict(workspace.env, DISPLAY=xvfb.display),
                                       stderr=subprocess.DEVNULL)
            try:
                window = wait_for_window(xvfb.display, process)
                x, y, _, _ = geometry(xvfb.display, window)
                look = lambda: play_button_look(xvfb.display, window)
                wait_for(lambda: look() == "gold bright", 30, interval=0.2, what="UPDATE")

                def click():
                    xdotool(xvfb.display, "mousemove", x + PLAY_BUTTON[0], y + PLAY_BUTTON[1], "click", 1)
                click()
                wait_for(lambda: "/p/big.grf" in server.requests, 30, what="the download")
                checks = server.requests.count("/p/manifest.json")
                # From here on, only the reloaded page's update check opens the
                # patch state: the run reads it before its download and writes
                # it (through a temporary file) after its install.
                opens = FileOpens(workspace.launcher_dir)
                old_web_process = web_process(process.pid)
                os.kill(old_web_process, signal.SIGKILL)
                wait_for(lambda: "morvane_patch.json" in opens.read(), 60, interval=0.1,
                         what="the reloaded page's update check")
                # The host answered that check with the run in flight: the page
                # shows the run with its button disabled. No click here: X and
                # the web process hand a click on asynchronously, so on a busy
                # machine it can arrive after the run has ended and rightly
                # start the game (the page tests click the disabled button).
                wait_for(lambda: look() == "gold greyed", 30, interval=0.2, what="the page to show the run")
                self.assertNotEqual(web_process(process.pid), old_web_process)
                gates[0].set()
                gates[1].set()
                wait_for(lambda: json.loads(read_text(state) or "{}").get("applied_seq") == 1, 30,
                         what="the patch to be recorded")
                # The run's answer reaches the page through its join: PLAY.
                wait_for(lambda: look() == "teal bright", 30, interval=0.2, what="PLAY")
                click_until_gone(xvfb.display, window, process, (x, y))
                self.assertEqual(process.returncode, 0)
                wait_for(lambda: read_text(record), 10, what="the game")
                # One run, and the reloaded page asked the server nothing.
                self.assertEqual(server.requests.count("/p/big.grf"), 1, server.requests)
                self.assertEqual(server.requests.count("/p/manifest.json"), checks, server.requests)
                with open(os.path.join(game_dir, "big.grf"), "rb") as f:
                    self.assertEqual(f.read(), patch)
            finally:
                for gate in gates:
                    gate.set()
                if opens:
                    opens.close()
                if process.poll() is None:
                    process.kill()
                    process.wait()
                workspace.remove()


class StartFailureTest(unittest.TestCase):
    def run_launcher(self, args, env):
        return subprocess.run([LAUNCHER, *args], env=env, capture_output=True, text=True, timeout=30)

    def test_without_a_display_it_reports_one_line_and_writes_nothing(self):
        workspace = Workspace(LAUNCHER, {})
        try:
            env = dict(workspace.env)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            result = subprocess.run([workspace.binary], env=env, capture_output=True, text=True, timeout=30)
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "morvane-launcher: cannot open the display\n")
            self.assertEqual(workspace.files_written_under_home(), [])
            self.assertEqual(sorted(os.listdir(workspace.launcher_dir)), ["launcher.json", "morvane-launcher"])
        finally:
            workspace.remove()

    def test_command_line_options_are_refused(self):
        result = self.run_launcher(["--help"], dict(os.environ, DISPLAY=":0"))
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, 'morvane-launcher: takes no command-line options (got "--help")\n')


class TwoCopiesTest(unittest.TestCase):
    def test_a_second_copy_opens_a_second_independent_window(self):
        with Xvfb() as xvfb:
            env = dict(x_env(xvfb.display), NO_AT_BRIDGE="1")
            logs = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
            first = subprocess.Popen([LAUNCHER], env=env, stderr=logs[0])
            second = subprocess.Popen([LAUNCHER], env=env, stderr=logs[1])

            def both_shown():
                # A copy that ends early fails the test at once, with what it said.
                for p, log in zip((first, second), logs):
                    if p.poll() is not None:
                        log.seek(0)
                        raise RuntimeError(f"a copy ended with status {p.returncode}: {log.read().decode()!r}")
                return len(find_windows(xvfb.display)) == 2

            try:
                wait_for(both_shown, 60, what="two windows")
                first.terminate()
                self.assertEqual(first.wait(10), -signal.SIGTERM)
                self.assertIsNone(second.poll())
                wait_for(lambda: len(find_windows(xvfb.display)) == 1, 10, what="one window left")
            finally:
                for p in (first, second):
                    if p.poll() is None:
                        p.terminate()
                        p.wait(10)
                for log in logs:
                    log.close()


if __name__ == "__main__":
    unittest.main()

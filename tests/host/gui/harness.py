"""Helpers for the real-window tests: an Xvfb display of the test's own, a
loopback patch server, a desktop whose default handler records what it is
asked to open, a launcher installed into a temporary folder, X queries, and a
small W3C WebDriver client for WebKitWebDriver.

Everything is bounded in time and stops what it started, by process id."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
WINDOW_TITLE = "MorvaneRO Launcher"


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stop(process):
    """Asks a helper program to end, and kills it when it does not within 5 s."""
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Xvfb:
    """An X server on a free display number, chosen by the server itself. It
    never resets: a server resets when its last client leaves, and refuses
    whoever connects meanwhile (the launcher, while a poll's xdotool ends)."""

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        stop(self.process)


class WindowManager:
    """Openbox on a display: a window manager that honours the frame and
    function hints, so minimizing and frameless windows can be checked."""

    def __init__(self, display):
        self.display = display

    def __enter__(self):
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=x_env(self.display),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "window id" in xprop(self.display, "root", "_NET_SUPPORTING_WM_CHECK"), 10,
                 what="the window manager")
        return self

    def __exit__(self, *exc):
        stop(self.process)


class Stream:
    """A body sent in pieces as `chunks` yields them (each one flushed), with
    `length` announced up front: a download the test can hold half-way."""

    def __init__(self, length, chunks):
        self.length = length
        self.chunks = chunks


class PatchServer:
    """An HTTP server on 127.0.0.1 serving bodies by path, recording requests.
    A body may be a function, called on the request's own thread, and may be
    a Stream."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.routes.get(self.path)
                if callable(body):
                    body = body()
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                if isinstance(body, Stream):
                    self.send_header("Content-Length", str(body.length))
                    self.end_headers()
                    for chunk in body.chunks:
                        self.wfile.write(chunk)
                        self.wfile.flush()
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # A client that went away mid-answer (a launcher that was
                # closed) is expected here, not a failure of the server.
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class Workspace:
    """A temporary folder holding a launcher copy with its launcher.json, a
    game folder, and a desktop whose https: and folder handler appends each
    address to opened.log."""

    def __init__(self, binary, config):
        self.root = tempfile.mkdtemp(prefix="morvane-gui-")
        self.launcher_dir = os.path.join(self.root, "launcher")
        os.makedirs(self.launcher_dir)
        self.binary = os.path.join(self.launcher_dir, os.path.basename(binary))
        shutil.copy2(binary, self.binary)
        # The news comes from nowhere unless a test serves it: nothing leaves 127.0.0.1.
        config = {"news_url": f"http://127.0.0.1:{free_port()}/news.json", **config}
        with open(os.path.join(self.launcher_dir, "launcher.json"), "w") as f:
            json.dump(config, f)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.opened_log = os.path.join(self.root, "opened.log")
        data = os.path.join(self.root, "xdg", "data")
        config_dir = os.path.join(self.root, "xdg", "config")
        empty = os.path.join(self.root, "xdg", "empty")
        for d in (os.path.join(data, "applications"), config_dir, empty):
            os.makedirs(d)
        handler = os.path.join(self.root, "handler.sh")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_log}'\n")
        os.chmod(handler, 0o755)
        with open(os.path.join(data, "applications", "recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={handler} %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;inode/directory;\nNoDisplay=true\n")
        with open(os.path.join(config_dir, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                    "x-scheme-handler/http=recorder.desktop\ninode/directory=recorder.desktop\n")
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config_dir,
                        XDG_DATA_DIRS=empty, XDG_CONFIG_DIRS=empty, XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        NO_AT_BRIDGE="1", GSETTINGS_SCHEMA_DIR="/usr/share/glib-2.0/schemas")
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def files_written_under_home(self):
        found = []
        for base, _, files in os.walk(self.home):
            found += [os.path.join(base, name) for name in files]
        return found

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def x_env(display):
    return dict(os.environ, DISPLAY=display)


def find_windows(display, title=WINDOW_TITLE):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=x_env(display),
                            capture_output=True, text=True, timeout=10)
    return [int(line) for line in result.stdout.split()]


def wait_for_window(display, process, timeout=60):
    """The launcher's one window once it is visible. Fails at once, with the
    program's status, if the program ends first."""
    def shown():
        if process.poll() is not None:
            said = process.stderr.read().strip() if process.stderr else ""
            raise RuntimeError(f"the launcher ended with status {process.returncode} before showing its window"
                               + (f"; it said: {said}" if said else ""))
        return find_windows(display)
    return wait_for(shown, timeout, what="the launcher window")[0]


def geometry(display, window):
    """(x, y, width, height) of a window, in root coordinates."""
    done = subprocess.run(["xwininfo", "-id", str(window)], env=x_env(display), capture_output=True, text=True,
                          timeout=10)
    if done.returncode != 0 or "Absolute upper-left X" not in done.stdout:
        raise AssertionError(f"xwininfo could not read window {window} (status {done.returncode}): "
                             f"{done.stderr.strip() or done.stdout.strip()}")
    out = done.stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            fields[key.strip()] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
            int(fields["Height"]))


def xprop(display, window, prop):
    """xprop's text for `prop` of `window` (a window id, or "root")."""
    target = ["-root"] if window == "root" else ["-id", str(window)]
    return subprocess.run(["xprop", *target, prop], env=x_env(display), capture_output=True, text=True,
                          timeout=10).stdout


def xdotool(display, *args):
    subprocess.run(["xdotool", *map(str, args)], env=x_env(display), check=True, timeout=20)


def drag(display, start, delta):
    """Presses the primary button at `start` (root coordinates), moves by
    `delta` in steps over about two seconds, and releases. The page asks for
    the window drag only after the press has gone through the web process, so
    the motion is spread out and ends with a last nudge: on a busy machine the
    drag may begin late, and it follows only the motion that comes after."""
    sx, sy = start
    steps = ["mousemove", sx, sy, "mousedown", 1, "sleep", 0.3]
    for i in range(1, 9):
        steps += ["mousemove", sx + delta[0] * i // 8, sy + delta[1] * i // 8, "sleep", 0.25]
    tx, ty = sx + delta[0], sy + delta[1]
    steps += ["mousemove", tx + 1, ty, "sleep", 0.2, "mousemove", tx, ty, "sleep", 0.3, "mouseup", 1]
    xdotool(display, *steps)


def screenshot(display, window, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["import", "-window", str(window), path], env=x_env(display), check=True, timeout=30)


def average_colour(display, window, x, y, width, height):
    """The mean (r, g, b) of a rectangle of a window, as drawn on the screen."""
    ppm = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=x_env(display), check=True,
                         capture_output=True, timeout=30).stdout
    # Binary PPM: "P6", width, height and the largest value, each after white
    # space, then one white space character and the RGB rows.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    image_width, pixels = int(fields[1]), ppm[pos + 1:]
    sums = [0, 0, 0]
    for row in range(y, y + height):
        start = (row * image_width + x) * 3
        strip = pixels[start:start + width * 3]
        for c in range(3):
            sums[c] += sum(strip[c::3])
    return tuple(round(total / (width * height)) for total in sums)


def button_look(colour):
    """The play button's look from a strip clear of its label: the hue (teal
    to play, gold to update) and whether it is bright (enabled) or greyed."""
    r, g, b = colour
    hue = "gold" if r > b + 10 and r >= g else "teal" if g > r + 10 else "other"
    spread = max(colour) - min(colour)
    state = "bright" if max(colour) > 180 and spread > 90 else "greyed" if max(colour) < 160 and spread < 60 else "unclear"
    return f"{hue} {state}"


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def children_of(pid):
    """The ids of the direct children of process `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, NotADirectoryError, ProcessLookupError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """A W3C WebDriver session on WebKitWebDriver, which starts `binary`
    itself (with the environment given) and attaches through the inspector
    server address it puts into the program's environment."""

    def __init__(self, binary, env):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._ready, 10, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.session = self._request("POST", "/session", caps)["sessionId"]

    def _ready(self):
        try:
            return self._request("GET", "/status")["ready"]
        except (OSError, urllib.error.URLError):
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"WebDriver {method} {path}: {error.read().decode()}") from None

    def command(self, method, path, body=None):
        return self._request(method, f"/session/{self.session}{path}", body)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with `done` as its last argument; returns what it passes to done."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.command("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def element(self, css):
        found = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.command("POST", f"/element/{self.element(css)}/click", {})

    def quit(self):
        try:
            self._request("DELETE", f"/session/{self.session}", timeout=10)
        except (OSError, RuntimeError, urllib.error.URLError):
            pass
        self.driver.terminate()
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()

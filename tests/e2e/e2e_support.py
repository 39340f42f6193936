"""Pieces of the end-to-end tests: the demo with its patch server, an X server
of the test's own, WebKitWebDriver, the window seen through xdotool and
ImageMagick, and byte-for-byte folder comparison.

Every process started here runs in a process group of its own, dies with the
test process (PR_SET_PDEATHSIG) and is stopped by its group id when the test
ends, whichever way it ends. Every wait has a deadline and says what it was
waiting for when it runs out."""

import ctypes
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time
from contextlib import ExitStack
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path

WINDOW_TITLE = "MorvaneRO Launcher"
WINDOW_SIZE = (900, 572)
SCREEN = "1280x800x24"

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # Runs in the child between fork and exec: a test killed by CTest's own
    # time-out must not leave an X server or a launcher behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_for(probe, timeout, what, interval=0.25, seen=None):
    """Calls probe() until it returns something true, and returns that. When
    `timeout` seconds pass first, fails naming `what` and, when `seen` is
    given, what seen() says was last observed."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            last = f"; last seen: {seen()}" if seen else ""
            raise TestFailure(f"timed out after {timeout:.0f} s waiting for {what}{last}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


class Processes:
    """Starts programs and stops them all, by process group, on close()."""

    def __init__(self, log_dir):
        self.log_dir = Path(log_dir)
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.started = []

    def start(self, name, argv, env=None, **kwargs):
        out = open(self.log_dir / f"{name}.log", "wb")
        try:
            process = subprocess.Popen(argv, env=env, stdout=out, stderr=out,
                                       stdin=subprocess.DEVNULL, start_new_session=True,
                                       preexec_fn=_die_with_parent, **kwargs)
        finally:
            out.close()
        self.started.append((name, process))
        return process

    def log_text(self, name):
        try:
            return (self.log_dir / f"{name}.log").read_text(errors="replace")
        except OSError:
            return ""

    def close(self):
        for _, process in reversed(self.started):
            stop_group(process)


def stop_group(process, grace=5):
    """Ends the process and everything in its group: SIGTERM, then SIGKILL.
    Only while the leader is still ours: once it has been reaped, its id may
    belong to someone else."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if process.poll() is not None:
            return
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue
    process.wait()


def pids_running(executable):
    """Process ids whose program is `executable` (zombies excluded)."""
    target = os.path.realpath(executable)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != target:
                continue
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            continue
        if state != "Z":
            found.append(int(entry))
    return found


def start_xvfb(processes):
    """An X server on a display number it picks itself; returns ':N'. With
    -noreset it does not reset, and refuse clients, whenever its last client
    leaves."""
    read_fd, write_fd = os.pipe()
    try:
        process = processes.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN,
                                           "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd])
    finally:
        os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        # The server writes its display number once it accepts clients.
        number = pipe.readline().strip()
    check(number and process.poll() is None,
          f"Xvfb did not start: {processes.log_text('xvfb').strip() or 'no output'}")
    return f":{number}"


def launcher_env(workspace, display):
    """An environment for the launcher that reads and writes nothing of the
    user's: its own HOME and XDG folders, no session bus, no accessibility bus."""
    home = Path(workspace) / "home"
    for sub in ("config", "data", "cache", "runtime"):
        (home / sub).mkdir(parents=True, exist_ok=True)
    (home / "runtime").chmod(0o700)
    env = {key: value for key, value in os.environ.items() if key not in ("DBUS_SESSION_BUS_ADDRESS",
                                                                           "WAYLAND_DISPLAY")}
    env.update(DISPLAY=display, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
               XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
               XDG_RUNTIME_DIR=str(home / "runtime"), NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    return env


# ---- The demo and its patch server ----------------------------------------

def make_demo(script, demo_dir, port, morvane_patch, processes):
    check(Path(script).is_file(), f"the demo generator is missing: {script}")
    result = subprocess.run(["bash", script, str(demo_dir), str(port)], env=dict(os.environ,
                            MORVANE_PATCH=morvane_patch), capture_output=True, text=True, timeout=120)
    (processes.log_dir / "make_demo.log").write_text(result.stdout + result.stderr)
    check(result.returncode == 0, f"make_demo.sh failed ({result.returncode}):\n{result.stdout}{result.stderr}")


def start_patch_server(processes, folder, port):
    """python3 -m http.server on 127.0.0.1:port over `folder`, once it answers."""
    process = processes.start("patch-server", ["python3", "-m", "http.server", "--bind", "127.0.0.1",
                                               "--directory", str(folder), str(port)])

    def answers():
        check(process.poll() is None, f"the patch server ended: {processes.log_text('patch-server')}")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/patcher/manifest.json")
            return conn.getresponse().status == 200
        except OSError:
            return False

    wait_for(answers, 30, f"the patch server on port {port} to serve the manifest")
    return process


def fmt_bytes(n):
    """The page's size text: B without decimals, then KB, MB, GB with one,
    rounded half up from the exact value."""
    if not n:
        return "0 B"
    units = ["B", "KB", "MB", "GB"]
    value, unit = float(n), 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    if unit == 0:
        return f"{int(value)} B"
    return f"{Decimal(value).quantize(Decimal('0.1'), rounding=ROUND_HALF_UP)} {units[unit]}"


# ---- Folders, byte for byte -----------------------------------------------

def read_tree(folder):
    """{relative path: bytes} of every file under `folder`."""
    folder = Path(folder)
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def tree_differences(actual, expected):
    lines = []
    for name in sorted(expected.keys() - actual.keys()):
        lines.append(f"  missing:    {name}")
    for name in sorted(actual.keys() - expected.keys()):
        lines.append(f"  unexpected: {name} ({len(actual[name])} bytes)")
    for name in sorted(actual.keys() & expected.keys()):
        a, e = actual[name], expected[name]
        if a == e:
            continue
        at = next((i for i, (x, y) in enumerate(zip(a, e)) if x != y), min(len(a), len(e)))
        detail = f"{len(a)} bytes, expected {len(e)}; first difference at byte {at}"
        if len(e) < 200:
            detail += f": {a!r} instead of {e!r}"
        lines.append(f"  different:  {name} ({detail})")
    return lines


def check_tree(folder, expected, what):
    differences = tree_differences(read_tree(folder), expected)
    check(not differences, f"{what} ({folder}) is not as expected:\n" + "\n".join(differences))


# ---- The window through X -------------------------------------------------

class Screen:
    """The launcher's window on one display: found with xdotool, pictured with
    ImageMagick's import, clicked with xdotool."""

    def __init__(self, display, shot_dir):
        self.env = dict(os.environ, DISPLAY=display)
        self.shot_dir = Path(shot_dir)
        self.steps = 0
        self.window = None

    def _run(self, argv, timeout=30):
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout)

    def find_window(self):
        result = self._run(["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"])
        ids = [int(word) for word in result.stdout.split()]
        return ids[0] if ids else None

    def wait_for_window(self, timeout):
        self.window = wait_for(self.find_window, timeout, f"the window \"{WINDOW_TITLE}\" to appear", interval=0.5)
        return self.window

    def window_geometry(self):
        out = self._run(["xdotool", "getwindowgeometry", "--shell", str(self.window)]).stdout.decode()
        fields = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(fields["X"]), int(fields["Y"]), int(fields["WIDTH"]), int(fields["HEIGHT"])

    def grab(self):
        """The window's pixels as (width, height, rgb bytes), or None while it
        cannot be pictured (not mapped yet, or gone)."""
        if self.window is None:
            return None
        result = self._run(["import", "-silent", "-window", str(self.window), "-depth", "8", "ppm:-"])
        if result.returncode != 0:
            return None
        return parse_ppm(result.stdout)

    def shot(self, label, image=None):
        """Keeps a picture of this step: the window when it is there, else the
        whole screen."""
        self.steps += 1
        path = self.shot_dir / f"{self.steps:02}-{label}.png"
        if image is not None:
            width, height, rgb = image
            ppm = b"P6\n%d %d\n255\n" % (width, height) + rgb
            subprocess.run(["convert", "ppm:-", str(path)], input=ppm, env=self.env, capture_output=True,
                           timeout=30)
        else:
            target = str(self.window) if self.window is not None and self.find_window() else "root"
            self._run(["import", "-silent", "-window", target, str(path)])
        log(f"screenshot {path}")
        return path

    def click(self, x, y):
        """A real pointer click at (x, y) inside the window."""
        self._run(["xdotool", "mousemove", "--window", str(self.window), str(x), str(y), "click", "1"])


def parse_ppm(data):
    # P6 header: magic, width, height, maximum value, each after white space.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    check(fields[0] == b"P6" and fields[3] == b"255", f"unexpected picture format {fields!r}")
    width, height = int(fields[1]), int(fields[2])
    rgb = data[pos + 1:pos + 1 + width * height * 3]
    return (width, height, rgb) if len(rgb) == width * height * 3 else None


def pixel(image, x, y):
    width, _, rgb = image
    i = (y * width + x) * 3
    return rgb[i], rgb[i + 1], rgb[i + 2]


def average(image, box):
    x0, y0, x1, y1 = box
    total, count = [0, 0, 0], 0
    for y in range(y0, y1):
        for x in range(x0, x1):
            for c, v in enumerate(pixel(image, x, y)):
                total[c] += v
            count += 1
    return tuple(round(t / count) for t in total)


def look(rgb):
    """The play button's look from its colour: teal or gold, bright when
    enabled, greyed and darkened when disabled."""
    r, g, b = rgb
    hue = "gold" if r > b + 10 and r >= g else "teal" if g > r + 10 else "other"
    high, spread = max(rgb), max(rgb) - min(rgb)
    state = "bright" if high > 180 and spread > 90 else "greyed" if high < 160 and spread < 60 else "unclear"
    return f"{hue} {state}"


def find_button(image, hue):
    """Bounding box (x0, y0, x1, y1) of the bright `hue` pixels in the window's
    lower part, where the status dock with the play button is."""
    width, height, _ = image
    xs, ys = [], []
    for y in range(height * 3 // 4, height):
        for x in range(width // 2, width):
            if look(pixel(image, x, y)) == f"{hue} bright":
                xs.append(x)
                ys.append(y)
    if len(xs) < 1000:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


# ---- WebKitWebDriver ------------------------------------------------------

class WebDriverError(RuntimeError):
    pass


class WebDriver:
    """A W3C WebDriver session on WebKitWebDriver, spoken over http.client.
    The driver starts the launcher itself; the launcher's automation build
    lets it attach."""

    def __init__(self, processes, binary, env, timeout):
        self.port = free_port()
        self.process = processes.start("webdriver", ["WebKitWebDriver", f"--port={self.port}"], env=env)
        self.session = None

        def ready():
            check(self.process.poll() is None,
                  f"WebKitWebDriver ended ({self.process.returncode}): {processes.log_text('webdriver')}")
            try:
                return self._request("GET", "/status", timeout=5).get("ready")
            except (OSError, WebDriverError):
                return False

        wait_for(ready, 30, "WebKitWebDriver to accept sessions")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": str(binary), "args": []}}}}
        self.session = self._request("POST", "/session", caps, timeout=timeout)["sessionId"]

    def _request(self, method, path, body=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            raw = response.read()
        finally:
            conn.close()
        try:
            value = json.loads(raw)["value"]
        except (ValueError, KeyError):
            raise WebDriverError(f"{method} {path}: HTTP {response.status}, not a WebDriver answer: {raw[:200]!r}")
        if response.status != 200:
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")
        return value

    def command(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})

    def click(self, css):
        found = self.command("POST", "/element", {"using": "css selector", "value": css})
        element = next(iter(found.values()))
        self.command("POST", f"/element/{element}/click", {})

    def close(self):
        if self.session:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, WebDriverError):
                pass
        stop_group(self.process)


PAGE_STATE_SCRIPT = """
const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };
const button = document.getElementById('playBtn');
return { line: text('statusLine'), sub: text('statusSub'), label: text('playLabel'),
         enabled: button ? !button.disabled : null };
"""


def page_state(driver):
    return driver.execute(PAGE_STATE_SCRIPT)


class Scenario(ExitStack):
    """What one test owns: a work folder, its processes and its screenshots."""

    def __init__(self, name, work_root, shot_root):
        super().__init__()
        self.name = name
        self.work = Path(work_root) / name
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        # Pictures of an earlier run must not pass for this one's.
        self.shot_dir = Path(shot_root) / name
        shutil.rmtree(self.shot_dir, ignore_errors=True)
        self.shot_dir.mkdir(parents=True)
        self.processes = Processes(self.work / "logs")
        self.callback(self.processes.close)
        self.screen = None

    def watch(self, screen):
        """Remembers the screen, to picture it if the scenario fails."""
        self.screen = screen
        return screen

    def picture_failure(self):
        if self.screen is None:
            return
        try:
            self.screen.shot("failure")
        except (OSError, subprocess.SubprocessError):
            pass

"""Measures start-up to first paint and total PSS of the launcher; see startup.sh."""

import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SCREEN_W, SCREEN_H, WIN_W, WIN_H = 1920, 1080, 900, 572
# A point in the page's hero area, relative to the centred window.
PROBE = ((SCREEN_W - WIN_W) // 2 + 150, (SCREEN_H - WIN_H) // 2 + 400)

xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xlib.XGetPixel.restype = ctypes.c_ulong
xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
xlib.XFree.argtypes = [ctypes.c_void_p]


def pixel(display, root):
    """The colour of one screen pixel. XFree releases the image record but not
    its 4-byte pixel buffer (XDestroyImage is a C macro): a few kilobytes over
    a whole benchmark."""
    image = xlib.XGetImage(display, root, PROBE[0], PROBE[1], 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
    value = xlib.XGetPixel(image, 0, 0)
    xlib.XFree(image)
    return (value >> 16) & 255, (value >> 8) & 255, value & 255


def memory_kib(pid):
    """PSS in KiB of the process and its descendants, by process name, and
    their private memory (which, unlike PSS, does not shrink when other
    programs map the same libraries)."""
    by_name, private = {}, 0
    for p in [pid] + children(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        by_name[name] = by_name.get(name, 0) + int(line.split()[1])
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
        except FileNotFoundError:
            pass
    return by_name, private


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (the state comes
    first), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(entry)
        if fields and int(fields[1]) == pid:
            found.append(int(entry))
            found += children(int(entry))
    return found


def cpu_ticks(pids):
    """User and system time, in clock ticks, spent so far by these processes."""
    return sum(int(fields[11]) + int(fields[12]) for fields in map(stat_fields, pids) if fields)


def one_run(binary, display, workdir):
    env = dict(os.environ, DISPLAY=display, HOME=workdir, NO_AT_BRIDGE="1")
    xdisplay = xlib.XOpenDisplay(display.encode())
    root = xlib.XDefaultRootWindow(xdisplay)
    start = time.monotonic()
    process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    try:
        while True:
            r, g, b = pixel(xdisplay, root)
            if shown is None and (r, g, b) != (255, 255, 255):
                shown = time.monotonic() - start
            if r + g + b < 3 * 80:
                paint = time.monotonic() - start
                break
            if time.monotonic() - start > 30:
                raise TimeoutError("no first paint within 30 s")
            time.sleep(0.005)
        time.sleep(3)  # let the page settle: the update check, fonts, the helpers' start-up work
        memory = memory_kib(process.pid)
        # CPU the launcher and its helpers burn while the page just sits there
        # (its glow keeps breathing), as a share of one core.
        family = [process.pid] + children(process.pid)
        before, clock = cpu_ticks(family), time.monotonic()
        time.sleep(3)
        idle = (cpu_ticks(family) - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - clock) * 100
        return (shown, paint, *memory, idle)
    finally:
        helpers = children(process.pid)
        process.terminate()
        process.wait(10)
        # Shared pages count once a helper of this run is gone: a helper still
        # alive would halve the next run's share of the WebKit library.
        deadline = time.monotonic() + 10
        while any(os.path.exists(f"/proc/{p}") for p in helpers) and time.monotonic() < deadline:
            time.sleep(0.05)


def main():
    binary, runs = sys.argv[1], int(sys.argv[2])
    workdir = tempfile.mkdtemp(prefix="morvane-bench-")
    launcher = os.path.join(workdir, "morvane-launcher")
    shutil.copy2(binary, launcher)
    # A manifest address nobody answers: the page settles on its check-failed state at once.
    with open(os.path.join(workdir, "launcher.json"), "w") as f:
        json.dump({"manifest_url": "http://127.0.0.1:9/manifest.json"}, f)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                             "-wr", "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        display = ":" + pipe.readline().strip()
    try:
        shows, paints, memories, idles = [], [], [], []
        for i in range(runs):
            shown, paint, by_name, private, idle = one_run(launcher, display, workdir)
            idles.append(idle)
            memory = sum(by_name.values()) / 1024
            shows.append(shown)
            paints.append(paint)
            memories.append(memory)
            parts = ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sorted(by_name.items()))
            print(f"run {i + 1}: window shown {shown:.3f} s, first paint {paint:.3f} s, "
                  f"total PSS {memory:.1f} MiB ({parts}), private {private / 1024:.1f} MiB, "
                  f"idle CPU {idle:.0f} % of a core", flush=True)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"median of {runs} (load average {load} on {os.cpu_count()} cores): "
              f"window shown {statistics.median(shows):.3f} s, "
              f"first paint {statistics.median(paints):.3f} s (goal < 0.8 s), "
              f"total PSS {statistics.median(memories):.1f} MiB (goal < 200 MiB), "
              f"idle CPU {statistics.median(idles):.0f} % of a core")
    finally:
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

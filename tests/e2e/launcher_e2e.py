#!/usr/bin/env python3
"""The launcher end to end: the real program in a real (virtual) X display,
a demo game folder, and the demo's patch server on 127.0.0.1, driven the way a
player drives it.

  update-and-play   UPDATE brings the game folder, data.ini and the patch state
                    to the expected bytes; PLAY starts the game and ends the
                    launcher (automation build, through WebKitWebDriver)
  server-down       no patch server: PLAY ANYWAY still starts the game
  corrupt-patch     a patch damaged on the server: "Update failed" with the
                    integrity message, nothing installed; RETRY once the
                    server has the right file finishes the update
  shipped-launcher  the shipped morvane-launcher, seen only through its pixels
                    and clicked with xdotool: UPDATE, then PLAY, exit status 0

usage: launcher_e2e.py SCENARIO   (paths come from the environment, see main())

Screenshots of every step go to $MORVANE_E2E_SHOTS/SCENARIO/. The work folder
(demo, logs) is removed after a pass and kept after a failure."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import traceback
from pathlib import Path

from e2e_support import (Scenario, Screen, TestFailure, WebDriver, WebDriverError, average, check, check_tree,
                         find_button, fmt_bytes, free_port, launcher_env, log, look, make_demo, page_state,
                         pids_running, read_tree, start_patch_server, start_xvfb, stop_group, wait_for)

# Seconds. Generous: the machines that run this are often busy, and a
# WebKit process starting under load takes a while. Each only bounds a wait.
START_TIMEOUT = 90
STEP_TIMEOUT = 60
SCENARIO_BUDGET = 170

# The demo publishes three patches (scripts/demo/make_demo.sh): an overlay, a
# file and a merge that also drops old_event.grf from data.ini.
DEMO_PATCH_FILES = ["morvane_event.grf", "notice.txt", "morvanero_r2.mvnx"]
DEMO_LAST_SEQ = 3
DATA_INI_AFTER = b"[Data]\r\n1=morvane_event.grf\r\n2=morvanero.grf\r\n3=data.grf\r\n"
CORRUPTED_PATCH = "morvane_event.grf"

CHECKING = "PLEASE WAIT"
READY = {"line": "Ready to play", "sub": "Your client is up to date", "label": "PLAY", "enabled": True}


class Demo:
    """The demo built for one scenario, with the launcher program copied into
    its launcher folder (the launcher reads launcher.json and keeps its patch
    state beside its own executable, so it must be a copy, not a link)."""

    def __init__(self, scenario, launcher_binary):
        self.root = scenario.work / "demo"
        self.port = free_port()
        make_demo(os.environ["MORVANE_DEMO_SCRIPT"], self.root, self.port, os.environ["MORVANE_PATCH"],
                  scenario.processes)
        self.server_dir = self.root / "server"
        self.patcher = self.server_dir / "patcher"
        self.game = self.root / "game"
        self.launcher_dir = self.root / "launcher"
        self.binary = self.launcher_dir / Path(launcher_binary).name
        shutil.copy2(launcher_binary, self.binary)
        self.config = json.loads((self.launcher_dir / "launcher.json").read_text())
        check(Path(self.config["game_dir"]) == self.game and f":{self.port}/" in self.config["manifest_url"],
              f"the demo's launcher.json does not point at its game folder and server: {self.config}")
        self.game_before = read_tree(self.game)
        self.launcher_before = read_tree(self.launcher_dir)

    def offer(self):
        """The page's state once the check has found the demo's patches, with
        the size taken from the patch files themselves."""
        total = sum((self.patcher / name).stat().st_size for name in DEMO_PATCH_FILES)
        count = len(DEMO_PATCH_FILES)
        return {"line": f"{count} updates available", "sub": f"{fmt_bytes(total)} to download", "label": "UPDATE",
                "enabled": True}

    def game_after_update(self):
        """The game folder after all patches, from what the operator built
        them from: the next release of the main archive, the event archive
        whole, the notice under System/, and the new archive list."""
        operator = self.root / "operator"
        expected = dict(self.game_before)
        check(expected.get("morvanero.grf") != (operator / "updated.grf").read_bytes(),
              "the demo's main archive is already its next release; the update would prove nothing")
        expected["morvanero.grf"] = (operator / "updated.grf").read_bytes()
        expected["morvane_event.grf"] = (operator / "event.grf").read_bytes()
        expected["System/notice.txt"] = (self.patcher / "notice.txt").read_bytes()
        expected["data.ini"] = DATA_INI_AFTER
        return expected

    def launcher_after_update(self):
        expected = dict(self.launcher_before)
        # The state also records each archive the run installed or merged, in
        # the order it did: the event archive (seq 1), then the merged main one.
        operator = self.root / "operator"
        archives = [
            {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
            for name, data in (("morvane_event.grf", (operator / "event.grf").read_bytes()),
                               ("morvanero.grf", (operator / "updated.grf").read_bytes()))
        ]
        expected["morvane_patch.json"] = json.dumps(
            {"applied_seq": DEMO_LAST_SEQ, "archives": archives}, indent=2).encode()
        return expected

    def check_unchanged(self, when):
        check_tree(self.game, self.game_before, f"the game folder {when}")
        check_tree(self.launcher_dir, self.launcher_before, f"the launcher folder {when}")

    def check_updated(self, when, extra_game_files=()):
        expected = self.game_after_update()
        for name in extra_game_files:
            expected[name] = (self.game / name).read_bytes()
        check_tree(self.game, expected, f"the game folder {when}")
        check_tree(self.launcher_dir, self.launcher_after_update(), f"the launcher folder {when}")

    def wait_for_game_start(self, timeout=STEP_TIMEOUT):
        """The stand-in game's record of how it was started, once complete:
        it must have run in the game folder with the configured arguments."""
        record = self.game / "game_started.txt"

        def started():
            try:
                lines = record.read_text().splitlines()
            except OSError:
                return None
            fields = {key.strip(): value.strip() for key, _, value in (l.partition(":") for l in lines[:3])}
            if "arguments" not in fields or not fields["arguments"].isdigit():
                return None
            args = [l.strip()[1:-1] for l in lines[3:]]
            return (fields.get("working folder"), args) if len(args) == int(fields["arguments"]) else None

        folder, args = wait_for(started, timeout, f"the game to start (its record {record})")
        check(Path(folder).resolve() == self.game.resolve(),
              f"the game ran in {folder}, not in the game folder {self.game}")
        check(args == self.config["game_args"],
              f"the game was started with {args}, not with the configured {self.config['game_args']}")
        log(f"the game started in {folder} with {args}")
        return record


def wait_for_launcher_end(binary, timeout=STEP_TIMEOUT):
    wait_for(lambda: not pids_running(binary), timeout, f"the launcher {binary} to end after PLAY")
    log("the launcher ended")


def settled_state(driver, busy, what, timeout=STEP_TIMEOUT):
    """The page's state once the button no longer reads `busy` (nor nothing,
    as while the page is still loading)."""
    last = {}

    def settled():
        last.update(page_state(driver))
        return dict(last) if last["label"] is not None and last["label"] not in busy else None

    return wait_for(settled, timeout, what, interval=0.3, seen=lambda: last)


def check_state(actual, expected, what):
    check(actual == expected, f"{what}: the page shows\n  {actual}\nexpected\n  {expected}")
    log(f"{what}: {actual['line']!r} / {actual['sub']!r} / {actual['label']!r}")


def open_launcher(scenario, demo):
    """The automation build started by WebKitWebDriver on a display of this
    test's own; returns the driver and the screen once the window is up."""
    display = start_xvfb(scenario.processes)
    env = launcher_env(scenario.work, display)
    driver = WebDriver(scenario.processes, demo.binary, env, timeout=START_TIMEOUT)
    scenario.callback(driver.close)
    check(len(pids_running(demo.binary)) == 1, f"expected one launcher running from {demo.binary}")
    screen = scenario.watch(Screen(display, scenario.shot_dir))
    screen.wait_for_window(STEP_TIMEOUT)
    return driver, screen


def press_play_and_expect_game(driver, screen, demo):
    try:
        driver.click("#playBtn")
    except (WebDriverError, OSError) as error:
        # The launcher may end before the driver has answered the click.
        log(f"the click on PLAY was answered with: {error}")
    record = demo.wait_for_game_start()
    wait_for_launcher_end(demo.binary)
    screen.shot("after-play")
    return record


def update_and_play(scenario):
    demo = Demo(scenario, os.environ["MORVANE_LAUNCHER_AUTOMATION"])
    start_patch_server(scenario.processes, demo.server_dir, demo.port)
    driver, screen = open_launcher(scenario, demo)

    state = settled_state(driver, [CHECKING], "the update check to finish")
    screen.shot("updates-offered")
    check_state(state, demo.offer(), "after the check")
    demo.check_unchanged("after the update check")

    driver.click("#playBtn")
    state = settled_state(driver, ["UPDATE", "UPDATING…"], "the update to finish")
    screen.shot("ready-to-play")
    check_state(state, READY, "after UPDATE")
    demo.check_updated("after UPDATE")

    record = press_play_and_expect_game(driver, screen, demo)
    demo.check_updated("after PLAY", extra_game_files=[record.name])


def server_down(scenario):
    demo = Demo(scenario, os.environ["MORVANE_LAUNCHER_AUTOMATION"])
    # The server ran and was stopped: its port no longer answers.
    stop_group(start_patch_server(scenario.processes, demo.server_dir, demo.port))
    driver, screen = open_launcher(scenario, demo)

    state = settled_state(driver, [CHECKING], "the update check to finish")
    screen.shot("server-unreachable")
    check(state["sub"].startswith("Couldn't reach the patch server: "),
          f"the sub-line should carry the host's error line, not {state['sub']!r}")
    check_state(state, {"line": "Couldn't reach the patch server", "sub": state["sub"], "label": "PLAY ANYWAY",
                        "enabled": True}, "with the server stopped")

    record = press_play_and_expect_game(driver, screen, demo)
    check_tree(demo.game, dict(demo.game_before, **{record.name: record.read_bytes()}),
               "the game folder after PLAY ANYWAY")
    check_tree(demo.launcher_dir, demo.launcher_before, "the launcher folder after PLAY ANYWAY")


def corrupt_patch(scenario):
    demo = Demo(scenario, os.environ["MORVANE_LAUNCHER_AUTOMATION"])
    # One byte changed in the middle: same size, so only the digest tells.
    damaged = demo.patcher / CORRUPTED_PATCH
    good = damaged.read_bytes()
    middle = len(good) // 2
    damaged.write_bytes(good[:middle] + bytes([good[middle] ^ 0x5A]) + good[middle + 1:])
    start_patch_server(scenario.processes, demo.server_dir, demo.port)
    driver, screen = open_launcher(scenario, demo)

    state = settled_state(driver, [CHECKING], "the update check to finish")
    screen.shot("updates-offered")
    check_state(state, demo.offer(), "after the check")
    driver.click("#playBtn")
    state = settled_state(driver, ["UPDATE", "UPDATING…"], "the update to fail")
    screen.shot("update-failed")
    message = f"{CORRUPTED_PATCH} failed its integrity check — download was corrupt, nothing was applied."
    check_state(state, {"line": "Update failed", "sub": message, "label": "RETRY", "enabled": True},
                "after UPDATE with a corrupt patch")
    demo.check_unchanged("after the failed update")

    # The operator puts the right file back; RETRY needs no restart.
    damaged.write_bytes(good)
    driver.click("#playBtn")
    state = settled_state(driver, ["RETRY", "UPDATING…"], "the retried update to finish")
    screen.shot("retry-ready-to-play")
    check_state(state, READY, "after RETRY")
    demo.check_updated("after RETRY")


def shipped_launcher(scenario):
    """The shipped program allows no automation: everything here is read
    from the window's pixels and done with the pointer."""
    demo = Demo(scenario, os.environ["MORVANE_LAUNCHER"])
    start_patch_server(scenario.processes, demo.server_dir, demo.port)
    display = start_xvfb(scenario.processes)
    # Started from another folder: launcher.json and the patch state must
    # still be found beside the executable.
    launcher = scenario.processes.start("launcher", [str(demo.binary)], env=launcher_env(scenario.work, display),
                                        cwd=str(scenario.work))
    screen = scenario.watch(Screen(display, scenario.shot_dir))
    screen.wait_for_window(START_TIMEOUT)
    width_height = screen.window_geometry()[2:]
    check(width_height == (900, 572), f"the window is {width_height[0]}x{width_height[1]}, not 900x572")

    def still_running():
        check(launcher.poll() is None, f"the launcher ended early with status {launcher.returncode}: "
                                       f"{scenario.processes.log_text('launcher')}")

    def gold_button():
        still_running()
        image = screen.grab()
        box = image and find_button(image, "gold")
        return (image, box) if box else None

    image, box = wait_for(gold_button, START_TIMEOUT, "the gold UPDATE button", interval=0.5)
    screen.shot("update-offered", image)
    x0, y0, x1, y1 = box
    check(x1 - x0 > 150 and 40 < y1 - y0 < 90, f"the gold area {box} does not look like the play button")
    centre = ((x0 + x1) // 2, (y0 + y1) // 2)
    strip = (x0 + 6, y0 + 10, x0 + 30, y1 - 10)
    log(f"play button at {box}")
    demo.check_unchanged("after the update check")

    last = {"look": "nothing yet"}

    def teal_button():
        still_running()
        image = screen.grab()
        if image:
            last["look"] = f"the button {look(average(image, strip))}"
        return image if last["look"] == "the button teal bright" else None

    screen.click(*centre)
    image = wait_for(teal_button, STEP_TIMEOUT, "the teal PLAY button after UPDATE", interval=0.5,
                     seen=lambda: last["look"])
    screen.shot("ready-to-play", image)
    demo.check_updated("after UPDATE")

    screen.click(*centre)
    try:
        status = launcher.wait(STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise TestFailure(f"the launcher did not end within {STEP_TIMEOUT} s of the click on PLAY")
    screen.shot("after-play")
    check(status == 0, f"the launcher ended with status {status} after PLAY, not 0")
    log("the launcher ended with status 0")
    record = demo.wait_for_game_start()
    demo.check_updated("after PLAY", extra_game_files=[record.name])


def require_programs():
    missing = [p for p in ("Xvfb", "WebKitWebDriver", "xdotool", "import", "convert") if not shutil.which(p)]
    check(not missing, f"missing {', '.join(missing)}: run scripts/install-deps.sh")


SCENARIOS = {
    "update-and-play": update_and_play,
    "server-down": server_down,
    "corrupt-patch": corrupt_patch,
    "shipped-launcher": shipped_launcher,
}


def main():
    """Paths: MORVANE_LAUNCHER, MORVANE_LAUNCHER_AUTOMATION, MORVANE_PATCH,
    MORVANE_DEMO_SCRIPT, MORVANE_E2E_WORK and MORVANE_E2E_SHOTS (folders)."""
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        print(f"usage: launcher_e2e.py {{{','.join(SCENARIOS)}}}", file=sys.stderr)
        return 2
    name = sys.argv[1]

    def give_up(signum, _frame):
        raise TestFailure(f"stopped by signal {signum}" if signum != signal.SIGALRM
                          else f"the scenario took longer than {SCENARIO_BUDGET} s")

    # A time-out, CTest stopping the test and ^C all end up in the clean-up
    # below; after a SIGKILL the children still die with this process.
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.signal(signal.SIGINT, give_up)
    signal.alarm(SCENARIO_BUDGET)
    started = time.monotonic()
    scenario = Scenario(name, os.environ["MORVANE_E2E_WORK"], os.environ["MORVANE_E2E_SHOTS"])
    try:
        require_programs()
        with scenario:
            try:
                SCENARIOS[name](scenario)
            except Exception:
                # While the display still exists.
                scenario.picture_failure()
                raise
    except Exception as failure:
        signal.alarm(0)
        if not isinstance(failure, TestFailure):
            traceback.print_exc()
        print(f"FAIL {name}: {failure}", file=sys.stderr)
        print(f"  screenshots: {scenario.shot_dir}\n  work folder and logs kept: {scenario.work}", file=sys.stderr)
        return 1
    signal.alarm(0)
    shutil.rmtree(scenario.work, ignore_errors=True)
    log(f"PASS {name} in {time.monotonic() - started:.1f} s; screenshots in {scenario.shot_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

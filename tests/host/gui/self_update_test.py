"""The shipped launcher replacing itself, in a real window under its own Xvfb.
A launcher built as one version (MORVANE_LAUNCHER) is copied into a temporary
folder; the patch list offers a second build that reports the next version
(MORVANE_LAUNCHER_NEWER). The program in the build tree is never replaced.

- A newer launcher: UPDATE replaces the file under its own name, the same
  process goes on as the new program (Linux executes it in place), whose page
  shows its version, continues with the game patch and offers PLAY.
- A digest mismatch, a read-only launcher folder and an older version each
  leave the old launcher running, install the game patch and let PLAY start
  the game, with nothing left beside the program.
- A kill just before or just after the rename leaves a launcher that starts
  under the real name: the old one or the new one."""

import hashlib
import json
import os
import shutil
import subprocess
import unittest

from harness import PatchServer, Workspace, Xvfb, average_colour, button_look, find_windows, geometry, read_text, \
    wait_for, wait_for_window, x_env, xdotool

# Where the project's test run requires every tool, a missing one fails the
# case instead of skipping it.
TOOLS_REQUIRED = os.environ.get("MORVANE_REQUIRE_TEST_TOOLS") == "1"

LAUNCHER = os.environ["MORVANE_LAUNCHER"]
NEWER = os.environ["MORVANE_LAUNCHER_NEWER"]
VERSION = os.environ["MORVANE_VERSION"]
NEWER_VERSION = os.environ["MORVANE_NEWER_VERSION"]

PLAY_BUTTON = (765, 492)
PLAY_BUTTON_STRIP = (666, 472, 24, 40)
# The footer's right end, where the page shows the launcher's version.
VERSION_TEXT = (740, 542, 140, 26)

PATCH = bytes(range(256)) * 64
RELEASE_NAME = "morvane-launcher-next"


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def region_pixels(display, window, x, y, width, height):
    """The raw RGB bytes of a rectangle of a window, as drawn on the screen."""
    return subprocess.run(["import", "-window", str(window), "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8",
                           "rgb:-"], env=x_env(display), check=True, capture_output=True, timeout=30).stdout


def has_text(pixels):
    """True when the rectangle is not one flat colour."""
    return len(set(pixels[i:i + 3] for i in range(0, len(pixels), 3))) > 4


def look(display, window):
    return button_look(average_colour(display, window, *PLAY_BUTTON_STRIP))


def click_play(display, window):
    x, y, _, _ = geometry(display, window)
    xdotool(display, "mousemove", x + PLAY_BUTTON[0], y + PLAY_BUTTON[1], "click", 1)


def executable_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class SelfUpdate:
    """A workspace with the old launcher, a game folder with a stand-in game
    and one pending patch, and a patch server offering `release` (a dict for
    the list's linux entry, or None) with `launcher_body` as its file."""

    def __init__(self, xvfb, server, release, read_only=False):
        self.xvfb = xvfb
        self.server = server
        self.workspace = Workspace(LAUNCHER, {"manifest_url": server.url("/p/manifest.json")})
        self.game_dir = os.path.join(self.workspace.root, "game")
        os.makedirs(self.game_dir)
        self.record = os.path.join(self.workspace.root, "game-record.txt")
        game = os.path.join(self.game_dir, "MorvaneRO.exe")
        with open(game, "w") as f:
            f.write(f"#!/bin/sh\necho started > '{self.record}'\n")
        os.chmod(game, 0o755)
        config_path = os.path.join(self.workspace.launcher_dir, "launcher.json")
        with open(config_path) as f:
            config = json.load(f)
        with open(config_path, "w") as f:
            json.dump(dict(config, game_dir=self.game_dir), f)
        manifest = {"patches": [{"seq": 1, "name": "extra.grf", "sha256": hashlib.sha256(PATCH).hexdigest(),
                                 "size": len(PATCH)}]}
        if release:
            manifest["launcher"] = {"linux": release}
        server.routes["/p/manifest.json"] = json.dumps(manifest).encode()
        server.routes["/p/extra.grf"] = PATCH
        self.mounted = False
        if read_only:
            self.mount_read_only()
        self.old_digest = file_digest(self.workspace.binary)
        self.before = sorted(os.listdir(self.workspace.launcher_dir))
        self.process = None

    def mount_read_only(self):
        """Puts the launcher folder on a read-only tmpfs: a folder even root
        may not write to, like a game under a system folder."""
        folder = self.workspace.launcher_dir
        aside = folder + ".aside"
        os.rename(folder, aside)
        os.makedirs(folder)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder]).returncode != 0:
            os.rmdir(folder)
            os.rename(aside, folder)
            raise unittest.SkipTest("cannot mount a tmpfs here")
        self.mounted = True
        for name in os.listdir(aside):
            shutil.copy2(os.path.join(aside, name), os.path.join(folder, name))
        subprocess.run(["mount", "-o", "remount,ro", folder], check=True)

    def start(self, *wrapper):
        self.process = subprocess.Popen([*wrapper, self.workspace.binary],
                                        env=dict(self.workspace.env, DISPLAY=self.xvfb.display),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_for_window(self.xvfb.display, self.process)
        return self.window

    def wait_look(self, wanted, window=None, timeout=60):
        return wait_for(lambda: look(self.xvfb.display, window or self.window) == wanted, timeout, interval=0.2,
                        what=wanted)

    def patch_installed(self):
        try:
            with open(os.path.join(self.game_dir, "extra.grf"), "rb") as f:
                return f.read() == PATCH
        except FileNotFoundError:
            return False

    def play_until_the_game_starts(self, window):
        """PLAY starts the stand-in game and ends the launcher with status 0."""
        def played():
            # A click the page took may end the launcher at any moment, and
            # its window with it: a window gone before the next click is the
            # launcher ending, not a failure.
            if self.process.poll() is not None:
                return True
            try:
                click_play(self.xvfb.display, window)
            except AssertionError:
                if not find_windows(self.xvfb.display):
                    self.process.wait(30)
                    return True
                raise
            try:
                self.process.wait(5)
                return True
            except subprocess.TimeoutExpired:
                return False
        wait_for(played, 30, interval=0, what="the launcher to end")
        assert self.process.returncode == 0, self.process.returncode
        wait_for(lambda: read_text(self.record), 10, what="the game")

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.mounted:
            subprocess.run(["umount", "-l", self.workspace.launcher_dir])
        self.workspace.remove()


def release_of(path, version):
    with open(path, "rb") as f:
        body = f.read()
    return {"version": version, "name": RELEASE_NAME, "size": len(body), "sha256": hashlib.sha256(body).hexdigest()}


def newer_body():
    with open(NEWER, "rb") as f:
        return f.read()


class NewerLauncherTest(unittest.TestCase):
    def test_update_replaces_the_program_and_the_new_one_shows_its_version_and_goes_on(self):
        with Xvfb() as xvfb, PatchServer({f"/p/{RELEASE_NAME}": newer_body()}) as server:
            run = SelfUpdate(xvfb, server, release_of(NEWER, NEWER_VERSION))
            try:
                window = run.start()
                pid = run.process.pid
                run.wait_look("gold bright", window)
                old_version = wait_for(lambda: (lambda p: p if has_text(p) else None)(
                    region_pixels(xvfb.display, window, *VERSION_TEXT)), 30, interval=0.2, what="the version text")
                click_play(xvfb.display, window)

                # The same process, now running the new file under the real name.
                wait_for(lambda: file_digest(run.workspace.binary) == file_digest(NEWER), 60, interval=0.2,
                         what="the new launcher in place")
                self.assertEqual(run.process.poll(), None)
                self.assertEqual(run.process.pid, pid)
                self.assertEqual(executable_of(pid), run.workspace.binary)
                self.assertTrue(os.access(run.workspace.binary, os.X_OK))

                # It goes on with the game patch by itself (only the new page
                # does: the old one's run ended with the swap), then offers
                # PLAY. Its window may well get the old one's X id again.
                wait_for(run.patch_installed, 60, interval=0.2, what="the game patch")
                new_window = wait_for(lambda: find_windows(xvfb.display), 60, interval=0.2,
                                      what="the new launcher's window")[0]
                run.wait_look("teal bright", new_window)
                # The new page shows a version, and not the old one.
                def new_version_shown():
                    pixels = region_pixels(xvfb.display, new_window, *VERSION_TEXT)
                    return has_text(pixels) and pixels != old_version
                wait_for(new_version_shown, 30, interval=0.2, what="another version in the footer")
                self.assertEqual(server.requests.count(f"/p/{RELEASE_NAME}"), 1, server.requests)
                # Nothing left beside the program: no part, no note, no side file.
                after = sorted(os.listdir(run.workspace.launcher_dir))
                self.assertEqual([n for n in after if n != "morvane_patch.json"],
                                 [n for n in run.before if n != "morvane_patch.json"])
                run.play_until_the_game_starts(new_window)
            finally:
                run.close()


class FailedLauncherUpdateTest(unittest.TestCase):
    """Each leaves the old launcher running and PLAY within reach."""

    def check_old_launcher_goes_on(self, release, served, read_only=False, fetched=False):
        with Xvfb() as xvfb, PatchServer({f"/p/{RELEASE_NAME}": served}) as server:
            run = SelfUpdate(xvfb, server, release, read_only)
            try:
                window = run.start()
                pid = run.process.pid
                run.wait_look("gold bright", window)
                click_play(xvfb.display, window)
                wait_for(run.patch_installed, 60, interval=0.2, what="the game patch")
                run.wait_look("teal bright", window)
                self.assertEqual(run.process.pid, pid)
                self.assertEqual(run.process.poll(), None)
                self.assertEqual(find_windows(xvfb.display), [window])
                self.assertEqual(file_digest(run.workspace.binary), run.old_digest)
                after = sorted(os.listdir(run.workspace.launcher_dir))
                self.assertEqual([n for n in after if n != "morvane_patch.json"],
                                 [n for n in run.before if n != "morvane_patch.json"])
                self.assertEqual(server.requests.count(f"/p/{RELEASE_NAME}"), 1 if fetched else 0, server.requests)
                run.play_until_the_game_starts(window)
            finally:
                run.close()

    def test_a_digest_mismatch(self):
        tampered = bytearray(newer_body())
        tampered[-1] ^= 0xFF
        self.check_old_launcher_goes_on(release_of(NEWER, NEWER_VERSION), bytes(tampered), fetched=True)

    @unittest.skipUnless(os.geteuid() == 0 or TOOLS_REQUIRED, "needs root to mount a read-only folder")
    def test_a_read_only_launcher_folder(self):
        self.check_old_launcher_goes_on(release_of(NEWER, NEWER_VERSION), newer_body(), read_only=True)

    def test_an_older_version(self):
        major = int(VERSION.split(".")[0])
        older = f"{major - 1}.99" if major > 0 else "0"
        self.check_old_launcher_goes_on(release_of(NEWER, older), newer_body())


@unittest.skipUnless(shutil.which("strace") or TOOLS_REQUIRED, "needs strace")
class KilledDuringTheSwapTest(unittest.TestCase):
    """strace, attached to the running launcher, kills it at the one rename
    that puts the new file in place (the call is refused and the process
    killed as it asks), or at the exec that follows it (the rename done). -P
    keeps every other file's renames and execs out of the way."""

    def kill_at(self, syscall, when):
        with Xvfb() as xvfb, PatchServer({f"/p/{RELEASE_NAME}": newer_body()}) as server:
            run = SelfUpdate(xvfb, server, release_of(NEWER, NEWER_VERSION))
            tracer = None
            try:
                window = run.start()
                run.wait_look("gold bright", window)
                # The part is named too: strace matches a rename by its first path.
                part = os.path.join(run.workspace.launcher_dir, RELEASE_NAME + ".part")
                said = os.path.join(run.workspace.root, "strace.txt")
                with open(said, "w") as err:
                    tracer = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-P", run.workspace.binary,
                                               "-P", part, "-e", f"trace={syscall}",
                                               "-e", f"inject={syscall}:error=EIO:signal=KILL:when={when}",
                                               "-p", str(run.process.pid)],
                                              stdout=subprocess.DEVNULL, stderr=err)
                wait_for(lambda: "attached" in read_text(said), 30, what="strace")
                click_play(xvfb.display, window)
                run.process.wait(120)
                tracer.wait(30)
                self.assertEqual(run.process.returncode, -9)
                killed_with_part = os.path.exists(part) and file_digest(part) == file_digest(NEWER)
                wait_for(lambda: not find_windows(xvfb.display), 30, interval=0.2, what="the window to go")
                window = run.start()
                digest = file_digest(run.workspace.binary)
                note = run.workspace.binary + ".restart"
                if digest == file_digest(NEWER):
                    # The new launcher starts under the real name, goes on
                    # with the update the player asked for, and reaches PLAY.
                    wait_for(run.patch_installed, 60, interval=0.2, what="the game patch")
                else:
                    # The old one: the note names a release that never
                    # started, so it asks for nothing and goes; the player's
                    # click updates as ever.
                    run.wait_look("gold bright", window)
                    wait_for(lambda: not os.path.exists(note), 30, interval=0.2, what="the stale note to go")
                    self.assertFalse(run.patch_installed(), "an update ran that nobody clicked")
                    click_play(xvfb.display, window)
                    wait_for(run.patch_installed, 90, interval=0.2, what="the game patch")
                    window = wait_for(lambda: find_windows(xvfb.display), 60, interval=0.2,
                                      what="the new launcher's window")[0]
                run.wait_look("teal bright", window)
                run.play_until_the_game_starts(window)
                return digest, run.old_digest, killed_with_part
            finally:
                if tracer and tracer.poll() is None:
                    tracer.kill()
                    tracer.wait()
                run.close()

    def test_killed_before_the_rename_the_old_launcher_starts(self):
        digest, old, killed_with_part = self.kill_at("rename", "1")
        self.assertTrue(killed_with_part, "killed with the verified launcher beside the program")
        self.assertEqual(digest, old)

    def test_killed_after_the_rename_the_new_launcher_starts(self):
        digest, _, killed_with_part = self.kill_at("execve", "1")
        self.assertFalse(killed_with_part, "the verified launcher was renamed before the kill")
        self.assertEqual(digest, file_digest(NEWER))


if __name__ == "__main__":
    unittest.main()

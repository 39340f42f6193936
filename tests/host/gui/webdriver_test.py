"""The page and the bridge in the real window, driven through WebKitWebDriver
and the automation build. Needs MORVANE_LAUNCHER_AUTOMATION.

One launcher serves the whole class, as the page boots only once; the last
test presses PLAY, which ends it."""

import hashlib
import json
import os
import subprocess
import unittest

from harness import (PatchServer, WebDriver, Workspace, Xvfb, find_windows, geometry, read_text, screenshot, wait_for,
                     xdotool)

LAUNCHER = os.environ["MORVANE_LAUNCHER_AUTOMATION"]
BUILD_DIR = os.environ["MORVANE_BUILD_DIR"]
PATCH = b"overlay archive " * 4096
CSP = ("default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self'; connect-src 'self' https: http:")
STAND_IN_GAME = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "{record}.tmp"
pwd -P >> "{record}.tmp"
mv "{record}.tmp" "{record}"
"""


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        manifest = {"patches": [{"seq": 1, "name": "extra.grf", "sha256": hashlib.sha256(PATCH).hexdigest(),
                                 "size": len(PATCH)}]}
        cls.server = PatchServer({"/patcher/manifest.json": json.dumps(manifest).encode(),
                                  "/patcher/extra.grf": PATCH}).__enter__()
        cls.xvfb = Xvfb().__enter__()
        cls.workspace = Workspace(LAUNCHER, {})
        cls.game_dir = os.path.join(cls.workspace.root, "game")
        os.makedirs(cls.game_dir)
        cls.record = os.path.join(cls.workspace.root, "game-record.txt")
        with open(os.path.join(cls.game_dir, "MorvaneRO.exe"), "w") as f:
            f.write(STAND_IN_GAME.format(record=cls.record))
        os.chmod(os.path.join(cls.game_dir, "MorvaneRO.exe"), 0o755)
        with open(os.path.join(cls.workspace.launcher_dir, "launcher.json"), "w") as f:
            json.dump({"manifest_url": cls.server.url("/patcher/manifest.json"), "game_dir": cls.game_dir,
                       "news_url": cls.server.url("/patcher/news.json"),
                       "game_args": ["-1rag1", "-server main"], "website_url": "https://example.org/site",
                       "discord_url": ""}, f)
        cls.driver = WebDriver(cls.workspace.binary, dict(cls.workspace.env, DISPLAY=cls.xvfb.display))
        cls.wait_for_text("#statusLine", "1 update available")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.xvfb.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)
        cls.workspace.remove()

    @classmethod
    def wait_for_text(cls, css, text, timeout=30):
        script = "return document.querySelector(arguments[0]).textContent"
        return wait_for(lambda: cls.driver.execute(script, css) == text, timeout, interval=0.2,
                        what=f"{css} to read {text!r}")

    def invoke(self, command, args=None):
        """{'ok': result} or {'error': rejection, 'type': typeof rejection}."""
        return self.driver.execute_async(
            "window.morvane.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then((ok) => done({ ok }), (error) => done({ error, type: typeof error }));", command, args)

    def test_1_bridge_object_is_frozen_and_complete(self):
        shape = self.driver.execute("""
            const d = Object.getOwnPropertyDescriptor(window, 'morvane');
            window.morvane = null;
            return { configurable: d.configurable, writable: d.writable, frozen: Object.isFrozen(d.value),
                     windowFrozen: Object.isFrozen(d.value.window), keys: Object.keys(d.value),
                     windowKeys: Object.keys(d.value.window), still: window.morvane === d.value };""")
        self.assertEqual(shape, {"configurable": False, "writable": False, "frozen": True, "windowFrozen": True,
                                 "keys": ["invoke", "listen", "window"],
                                 "windowKeys": ["minimize", "close", "startDragging", "toggleMaximize"],
                                 "still": True})

    def test_2_get_config_answers_all_nine_members_in_order(self):
        config = self.driver.execute_async(
            "window.morvane.invoke('get_config').then((c) => done([Object.keys(c), c]), (e) => done(String(e)));")
        self.assertEqual(config[0], ["server_name", "manifest_url", "news_url", "game_exe", "game_args",
                                     "discord_url", "website_url", "register_url", "game_dir"])
        self.assertEqual(config[1]["game_args"], ["-1rag1", "-server main"])
        self.assertEqual(config[1]["game_dir"], self.game_dir)
        self.assertEqual(config[1]["server_name"], "MorvaneRO")

    def test_3_bridge_refusals_are_strings_of_our_own(self):
        cases = [("GET_CONFIG", None, "Unknown command: GET_CONFIG"),
                 ("open_external", None, "Command open_external needs the argument url as a string"),
                 ("open_external", {"url": 5}, "Command open_external needs the argument url as a string"),
                 ("get_config", [], "Command get_config takes an object of arguments")]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args), {"error": error, "type": "string"})

    def test_4_messages_without_the_token_are_refused(self):
        results = self.driver.execute_async("""
            const h = window.webkit.messageHandlers.morvane;
            const attempt = (m) => h.postMessage(m).then((r) => 'answered ' + r, (e) => e.message);
            Promise.all([attempt('{"invoke":"get_config"}'),
                         attempt('{"token":"00000000000000000000000000000000","invoke":"get_config"}'),
                         attempt({ invoke: 'get_config' })]).then(done);""")
        self.assertEqual(results, ["Refused: the message did not come from the launcher page"] * 3)

    def test_5_page_files_carry_the_policy_and_unknown_paths_are_404(self):
        served = self.driver.execute_async("""
            const probe = (p) => fetch(p).then((r) => [r.status, r.headers.get('content-type'),
                                                       r.headers.get('content-security-policy')]);
            Promise.all(['/index.html', '/styles.css', '/main.js', '/nope.js', '/BRIDGE.md', '/'].map(probe))
              .then(done, (e) => done(String(e)));""")
        self.assertEqual([s[0] for s in served], [200, 200, 200, 404, 404, 404])
        self.assertEqual([s[1].split(";")[0] for s in served[:3]], ["text/html", "text/css", "text/javascript"])
        self.assertTrue(all(s[2] == CSP for s in served), served)

    def test_6_policy_blocks_inline_script_and_eval_and_text_is_utf8(self):
        result = self.driver.execute_async("""
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true';
            document.body.appendChild(s);
            let evalBlocked = false;
            try { (0, eval)('1'); } catch (e) { evalBlocked = e instanceof EvalError; }
            setTimeout(() => done({ inline: window.inlineRan === true, evalBlocked,
                                    text: document.body.innerText.includes('25\u00d7') }), 200);""")
        self.assertEqual(result, {"inline": False, "evalBlocked": True, "text": True})

    def test_7_navigation_away_is_refused(self):
        self.driver.execute("setTimeout(() => { window.location.href = 'https://example.org/away'; }, 0);")
        frame = self.driver.execute_async("""
            const f = document.createElement('iframe');
            f.src = 'https://example.org/framed';
            document.body.appendChild(f);
            setTimeout(() => { let href; try { href = f.contentWindow.location.href; } catch (e) { href = 'foreign'; }
                               f.remove(); done(href); }, 1000);""")
        self.assertNotEqual(frame, "foreign")
        self.assertEqual(self.driver.execute("return location.href"), "morvane://localhost/index.html")
        self.assertFalse(any("example.org/away" in line for line in self.workspace.opened()))

    def test_8_links_reach_the_desktop_handler(self):
        # A link that opens a new window, clicked by the user.
        self.driver.execute("""
            const a = document.createElement('a');
            a.id = 'probeLink'; a.href = 'https://example.org/new-window'; a.target = '_blank';
            a.textContent = 'probe'; a.style = 'position:fixed;left:300px;top:200px;z-index:99';
            document.body.appendChild(a);""")
        self.driver.click("#probeLink")
        wait_for(lambda: "https://example.org/new-window" in self.workspace.opened(), 10, what="the new-window link")
        # A script's window.open without a click goes nowhere.
        self.driver.execute("window.open('https://example.org/scripted')")
        # The page's own footer link goes through open_external, once; an empty link is hidden.
        self.driver.click("#websiteLink")
        wait_for(lambda: "https://example.org/site" in self.workspace.opened(), 10, what="the footer link")
        self.assertEqual(self.driver.execute("return getComputedStyle(document.querySelector('#discordLink')).display"),
                         "none")
        self.assertEqual(self.invoke("open_external", {"url": "https://example.org/invoked"}), {"ok": None})
        wait_for(lambda: "https://example.org/invoked" in self.workspace.opened(), 10, what="open_external")
        self.assertEqual(self.workspace.opened().count("https://example.org/site"), 1)
        self.assertNotIn("https://example.org/scripted", self.workspace.opened())

    def test_8b_a_middle_click_opens_the_link_once_and_no_second_window(self):
        # A real middle click (xdotool), on the Register link, which no other test clicks.
        window = find_windows(self.xvfb.display)
        self.assertEqual(len(window), 1)
        x, y, _, _ = geometry(self.xvfb.display, window[0])
        box = self.driver.execute("const r = document.querySelector('#registerLink').getBoundingClientRect();"
                                  "return [r.left + r.width / 2, r.top + r.height / 2];")
        xdotool(self.xvfb.display, "mousemove", x + round(box[0]), y + round(box[1]), "click", 2)
        wait_for(lambda: "https://morvanero.net/" in self.workspace.opened(), 10, what="the middle-clicked link")
        xdotool(self.xvfb.display, "sleep", 0.5)
        self.assertEqual(self.workspace.opened().count("https://morvanero.net/"), 1)
        self.assertEqual(len(find_windows(self.xvfb.display)), 1)
        self.assertEqual(self.driver.execute("return location.href"), "morvane://localhost/index.html")

    def test_8c_open_external_refuses_other_schemes_with_its_own_line(self):
        program = os.path.join(self.workspace.root, "handler.sh")
        self.assertEqual(self.invoke("open_external", {"url": "file://" + program}),
                         {"error": f"Refusing to open file://{program}: only http, https, mailto and tel links open "
                                   "from the launcher", "type": "string"})
        self.assertEqual(self.invoke("open_external", {"url": "https://example.org/\u0000x"}),
                         {"error": "Refusing to open https://example.org/\\u0000x: the link holds a control character",
                          "type": "string"})
        self.assertNotIn("file://" + program, self.workspace.opened())

    def test_9_apply_updates_streams_events_in_order_before_it_answers(self):
        run = self.driver.execute_async("""
            const events = [];
            // Member order is read here: WebDriver's own result encoding does not keep it.
            window.morvane.listen('patch-progress', (e) => events.push([e.event, e.payload, Object.keys(e.payload)])).then((off) =>
              window.morvane.invoke('apply_updates').then(
                (ok) => { off(); done({ ok, seenBeforeAnswer: events.length, events }); },
                (error) => done({ error })));""")
        self.assertNotIn("error", run)
        self.assertIsNone(run["ok"])
        events = run["events"]
        self.assertEqual(run["seenBeforeAnswer"], len(events))
        self.assertTrue(all(name == "patch-progress" for name, _, _ in events))
        phases = [payload["phase"] for _, payload, _ in events]
        self.assertEqual(phases[0], "download")
        self.assertEqual(phases[-2:], ["applied", "done"])
        self.assertEqual(set(phases[:-2]), {"download"})
        self.assertEqual(events[0][2], ["phase", "name", "index", "count", "file_pct", "message"])
        self.assertEqual(events[-1][1], {"phase": "done", "name": "", "index": 1, "count": 1, "file_pct": 100,
                                         "message": "Up to date"})
        with open(os.path.join(self.game_dir, "extra.grf"), "rb") as f:
            self.assertEqual(f.read(), PATCH)
        self.wait_for_text("#statusLine", "Ready to play")

    def test_zz_play_starts_the_game_and_the_launcher_ends(self):
        self.wait_for_text("#playLabel", "PLAY")
        try:
            self.driver.click("#playBtn")
        except RuntimeError:
            pass  # the window may close before the driver has its answer
        lines = wait_for(lambda: read_text(self.record).splitlines(), 10, what="the stand-in game")
        self.assertEqual(lines, ["-1rag1", "-server", "main", os.path.realpath(self.game_dir)])
        def launcher_running():
            for pid in os.listdir("/proc"):
                try:
                    if pid.isdigit() and os.readlink(f"/proc/{pid}/exe") == self.workspace.binary:
                        return True
                except OSError:
                    pass  # the process ended while the list was read, or is not ours to look at
            return False
        wait_for(lambda: not launcher_running(), 15, what="the launcher to end")


class DemoNewsTest(unittest.TestCase):
    """The demo's published news in the real window, and the copy the launcher
    kept of it, shown at the next start while the news is gone from the server."""

    PANEL = """return [...document.querySelectorAll('#newsList > li')].map((li) =>
        [li.querySelector('.tag').className, li.querySelector('b').textContent, li.getAttribute('role')]);"""

    def setUp(self):
        self.server = PatchServer({}).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.xvfb = Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)
        self.workspace = Workspace(LAUNCHER, {})
        self.addCleanup(self.workspace.remove)
        demo = os.path.join(self.workspace.root, "demo")
        port = self.server.httpd.server_address[1]
        made = subprocess.run(["bash", os.environ["MORVANE_DEMO_SCRIPT"], demo, str(port)], capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, MORVANE_PATCH=os.environ["MORVANE_PATCH"]))
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        served = os.path.join(demo, "server")
        for base, _, files in os.walk(served):
            for name in files:
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    self.server.routes["/" + os.path.relpath(path, served)] = f.read()
        with open(os.path.join(demo, "launcher", "launcher.json"), "rb") as source, \
                open(os.path.join(self.workspace.launcher_dir, "launcher.json"), "wb") as target:
            target.write(source.read())
        self.news = json.loads(self.server.routes["/patcher/news.json"])["items"]
        self.kept = os.path.join(self.workspace.home, ".cache", "MorvaneRO", "news.json")

    def start(self):
        driver = WebDriver(self.workspace.binary, dict(self.workspace.env, DISPLAY=self.xvfb.display))
        wait_for(lambda: driver.execute("return document.getElementById('statusLine').textContent")
                 == "3 updates available", 30, interval=0.2, what="the update check")
        return driver

    def expected_panel(self):
        variants = {"security": "sec", "mobile": "mob", "content": "con"}
        return [[f"tag {variants.get(item['tag'].lower(), 'gen')}", item["title"], "link" if item.get("url") else None]
                for item in self.news[:3]]

    def test_the_panel_shows_the_demos_news_then_the_kept_copy_with_the_server_down(self):
        driver = self.start()
        try:
            wait_for(lambda: driver.execute(self.PANEL) == self.expected_panel(), 30, interval=0.2,
                     what="the demo's news in the panel")
            screenshot(self.xvfb.display, find_windows(self.xvfb.display)[0],
                       os.path.join(BUILD_DIR, "screenshots", "launcher-news.png"))
        finally:
            driver.quit()
        self.assertEqual(read_text(self.kept).encode(), self.server.routes["/patcher/news.json"])

        # Next start: the news is gone from the server; the kept copy shows.
        del self.server.routes["/patcher/news.json"]
        driver = self.start()
        try:
            wait_for(lambda: self.server.requests.count("/patcher/news.json") == 2, 30,
                     what="the second start's request for the news")
            wait_for(lambda: driver.execute(self.PANEL) == self.expected_panel(), 30, interval=0.2,
                     what="the kept news in the panel")
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main()

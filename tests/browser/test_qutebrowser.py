"""A smoke test in a browser people use: qutebrowser on its QtWebKit backend
finds the plug-in in ~/.mozilla/plugins, the page's script starts the
engine before any click, the engine draws inside the element though
qutebrowser's status bar lies below the page, and ending the browser ends
the engine."""

import os
import shutil
import signal
import subprocess
import unittest

from browser_support import (DRIVER, ENGINE_SCENE, PYTHON, BrowserTestCase, Shot, environment_of, setting,
                             wait_for)

# The page starts the engine itself, there being no driver to run its
# script, as it is read: before anything of it has been shown. The page's
# top left is the first pixel of the bar above, which tells the
# test where qutebrowser put the view.
ABOVE = (0xC0, 0x30, 0x30)
ABOVE_HEIGHT = 100
BESIDE_WIDTH = 60
PAGE = ("<div style='height:%dpx;background:#c03030'>above</div>"
        "<div style='display:flex;align-items:flex-start'>"
        "<div style='width:%dpx;height:300px;background:#30c030'>beside</div>"
        "<embed id=game type='application/x-kivplugin' width=320 height=240 server=10.0.0.1:27500>"
        "</div>"
        "<script>document.getElementById('game').running = true;"
        "</script>" % (ABOVE_HEIGHT, BESIDE_WIDTH))


class QutebrowserCase(BrowserTestCase):
    """qutebrowser with the plug-in where a user puts it."""

    def setUp(self):
        super().setUp()
        if shutil.which("qutebrowser") is None:
            self.skipTest("qutebrowser is not installed (qutebrowser, qutebrowser-qtwebkit)")
        # Where a user puts the plug-in.
        folder = os.path.join(self.home, ".mozilla", "plugins")
        os.makedirs(folder)
        shutil.move(os.path.join(self.plugins, "npkivarena.so"), os.path.join(folder, "npkivarena.so"))
        self.install_engine()
        self.qutebrowser = None
        self.addCleanup(self._stop)

    def _stop(self):
        # As a user ends it, so that the engine goes with the page.
        if self.qutebrowser is not None and self.qutebrowser.poll() is None:
            self.qutebrowser.send_signal(signal.SIGTERM)
            try:
                self.qutebrowser.wait(60)
            except subprocess.TimeoutExpired:
                self.qutebrowser.kill()
                self.qutebrowser.wait()
            self.wait_engines(0)

    def start(self, url, args=()):
        """Opens url in qutebrowser, with more of its command line's arguments."""
        env = self.browser_environment()
        del env["MOZ_PLUGIN_PATH"]
        env["KIVENGINE_MARK"] = "from qutebrowser"
        self.log_path = os.path.join(self.tmp, "qutebrowser.log")
        with open(self.log_path, "w") as log:
            self.qutebrowser = subprocess.Popen(
                ["qutebrowser", "--backend", "webkit", "--temp-basedir", "-s", "content.plugins", "true"] + list(args) + [url],
                env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    @staticmethod
    def element_rect(shot):
        """The element's rectangle on the screen (x, y, w, h), from the
        page's first pixel; None when the page is not shown."""
        at = shot.rgb.find(bytes(ABOVE))
        while at >= 0 and at % shot.stride % 3:  # a pixel's first byte
            at = shot.rgb.find(bytes(ABOVE), at + 1)
        if at < 0:
            return None
        y, x = divmod(at, shot.stride)
        return (x // 3 + BESIDE_WIDTH, y + ABOVE_HEIGHT, 320, 240)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()



class QutebrowserTest(QutebrowserCase):
    def test_the_plugin_runs_the_engine_in_qutebrowser(self):
        url = self.write_page("game.html", PAGE)
        self.start(url)
        started = wait_for(lambda: self.engines() or self.qutebrowser.poll() is not None, 60, step=0.1)
        if not self.engines():
            ended = self.qutebrowser.poll()
            if ended is not None and ended > 0 and "/game.html" not in self.server.requests:
                self.skipTest("qutebrowser does not run under Xvfb here (status %d):\n%s" % (ended, self.log()))
            self.fail("the engine did not start (qutebrowser %s):\n%s" % (
                "still running" if ended is None else "ended with %d" % ended, self.log()))
        self.assertTrue(started)
        pid = self.engines()[0]
        env = environment_of(pid)
        self.assertEqual((env.get("HOME"), env.get("DISPLAY"), env.get("KIVENGINE_MARK")),
                         (self.home, self.xvfb.display, "from qutebrowser"))
        path = os.path.join(setting("KIV_BROWSER_SHOTS") or self.tmp, "qutebrowser.png")
        os.makedirs(os.path.dirname(path), exist_ok=True)

        shots = []

        def drawn():
            subprocess.run([PYTHON, DRIVER, "--shot", path], env=self.browser_environment(),
                           check=True, timeout=60)
            shots.append(Shot(path))
            rect = self.element_rect(shots[-1])
            return rect and shots[-1].count_near(ENGINE_SCENE, rect) > rect[2] * rect[3] // 2

        self.assertTrue(wait_for(drawn, 15, step=0.2), "no engine drawing in the element %s in "
                        "qutebrowser; see %s" % (self.element_rect(shots[-1]), path))
        # Placed from the view's offset in the top-level, not from the
        # window sizes, which would put it the status bar's height too low.
        shot, rect = shots[-1], self.element_rect(shots[-1])
        self.assertEqual(shot.count_near(ENGINE_SCENE) - shot.count_near(ENGINE_SCENE, rect), 0,
                         "engine pixels outside the element %s; see %s" % (rect, path))

        # qutebrowser closes its windows on SIGTERM; the engine goes with the page.
        self.qutebrowser.send_signal(signal.SIGTERM)
        try:
            self.qutebrowser.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("qutebrowser did not end on SIGTERM:\n" + self.log())
        self.assertTrue(self.wait_engines(0), "the engine outlived qutebrowser")
        self.assertNotIn("Traceback", self.log())


    def test_leaving_a_page_that_relayouts_on_unload(self):
        # The page changes its layout in its unload handler, which makes
        # QtWebKit report the element's window while it tears the page down;
        # it leaves for another page by itself, then qutebrowser is ended.
        unload = ("<script>window.addEventListener('unload', function () {"
                  " document.body.style.paddingTop = '50px';"
                  " document.getElementById('game').style.width = '200px';"
                  " document.body.offsetHeight; });"
                  "setTimeout(function () { location.href = 'after.html'; }, %d);</script>")
        self.write_page("after.html", "<img src=after.png>")
        for engine in (False, True):
            with self.subTest(engine=engine):
                start = "document.getElementById('game').running = true;" if engine else ""
                page = ("<embed id=game type='application/x-kivplugin' width=320 height=240>"
                        "<script>%s</script>" % start) + unload % 1500
                seen = len(self.server.requests)
                self.start(self.write_page("leave.html", page))
                # The next page asks for its picture once it is shown.
                shown = wait_for(lambda: "/after.png" in self.server.requests[seen:] or
                                 self.qutebrowser.poll() is not None, 60, step=0.1)
                self.assertTrue(shown, "the page did not navigate:\n" + self.log())
                ended = self.qutebrowser.poll()
                self.assertIsNone(ended, "qutebrowser ended with %s on leaving the page:\n%s" % (ended, self.log()))
                self.assertTrue(self.wait_engines(0), "the engine outlived the page")
                self.qutebrowser.send_signal(signal.SIGTERM)
                # It ends with 143 on the signal it handles; a crash is a signal's death.
                status = self.qutebrowser.wait(60)
                self.assertIn(status, (0, 143), "qutebrowser ended with %s on its signal:\n%s" % (status, self.log()))
                self.assertNotIn("Segmentation", self.log())


# The page for the scenarios below: the element lower in the view (where the
# completion list opens), the engine started by script, and its statuses in
# the page's title, which is the window's name.
LOW_ABOVE = 260
OTHER = (0x30, 0xC0, 0xC0)
SCENARIO = ("<div style='height:%dpx;background:#c03030'>above</div>"
            "<div style='display:flex;align-items:flex-start'>"
            "<div style='width:%dpx;height:300px;background:#30c030'>beside</div>"
            "<embed id=game type='application/x-kivplugin' width=320 height=240 server=10.0.0.1:27500>"
            "</div><script>var kiv = document.getElementById('game');"
            "kiv.onstatus = function (text) { document.title = 'game: ' + text; };"
            "kiv.running = true;</script>" % (LOW_ABOVE, BESIDE_WIDTH))
OTHER_PAGE = "<div style='height:3000px;background:#30c0c0'>another page</div>"


class QutebrowserScenarioTest(QutebrowserCase):
    """What a user does around a running game in qutebrowser: other tabs,
    background tabs, the completion list, and coming back to the window."""

    def run_x(self, *args):
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30)

    def window(self):
        found = wait_for(lambda: self.run_x("xdotool", "search", "--onlyvisible", "--class", "qutebrowser").stdout.split(),
                         30, step=0.2)
        self.assertTrue(found, "no qutebrowser window:\n" + self.log())
        return found[-1]

    def title(self):
        return self.run_x("xdotool", "getwindowname", self.window()).stdout.strip()

    def keys(self, *keys):
        self.run_x("xdotool", "key", "--delay", "50", *keys)

    def command(self, text):
        """Types a qutebrowser command (":open -t URL") and Return."""
        self.run_x("xdotool", "windowfocus", "--sync", self.window())
        self.run_x("xdotool", "type", "--delay", "20", text)
        self.keys("Return")

    def screen(self, name):
        path = os.path.join(setting("KIV_BROWSER_SHOTS") or self.tmp, "qutebrowser-%s.png" % name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([PYTHON, DRIVER, "--shot", path], env=self.browser_environment(), check=True, timeout=60)
        return Shot(path)

    def element(self, shot):
        at = shot.rgb.find(bytes(ABOVE))
        while at >= 0 and at % shot.stride % 3:
            at = shot.rgb.find(bytes(ABOVE), at + 1)
        if at < 0:
            return None
        y, x = divmod(at, shot.stride)
        return (x // 3 + BESIDE_WIDTH, y + LOW_ABOVE, 320, 240)

    def wait_shot(self, name, check, what):
        shots = []

        def done():
            shots.append(self.screen(name))
            return check(shots[-1])

        self.assertTrue(wait_for(done, 20, step=0.2), "%s; see %s\n%s" % (what, shots[-1].path, self.log()))
        return shots[-1]

    def open_game(self):
        self.start(self.write_page("game.html", SCENARIO))
        self.assertTrue(wait_for(lambda: self.engines() or self.qutebrowser.poll() is not None, 60, step=0.1))
        if not self.engines():
            self.skipTest("qutebrowser does not run under Xvfb here:\n" + self.log())
        shot = self.wait_shot("drawn", self.drawn, "no engine drawing in the element")
        return self.element(shot)

    def drawn(self, shot):
        rect = self.element(shot)
        return bool(rect) and shot.count_near(ENGINE_SCENE, rect) > rect[2] * rect[3] // 2 and \
            shot.count_near(ENGINE_SCENE) == shot.count_near(ENGINE_SCENE, rect)

    def test_another_tab_hides_the_game_and_coming_back_shows_it(self):
        self.open_game()
        self.write_page("other.html", OTHER_PAGE)
        self.command(":open -t " + self.server.url("other.html"))
        self.wait_shot("other-tab", lambda shot: shot.count_near(ENGINE_SCENE) == 0 and
                       shot.count_near(OTHER) > 100000, "the engine shows over another tab")
        self.keys("K")  # the tab before
        self.wait_shot("back", self.drawn, "the engine did not come back with its tab")
        self.assertEqual(len(self.engines()), 1)

    def test_a_game_started_in_a_background_tab_stays_there(self):
        self.start(self.write_page("other.html", OTHER_PAGE))
        self.wait_shot("front", lambda shot: shot.count_near(OTHER) > 100000, "the first page did not show")
        self.write_page("game.html", SCENARIO)
        self.command(":open -b " + self.server.url("game.html"))
        self.assertTrue(self.wait_engines(1, 30), "the background tab's script did not start the engine")
        # The engine is running and drawing: the front tab shows none of it.
        self.wait_shot("background", lambda shot: shot.count_near(ENGINE_SCENE) == 0 and
                       shot.count_near(OTHER) > 100000, "the background tab's engine shows in front")

    def test_the_completion_list_covers_the_game(self):
        if not self.xvfb.composite:
            self.skipTest("without Composite the engine's window lies over the browser's popups")
        rect = self.open_game()
        before = self.screen("before-completion").count_near(ENGINE_SCENE, rect)
        self.run_x("xdotool", "windowfocus", "--sync", self.window())
        self.keys("colon")
        # The list opens over the lower part of the page, most of the element.
        self.wait_shot("completion", lambda shot: shot.count_near(ENGINE_SCENE, rect) < before // 4,
                       "the engine shows over the completion list")
        self.keys("Escape")
        self.wait_shot("completion-closed", self.drawn, "the engine did not show again")

    def test_keys_reach_the_game_after_the_window_is_activated_again(self):
        rect = self.open_game()
        self.run_x("xdotool", "mousemove", str(rect[0] + 100), str(rect[1] + 100), "click", "1")
        self.assertTrue(wait_for(lambda: "Input: button 1" in self.title(), 20, step=0.2), self.title())
        # Another client takes the focus, then the browser's window gets it
        # back, as a window manager gives it on a click into the frame.
        other = subprocess.Popen([PYTHON, DRIVER, "--shot", os.path.join(self.tmp, "unused.png")],
                                 env=self.browser_environment())
        other.wait(60)
        self.run_x("xdotool", "windowfocus", "--sync", str(self.root_window()))
        self.run_x("xdotool", "windowfocus", "--sync", self.window())
        # The pointer off the element: keys must not need it there.
        self.run_x("xdotool", "mousemove", str(rect[0] + 100), str(rect[1] - 100))
        for key in ("w", "a", "s", "d"):
            self.keys(key)
            self.assertTrue(wait_for(lambda: self.title().startswith("game: Input: key %s " % key), 10, step=0.1),
                            "the game did not get %r: %r" % (key, self.title()))
        self.assertEqual(len(self.engines()), 1, "the game's tab was closed")

    def root_window(self):
        info = self.run_x("xdotool", "getdisplaygeometry")
        self.assertEqual(info.returncode, 0)
        return int(self.run_x("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0], 16)


if __name__ == "__main__":
    unittest.main()

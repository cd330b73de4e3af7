"""The plug-in in a real browser engine: QtWebKit (Debian's
python3-pyqt5.qtwebkit) driven through kivbrowser.py under Xvfb, with pages
from a loopback web server and the reference engine as the engine."""

import json
import os
import socket
import signal
import subprocess
import unittest

from browser_support import (ENGINE_SCENE, PLACEHOLDER, BrowserTestCase, PageServer, arguments_of,
                             environment_of, setting, wait_for)

# The page's own colours around the element, and the browser's bar.
ABOVE = (0xC0, 0x30, 0x30)
BESIDE = (0x30, 0xC0, 0x30)
RIGHT = (0x30, 0xC0, 0xC0)
BELOW = (0x30, 0x30, 0xC0)
BAR = (0xE0, 0xA0, 0x00)
STATUS = (0xA0, 0x00, 0xE0)
CONTENT = {"above": ABOVE, "beside": BESIDE, "right": RIGHT, "below": BELOW, "bar": BAR, "status": STATUS}

GAME = "document.getElementById('game')"


def game_page(attributes, extra=""):
    """The element at 320 x 240 with page content above, beside it on both
    sides and below, tall enough to scroll; extra comes after it."""
    return (
        "<div style='height:120px;background:#c03030'>above</div>"
        "<div style='display:flex;align-items:flex-start'>"
        "<div style='width:150px;height:300px;background:#30c030'>beside</div>"
        "<embed id=game type='application/x-kivplugin' width=320 height=240 %s>"
        "<div style='width:200px;height:300px;background:#30c0c0'>right</div>"
        "</div>"
        "%s<div style='height:2000px;background:#3030c0'>below</div>" % (attributes, extra))


# Functions the page hands the objects; each call is recorded in `calls` as
# [name, arguments...].
RECORDER = ("<script>var calls = [];"
            "function record(name) { return function () {"
            " calls.push([name].concat(Array.prototype.slice.call(arguments))); }; }"
            "var pageRunning = record('attribute-running');</script>")


def has_call(call):
    """Script: whether `calls` holds the call (a list, compared as JSON)."""
    return "calls.some(function (c) { return JSON.stringify(c) == %r; })" % json.dumps(call, separators=(",", ":"))


def has_status(prefix):
    """Script: whether the page heard a status starting with prefix."""
    return ("calls.some(function (c) { return c[0] == 'status' && c[1].indexOf(%s) == 0; })"
            % json.dumps(prefix))


class QtWebKitCase(BrowserTestCase):
    def open_game(self, attributes="server=10.0.0.1:27500", extra=""):
        self.open(self.write_page("game.html", game_page(attributes, extra)))

    def start_by_script(self):
        self.browser.eval(GAME + ".running = true")
        self.assertTrue(self.browser.wait(GAME + ".running == 1"), self.browser_log())
        self.assertTrue(self.wait_engines(1), self.browser_log())

    def wait_filled(self, colour, rect, name, what, seconds=10):
        """A screenshot in which the colour fills most of rect."""
        area = rect[2] * rect[3]
        shots = []

        def filled():
            shots.append(self.shot(name))
            return shots[-1].count_near(colour, rect) > area // 2

        ok = wait_for(filled, seconds, step=0.1)
        self.assertTrue(ok, "no %s inside %s; see %s%s\n%s" % (what, rect, shots[-1].path, self.engine_window_hint(),
                                                             self.browser_log()))
        return shots[-1]

    def engine_window_hint(self):
        """Says so when the engine made a top-level window of its own, as it
        does when the plug-in tells it no window to draw into."""
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        found = subprocess.run(["xdotool", "search", "--name", "^Kivarena engine$"], env=env,
                               capture_output=True, timeout=30)
        if found.returncode == 0 and found.stdout.strip():
            return ("\nThe engine opened a top-level window of its own: the plug-in gave it no window, "
                    "so it did not take the windowless mode in this browser.")
        return ""

    def wait_drawn(self, rect, name):
        return self.wait_filled(ENGINE_SCENE, rect, name, "engine drawing")


class ScriptTest(QtWebKitCase):
    """Page script reaches every property, starts and stops the engine, and
    the engine ends with the page."""

    def setUp(self):
        super().setUp()
        self.install_engine()

    def test_page_script_reads_and_writes_properties(self):
        self.open_game("server=10.0.0.1:27500 playername=Visitor")
        # (script run in order, what it gives)
        cases = [
            (GAME + ".running", 0),
            (GAME + ".RUNNING", 0),  # names are found without regard to case
            (GAME + ".plugver", 10500),
            (GAME + ".server", "10.0.0.1:27500"),  # from the tag's attribute
            (GAME + ".startserver", "10.0.0.1:27500"),
            ("/^KIV [A-Z][a-z]{2} [ 0-9]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d$/.test(%s.build)" % GAME, True),
            ("'running' in " + GAME, True),
            ("'nosuchname' in " + GAME, False),
            ("typeof " + GAME + ".map", "undefined"),  # written, never read
            (GAME + ".server = '10.0.0.2:27501'; " + GAME + ".server", "10.0.0.2:27501"),
            (GAME + ".server = 'a;quit'; " + GAME + ".server", "10.0.0.2:27501"),  # refused
            (GAME + ".map = 'e1m2'; " + GAME + ".startserver", "e1m2"),
            (GAME + ".multiple = true; " + GAME + ".multiple", 1),
            (GAME + ".multiple = 0; " + GAME + ".multiple", 0),
            (GAME + ".running = false; " + GAME + ".running", 0),  # idle: stops nothing
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                self.assertEqual(self.browser.eval(script), expected)
        self.assertEqual(self.engines(), [], "no write above starts the engine")

    def test_script_starts_and_stops_the_engine(self):
        self.open_game()
        self.start_by_script()
        args = arguments_of(self.engines()[0])
        self.assertEqual(args[1:], ["-autoupdate", "-plugin", "+join", "10.0.0.1:27500", "-quake", "-usehome"])
        # The engine's "curserver" answer comes back through the property,
        # and a write during the run goes to the engine and back.
        self.assertTrue(self.browser.wait(GAME + ".server == '10.0.0.1:27500'"))
        self.browser.eval(GAME + ".server = '10.0.0.3:27600'")
        self.assertTrue(self.browser.wait(GAME + ".server == '10.0.0.3:27600'"), self.browser_log())

        self.browser.eval(GAME + ".running = false")
        self.assertTrue(self.browser.wait(GAME + ".running == 0"))
        self.assertTrue(self.wait_engines(0), "the engine did not end")

    def test_leaving_the_page_ends_the_engine(self):
        for how in ("blank", "close"):
            with self.subTest(how=how):
                self.open_game()
                self.start_by_script()
                self.browser.call(how)
                self.assertTrue(self.wait_engines(0), "the engine outlived the page (%s)" % how)
                self.assertEqual(self.browser.call("idle", 0.1)["ok"], True, "the browser goes on")
                self.assertEqual(self.browser.quit(), 0, self.browser_log())
                self.browser = None

    def test_engine_gets_the_browsers_environment(self):
        # QtWebKit loads plug-ins with deep binding, under which the
        # plug-in's own reference to environ names an empty table. The
        # confined engine gets what a game needs of it (the engine's own
        # KIVENGINE_ family among that), not a secret of the user's.
        self.open(self.write_page("game.html", game_page("map=e1m1")),
                  {"KIVENGINE_MARK": "from the browser", "KIVTEST_SECRET": "the user's"})
        self.start_by_script()
        env = environment_of(self.engines()[0])
        self.assertEqual(env.get("HOME"), self.home)
        self.assertEqual(env.get("DISPLAY"), self.xvfb.display)
        self.assertEqual(env.get("KIVENGINE_MARK"), "from the browser")
        self.assertNotIn("KIVTEST_SECRET", env)


class DownloadTest(QtWebKitCase):
    """The copy of the plug-in that fetches the engine from a loopback
    server, started by script in the browser."""

    plugin_setting = "KIV_E2E_PLUGIN"

    def serve(self, engine, seconds=0):
        """Serves the engine (or nothing, for engine None) where the plug-in
        fetches it, taking that many seconds."""
        folder = os.path.join(self.tmp, "engine-site")
        os.makedirs(os.path.join(folder, "quenbo", "linux_amd64"))
        if engine is not None:
            with open(os.path.join(folder, "quenbo", "linux_amd64", "kivarena.gl64"), "wb") as f:
                f.write(engine)
        server = PageServer(folder, int(setting("KIV_E2E_PORT")), seconds)
        self.addCleanup(server.stop)
        return server

    def engine_bytes(self):
        with open(setting("KIV_ENGINE"), "rb") as f:
            return f.read()

    def test_script_start_downloads_verifies_and_runs_the_engine(self):
        engine = self.engine_bytes()
        # Slow enough for the page to hear the download under way.
        server = self.serve(engine, 3)
        self.open_game("server=10.0.0.1:27500", RECORDER)
        self.browser.eval(GAME + ".onprogress = record('progress')")
        self.browser.eval(GAME + ".running = true")
        self.assertTrue(self.browser.wait(GAME + ".running == 1"), self.browser_log())
        self.assertTrue(self.wait_engines(1, 30), self.browser_log())
        self.assertEqual(server.requests, ["/quenbo/linux_amd64/kivarena.gl64"])
        with open(self.engine, "rb") as f:
            self.assertEqual(f.read(), engine, "the verified download is the installed engine")
        self.assertTrue(self.browser.wait(GAME + ".server == '10.0.0.1:27500'"), self.browser_log())
        # Byte counts that only grow, ending with the whole engine.
        progress = self.browser.eval("calls")
        self.assertTrue(progress, "no onprogress call")
        done = [call[1] for call in progress]
        self.assertEqual(done, sorted(done))
        self.assertTrue(all(call[2] == len(engine) for call in progress), progress)
        self.assertEqual(progress[-1], ["progress", len(engine), len(engine)],
                         "the last onprogress call gives the whole download")

    def test_a_failed_download_tells_the_page(self):
        self.serve(None)
        self.open_game("server=10.0.0.1:27500 onrunning=pageRunning", RECORDER)
        self.browser.eval(GAME + ".running = true")
        self.assertTrue(self.browser.wait(has_call(["attribute-running", False, "download failed"]), 30),
                        self.browser.eval("JSON.stringify(calls)"))
        self.assertEqual(self.browser.eval(GAME + ".running"), 0)
        self.assertFalse(os.path.exists(self.engine))


class EventTest(QtWebKitCase):
    """The page hears back through the functions it hands the object."""

    def setUp(self):
        super().setUp()
        self.install_engine()

    def test_page_functions_hear_runs_statuses_and_servers(self):
        other = "<embed id=other type='application/x-kivplugin' width=100 height=100 map=e1m1>"
        self.open_game("server=10.0.0.1:27500 onrunning=pageRunning", RECORDER + other)
        b = self.browser
        # Reading a handler gives the function back; the attribute named a
        # global function.
        self.assertTrue(b.eval("var f = record('status'); %s.onstatus = f; %s.onstatus === f" % (GAME, GAME)))
        b.eval(GAME + ".onserver = record('server')")
        b.eval("document.getElementById('other').onrunning = record('other-running')")

        self.start_by_script()
        self.assertTrue(b.wait(has_call(["attribute-running", True])), b.eval("JSON.stringify(calls)"))
        self.assertTrue(b.wait(has_call(["server", "10.0.0.1:27500"])), b.eval("JSON.stringify(calls)"))
        statuses = b.eval("calls.filter(function (c) { return c[0] == 'status'; })")
        self.assertTrue(statuses, "no onstatus call")
        for call in statuses:
            self.assertEqual(len(call), 2)
            self.assertIsInstance(call[1], str)

        # A start by script that the single-instance rule turns away leaves
        # the running one alone.
        b.eval("calls = []")
        b.eval("document.getElementById('other').running = true")
        self.assertTrue(b.wait(has_call(["other-running", False, "refused"])), b.eval("JSON.stringify(calls)"))
        self.assertEqual((b.eval(GAME + ".running"), len(self.engines())), (1, 1))

        # Why a run ended: (what the test does, the reason the page hears).
        for action, reason in (("kill", "engine exited"), (GAME + ".running = false", "stopped")):
            with self.subTest(reason=reason):
                if not self.engines():
                    self.start_by_script()
                b.eval("calls = []")
                if action == "kill":
                    os.kill(self.engines()[0], signal.SIGKILL)
                else:
                    b.eval(action)
                self.assertTrue(b.wait(has_call(["attribute-running", False, reason])),
                                b.eval("JSON.stringify(calls)"))
                self.assertTrue(b.wait(GAME + ".running == 0"))
                self.assertTrue(self.wait_engines(0))

        # Null removes a handler; one that throws harms nothing.
        b.eval(GAME + ".onserver = null")
        self.assertTrue(b.eval(GAME + ".onserver == null"))
        b.eval(GAME + ".onstatus = function () { throw new Error('page fault'); }")
        b.eval("calls = []")
        self.start_by_script()
        self.assertTrue(b.wait(GAME + ".server == '10.0.0.1:27500'"))
        self.assertTrue(b.wait(has_call(["attribute-running", True])))
        self.assertFalse(b.eval("calls.some(function (c) { return c[0] == 'server'; })"))


# An unload handler that changes the page's layout while QtWebKit tears the
# page down: a plug-in that runs page script from the calls the browser makes
# then (NPP_SetWindow among them) crashes the browser.
UNLOAD_RELAYOUT = ("<script>window.addEventListener('unload', function () {"
                   " document.body.style.paddingTop = '50px';"
                   " document.getElementById('game').style.width = '200px';"
                   " document.body.offsetHeight; });</script>")


class TeardownTest(QtWebKitCase):
    """Leaving a page whose unload handler changes its layout: the browser
    survives it, however the page goes and whether the engine ran."""

    def setUp(self):
        super().setUp()
        self.install_engine()

    def test_a_relayout_on_unload_does_not_crash_the_browser(self):
        for how in ("blank", "close", "quit"):
            for engine in (False, True):
                with self.subTest(how=how, engine=engine):
                    self.open_game(extra=UNLOAD_RELAYOUT)
                    if engine:
                        self.start_by_script()
                    try:
                        self.browser.call(how)
                        if how != "quit":
                            self.browser.call("idle", 0.3)
                    except AssertionError:
                        pass  # a browser that ended: its status says how
                    status = self.browser.quit()
                    self.browser = None
                    self.assertEqual(status, 0, "the browser ended with %s:\n%s" % (status, self.browser_log()))
                    self.assertTrue(self.wait_engines(0), "the engine outlived the page")


class KeyboardTest(QtWebKitCase):
    """The game's keyboard: a click into the game gives it the keys, and it
    gets them again when the browser window is activated again."""

    def setUp(self):
        super().setUp()
        self.install_engine()

    def run_x(self, *args):
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30, check=True)

    def test_keys_reach_the_game_after_the_window_is_activated_again(self):
        self.open_game("server=10.0.0.1:27500", RECORDER)
        rect = self.browser.call("rect", "game")["value"]
        self.browser.eval(GAME + ".onstatus = record('status')")
        self.start_by_script()
        self.wait_drawn(rect, "keyboard")
        self.run_x("xdotool", "mousemove", str(rect[0] + 40), str(rect[1] + 40), "click", "1")
        self.assertTrue(self.browser.wait(has_status("Input: button 1 ")), self.browser.eval("calls"))
        # Another client takes the focus, then the browser's window gets it
        # back, as a window manager gives it on a click into the frame.
        root = int(self.run_x("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0], 16)
        self.run_x("xdotool", "windowfocus", "--sync", str(root))
        self.run_x("xdotool", "windowfocus", "--sync", str(self.browser.call("geometry")["window"]))
        # The pointer off the element: keys must not need it there.
        self.run_x("xdotool", "mousemove", str(rect[0] + 100), str(rect[1] - 60))
        for key in ("w", "a", "s", "d"):
            self.run_x("xdotool", "key", key)
            self.assertTrue(self.browser.wait(has_status("Input: key %s" % key)),
                            "the game did not get %r: %s" % (key, self.browser.eval("calls")))


class DrawingTest(QtWebKitCase):
    """What the engine draws shows inside the element's rectangle and
    nowhere else, wherever the page is scrolled."""

    def setUp(self):
        super().setUp()
        self.install_engine()

    def content_counts(self, shot, rect):
        """Pixels of each colour of the page and the bar outside rect."""
        counts = {}
        for name, colour in CONTENT.items():
            counts[name] = shot.count_near(colour) - (shot.count_near(colour, rect) if rect else 0)
        return counts

    def assert_only_inside(self, shot, rect, before):
        outside = shot.count_near(ENGINE_SCENE) - shot.count_near(ENGINE_SCENE, rect)
        self.assertEqual(outside, 0, "engine pixels outside the element %s; see %s" % (rect, shot.path))
        self.assertEqual(self.content_counts(shot, rect), before,
                         "the content around the element changed; see %s" % shot.path)

    def test_start_by_script_or_click_draws_inside_the_element(self):
        for how in ("script", "click"):
            with self.subTest(how=how):
                self.open_game()
                rect = self.browser.call("rect", "game")["value"]
                idle = self.wait_filled(PLACEHOLDER, rect, "idle", "placeholder")
                before = self.content_counts(idle, rect)
                if how == "script":
                    self.start_by_script()
                else:
                    self.click(rect[0] + rect[2] // 2, rect[1] + rect[3] // 2)
                    self.assertTrue(self.browser.wait(GAME + ".running == 1"), self.browser_log())
                shot = self.wait_drawn(rect, how)
                self.assert_only_inside(shot, rect, before)
                self.assertEqual(len(self.engines()), 1)
                self.browser.quit()
                self.browser = None
                self.assertTrue(self.wait_engines(0))

    def test_scrolling_moves_the_drawing_and_hides_it(self):
        self.open_game()
        rect = self.browser.call("rect", "game")["value"]
        view = self.browser.call("geometry")["view"]
        self.start_by_script()
        self.wait_drawn(rect, "start")
        # (scroll to, name): down a little, the element partly under the
        # bar, then wholly out of the view.
        for y, name in ((60, "moved"), (rect[1] - view[1] + 120, "cut"), (rect[1] - view[1] + 400, "hidden")):
            with self.subTest(scroll=y):
                self.assertEqual(self.browser.call("scroll", 0, y)["value"], [0, y])
                moved = self.browser.call("rect", "game")["value"]
                self.assertEqual(moved[1], rect[1] - y)
                # The part of the element inside the view.
                top = max(moved[1], view[1])
                visible = [moved[0], top, moved[2], max(moved[1] + moved[3] - top, 0)]
                if visible[3] > 0:
                    shot = self.wait_drawn(visible, name)
                else:
                    shot = wait_for(lambda: self._no_scene(name), 10, step=0.1)
                    self.assertTrue(shot, "the engine still shows with the element scrolled out")
                outside = shot.count_near(ENGINE_SCENE) - (shot.count_near(ENGINE_SCENE, visible)
                                                           if visible[3] > 0 else 0)
                self.assertEqual(outside, 0, "engine pixels outside the visible element; see %s" % shot.path)
                self.assertEqual(shot.count_near(BAR, [view[0], 0, view[2], view[1]]), view[2] * view[1],
                                 "the browser's bar is covered; see %s" % shot.path)
        self.assertEqual(len(self.engines()), 1, "scrolling keeps the run")

    def assert_drawn_at(self, rect, name):
        """The engine fills rect and draws nothing beyond a pixel around it."""
        shot = self.wait_drawn(rect, name)
        around = [rect[0] - 1, rect[1] - 1, rect[2] + 2, rect[3] + 2]
        outside = shot.count_near(ENGINE_SCENE) - shot.count_near(ENGINE_SCENE, around)
        self.assertEqual(outside, 0, "engine pixels outside the element %s; see %s" % (rect, shot.path))

    def test_zoom_in_and_out_keeps_the_drawing_on_the_element(self):
        self.open_game()
        css = self.browser.call("rect", "game")["value"]
        view = self.browser.call("geometry")["view"]
        self.start_by_script()
        self.wait_drawn(css, "unzoomed")
        for factor in (1.1, 0.8, 1.0):
            with self.subTest(zoom=factor):
                self.assertAlmostEqual(self.browser.call("zoom", factor)["value"], factor)
                # The page's CSS rectangle, on the screen at the zoom.
                r = self.browser.eval("(function(){var r=%s.getBoundingClientRect();"
                                      "return [r.left,r.top,r.width,r.height];})()" % GAME)
                rect = [view[0] + int(round(r[0] * factor)), view[1] + int(round(r[1] * factor)),
                        int(round(r[2] * factor)), int(round(r[3] * factor))]
                self.assert_drawn_at(rect, "zoom-%s" % factor)

    def test_an_element_in_a_frame_follows_the_frame(self):
        # A frame centred in the page: widening the view moves it right;
        # scrolling the outer page moves it up.
        self.write_page("inner.html", "<embed id=game type='application/x-kivplugin' width=320 height=240 "
                        "server=10.0.0.1:27500 style='margin:20px 0 0 30px'>")
        self.open(self.write_page("outer.html",
                                  "<div style='height:100px;background:#c03030'>above</div>"
                                  "<iframe id=inner src=inner.html style='display:block;margin:0 auto;width:400px;"
                                  "height:300px;border:4px solid #30c030'></iframe>"
                                  "<div style='height:2000px;background:#3030c0'>below</div>"))
        inner = "document.getElementById('inner').contentDocument.getElementById('game')"
        self.assertTrue(self.browser.wait(inner + " != null"))
        self.browser.eval(inner + ".running = true")
        self.assertTrue(self.browser.wait(inner + ".running == 1"), self.browser_log())
        self.assertTrue(self.wait_engines(1), self.browser_log())

        def expected():
            view = self.browser.call("geometry")["view"]
            frame = self.browser.call("rect", "inner")["value"]
            return [frame[0] + 4 + 30, frame[1] + 4 + 20, 320, 240], view

        rect, view = expected()
        self.assert_drawn_at(rect, "frame")
        for step, action in (("wider", lambda: self.browser.call("size", 1000, 600)),
                             ("scrolled", lambda: self.browser.call("scroll", 0, 50))):
            with self.subTest(step=step):
                action()
                moved, view = expected()
                self.assertNotEqual(moved, rect, "the frame did not move")
                rect = moved
                self.assert_drawn_at(rect, "frame-" + step)

    def test_a_grab_by_the_engine_holds_at_the_element(self):
        # The reference engine's mouse look: a press grabs the pointer on
        # its window and warps it to the window's centre.
        self.open(self.write_page("game.html", game_page("server=10.0.0.1:27500", RECORDER)),
                  {"KIVENGINE_MOUSELOOK": "1"})
        rect = self.browser.call("rect", "game")["value"]
        self.browser.eval(GAME + ".onstatus = record('status')")
        self.start_by_script()
        self.wait_drawn(rect, "grab")
        centre = (rect[0] + rect[2] // 2, rect[1] + rect[3] // 2)
        # The page hears the status as it is when the delivery runs, so
        # "grabbed" may be passed over for a look the grab already reported.
        # Composed, the press reaches the engine through the browser, whose
        # own grab of the press lasts until the release: a grab the engine
        # tries before the X server has the release is refused (AlreadyGrabbed)
        # and taken at the release, so one click is enough.
        taken = ("calls.filter(function (c) { return c[0] == 'status' && "
                 "(c[1] == 'Input: grabbed' || c[1].indexOf('Input: look ') == 0); })")
        self.browser.eval("calls = []")
        self.click(rect[0] + 40, rect[1] + 40)
        self.assertTrue(self.browser.wait(taken + ".length > 0"), self.browser.eval("calls"))
        env = dict(os.environ, DISPLAY=self.xvfb.display)

        def pointer():
            out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env, capture_output=True,
                                 text=True, timeout=30).stdout
            values = dict(line.split("=", 1) for line in out.split())
            return int(values["X"]), int(values["Y"])

        self.assertTrue(wait_for(lambda: pointer() == centre, 10, step=0.05),
                        "the pointer is at %s, the element's centre at %s" % (pointer(), centre))
        subprocess.run(["xdotool", "mousemove_relative", "--", "7", "-3"], env=env, check=True, timeout=30)
        self.assertTrue(self.browser.wait(has_call(["status", "Input: look 7,-3"])), self.browser.eval("calls"))
        subprocess.run(["xdotool", "key", "Escape"], env=env, check=True, timeout=30)
        self.assertTrue(self.browser.wait(has_call(["status", "Input: released"])), self.browser.eval("calls"))

    def _no_scene(self, name):
        shot = self.shot(name)
        return shot if shot.count_near(ENGINE_SCENE) == 0 else None

    def click(self, x, y):
        """A real pointer click through the X server."""
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=env, check=True, timeout=30)


def landlock_abi():
    """The kernel's Landlock ABI version, 0 when it has none."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    abi = libc.syscall(ctypes.c_long(444), None, ctypes.c_size_t(0), ctypes.c_uint(1))  # landlock_create_ruleset
    return abi if abi > 0 else 0


PROBES = ("read-home", "write-home", "list-ssh", "exec-sh", "exec-loader", "trace-parent", "signal-parent",
          "env-secret", "connect-socket", "forge-seal", "write-pending", "chmod-home", "chmod-engine",
          "truncate-home", "tcp-listen", "terminal")


class ConfinementTest(QtWebKitCase):
    """The reference engine's probes run from the browser: what an exploited
    engine would try is refused when the engine runs confined, which it does
    by default, and works when the browser's environment turns confinement
    off; either way the engine draws in the page and answers it."""

    def setUp(self):
        super().setUp()
        self.install_engine()
        # What the probes reach for in the home folder.
        with open(os.path.join(self.home, "secret"), "w") as f:
            f.write("the user's own\n")
        os.makedirs(os.path.join(self.home, ".ssh"), mode=0o700)
        with open(os.path.join(self.home, ".ssh", "id_test"), "w") as f:
            f.write("key\n")
        # A listening socket standing for an ssh agent or a session bus.
        self.agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.agent.bind(os.path.join(self.home, "probe.sock"))
        self.agent.listen(8)
        self.addCleanup(self.agent.close)

    def probe_lines(self):
        """The probes' outcomes as the plug-in logged the engine's lines:
        {name: "allowed" or "denied"}, once all have come."""
        def outcomes():
            found = {}
            for name in PROBES:
                for verdict in ("allowed", "denied"):
                    if 'Unknown command from engine "probe %s %s' % (name, verdict) in self.browser_log():
                        found[name] = verdict
            return found if len(found) == len(PROBES) else None

        return wait_for(outcomes, 15, step=0.05)

    def test_probes_are_refused_only_when_confined(self):
        yama = False
        try:
            with open("/proc/sys/kernel/yama/ptrace_scope") as f:
                yama = f.read().strip() not in ("", "0")
        except OSError:
            pass
        # (case, the browser's environment beyond the probe's, confined)
        cases = [("default", {}, True), ("off", {"KIV_ENGINE_CONFINEMENT": "off"}, False)]
        for name, env, confined in cases:
            with self.subTest(case=name):
                if confined and not landlock_abi():
                    self.skipTest("this kernel has no Landlock")
                env = dict(env, KIVENGINE_PROBE=self.home, KIVPROBE_SECRET="a cloud token",
                           SSH_AUTH_SOCK=os.path.join(self.home, "probe.sock"))
                self.open(self.write_page("game.html", game_page("server=10.0.0.1:27500")), env)
                rect = self.browser.call("rect", "game")["value"]
                self.start_by_script()
                outcomes = self.probe_lines()
                self.assertTrue(outcomes, "the probes did not all report:\n" + self.browser_log())
                lacking = self.browser.eval(GAME + ".confinement")
                self.assertIn(lacking, ("", "unix-sockets") if confined else ("off",))
                expected = {probe: "denied" if confined else "allowed" for probe in PROBES}
                # The engine has a session of its own, without a terminal.
                expected["terminal"] = "denied"
                if lacking == "unix-sockets":
                    expected["connect-socket"] = "allowed"  # this kernel cannot refuse it, and says so
                if not confined and yama:
                    del outcomes["trace-parent"], expected["trace-parent"]  # Yama refuses it anyway
                self.assertEqual(outcomes, expected, self.browser_log())
                self.assertFalse(os.path.exists(os.path.join(self.home, "probe-written")))
                self.assertIn("Engine runs confined (Landlock ABI" if confined else
                              "Engine runs unconfined: confinement is off", self.browser_log())
                self.assertEqual(self.browser.eval(GAME + ".confined"), 1 if confined and not lacking else 0)

                # Still drawing in the page and answering it.
                self.wait_drawn(rect, "probed-" + name)
                self.browser.eval(GAME + ".server = '10.0.0.3:27600'")
                self.assertTrue(self.browser.wait(GAME + ".server == '10.0.0.3:27600'"), self.browser_log())
                self.assertEqual(len(self.engines()), 1)
                self.browser.eval(GAME + ".running = false")
                self.assertTrue(self.browser.wait(GAME + ".running == 0"))
                self.assertEqual(self.browser.eval(GAME + ".confined"), 0, "no engine, nothing confined")
                self.assertTrue(self.wait_engines(0), "the engine did not end")
                self.browser.quit()
                self.browser = None
